#pragma once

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

}  // namespace rangix::bench
