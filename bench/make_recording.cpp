// Writes a recording of about 100 MiB and the configuration cloudconv needs to convert it, for timing
// the whole program by hand:
//     make_recording DIR && cd DIR && time cloudconv -s Source000001.vk -f bin
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <rangix/DeviceParams.h>

#include "BenchPackets.h"

namespace {

namespace fs = std::filesystem;
using namespace tovan::lidar;

constexpr std::size_t kPackets = 70000;  // 70000 records of 1484 bytes: about 99 MiB

std::string Section(const std::string& name, const std::vector<std::string>& values) {
    std::string xml = "  <" + name + ">";
    for (const auto& v : values) xml += "<value>" + v + "</value>";
    return xml + "</" + name + ">\n";
}

void WriteDocument(const fs::path& path, const std::string& sections) {
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<LidarParameterInfo>\n"
                        << sections << "</LidarParameterInfo>\n";
}

// A plain geometry: mirrors at rest, identity distance model, both channels in their windows.
void WriteConfiguration(const fs::path& config) {
    fs::create_directories(config);
    WriteDocument(config / "LidarCheckParameter.xml",
                  Section("CheckAlgorithmParameter", {"0", "1", "0", "0", "1", "0"}) +
                      Section("CheckOffsetParameter", {"0", "0", "0"}) +
                      Section("CheckParameter", std::vector<std::string>(25, "0")) +
                      Section("KParameter", {"1"}) +
                      Section("CheckZeroRangeParameter", {"36", "-36", "36", "-36"}) +
                      Section("RadianTransformParameter", {"1", "2500", "1", "2500"}) +
                      Section("CheckDistanceParameter", {"0", "0", "0", "0", "0", "0"}));
    WriteDocument(config / "LimitParameter.xml",
                  Section("EchoParameter", {"1", "3"}) + Section("FactorParameter", {"1", "10"}) +
                      Section("LimitParameter", {"500", "100", "10"}) +
                      Section("TimeControlParameter", {"100", "0"}) + Section("DistanceParameter", {"300"}) +
                      Section("PermissionsParameter", {"0"}));
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIR\n";
        return 1;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    WriteConfiguration(dir / "config");
    rangix::bench::WriteBenchRecording((dir / "Source000001.vk").string(), kPackets);
    std::cout << (dir / "Source000001.vk").string() << ": " << fs::file_size(dir / "Source000001.vk")
              << " bytes\n";
    return 0;
}
