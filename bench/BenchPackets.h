#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <rangix/DeviceParams.h>

#include "support/Packets.h"

namespace rangix::bench {

/// Packets as a scanner sends them: azimuth sweeping over the facets, elevations inside the travel,
/// distances of a room, both channels, and about one group in fifty invalid. `packets_per_frame` sets how
/// often the scan-direction flag flips.
inline std::vector<tovan::lidar::VelkaFPGAData> RealisticPackets(std::size_t count,
                                                                 int packets_per_frame = 200,
                                                                 unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> distance(2000, 30000), reflectivity(0, 255), pulse(80, 950),
        invalid(0, 49), jitter(0, 40);
    std::vector<tovan::lidar::VelkaFPGAData> packets;
    packets.reserve(count);
    int azimuth = 0;
    for (std::size_t n = 0; n < count; ++n) {
        auto packet = test::MakePacket(static_cast<uint16_t>(n % 2), {});
        const int line = static_cast<int>(n / 2) % 100;
        for (int g = 0; g < 143; ++g) {
            test::GroupFields f;
            azimuth = (azimuth + 6) % 14401;
            f.azimuth = static_cast<uint16_t>(azimuth);
            f.raw_elevation = static_cast<uint16_t>(2000 + line * 20 + jitter(rng));
            if (invalid(rng) == 0) f.raw_elevation = 0;
            f.distance = static_cast<uint32_t>(distance(rng));
            f.echo = 1;
            f.reflectivity = static_cast<uint8_t>(reflectivity(rng));
            f.pulse_width = static_cast<uint16_t>(pulse(rng));
            test::SetGroup(packet, g, f);
        }
        test::SetDirection(packet, (n / packets_per_frame) % 2 == 1);
        packets.push_back(packet);
    }
    return packets;
}

/// Records of the benchmark recording: 70000 records of 1484 bytes, about 99 MiB (104 MB).
constexpr std::size_t kBenchRecordingPackets = 70000;

/// Writes a source file of `records` realistic packets (frames of 400 packets, header of 400 lines at
/// factor 5): the recording the file benchmarks and the cloudconv timing read.
inline void WriteBenchRecording(const std::string& path, std::size_t records) {
    tovan::lidar::VelkaFileHeader header;
    header.frame_number = 10;
    header.echo_number = 1;
    header.factor_number = 5;
    header.step1 = header.step2 = header.step3 = header.step4 = 100;
    std::ofstream ofs(path, std::ios::binary | std::ios::trunc);
    ofs.write(reinterpret_cast<const char*>(&header), sizeof header);
    const auto packets = RealisticPackets(1000, 400);
    for (std::size_t n = 0; n < records; ++n) {
        const std::string record = test::RecordBytes(packets[n % packets.size()]);
        ofs.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
}

namespace detail {

inline std::string Section(const std::string& name, const std::vector<std::string>& values) {
    std::string xml = "  <" + name + ">";
    for (const auto& v : values) xml += "<value>" + v + "</value>";
    return xml + "</" + name + ">\n";
}

inline void WriteDocument(const std::filesystem::path& path, const std::string& sections) {
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<LidarParameterInfo>\n"
                        << sections << "</LidarParameterInfo>\n";
}

}  // namespace detail

/// The configuration directory cloudconv needs for the benchmark recording: a plain geometry (mirrors
/// at rest, identity distance model, both channels in their windows) and its limits.
inline void WriteBenchConfiguration(const std::filesystem::path& config) {
    using detail::Section;
    std::filesystem::create_directories(config);
    detail::WriteDocument(config / "LidarCheckParameter.xml",
                          Section("CheckAlgorithmParameter", {"0", "1", "0", "0", "1", "0"}) +
                              Section("CheckOffsetParameter", {"0", "0", "0"}) +
                              Section("CheckParameter", std::vector<std::string>(25, "0")) +
                              Section("KParameter", {"1"}) +
                              Section("CheckZeroRangeParameter", {"36", "-36", "36", "-36"}) +
                              Section("RadianTransformParameter", {"1", "2500", "1", "2500"}) +
                              Section("CheckDistanceParameter", {"0", "0", "0", "0", "0", "0"}));
    detail::WriteDocument(config / "LimitParameter.xml",
                          Section("EchoParameter", {"1", "3"}) + Section("FactorParameter", {"1", "10"}) +
                              Section("LimitParameter", {"500", "100", "10"}) +
                              Section("TimeControlParameter", {"100", "0"}) +
                              Section("DistanceParameter", {"300"}) + Section("PermissionsParameter", {"0"}));
}

}  // namespace rangix::bench
