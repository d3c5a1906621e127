// Writes a recording of about 100 MiB and the configuration cloudconv needs to convert it, for timing
// the whole program by hand:
//     make_recording DIR && cd DIR && time cloudconv -s Source000001.vk -f bin
// bench/cloudconv_bench does the same, next to a plain copy of the same bytes.
#include <filesystem>
#include <iostream>

#include "BenchPackets.h"

namespace fs = std::filesystem;

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIR\n";
        return 1;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    rangix::bench::WriteBenchConfiguration(dir / "config");
    rangix::bench::WriteBenchRecording((dir / "Source000001.vk").string(),
                                       rangix::bench::kBenchRecordingPackets);
    std::cout << (dir / "Source000001.vk").string() << ": " << fs::file_size(dir / "Source000001.vk")
              << " bytes\n";
    return 0;
}
