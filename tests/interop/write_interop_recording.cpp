// Writes DIR/config (the calibration and limits cloudconv needs) and DIR/Source000001.vk: a recording of a
// few frames of realistic packets with advancing capture times, for the checks by third-party readers.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "BenchPackets.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIR\n";
        return 1;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    rangix::bench::WriteBenchConfiguration(dir / "config");
    tovan::lidar::VelkaFileHeader header;
    header.frame_number = 10;
    header.echo_number = 1;
    header.factor_number = 5;
    header.step1 = header.step2 = header.step3 = header.step4 = 100;
    std::ofstream ofs(dir / "Source000001.vk", std::ios::binary | std::ios::trunc);
    ofs.write(reinterpret_cast<const char*>(&header), sizeof header);
    // Five whole frames of 400 packets and an open one; a packet every 250 microseconds from
    // 2025-01-01T00:00:00Z, so records of one millisecond share a time as the recorder's do.
    const auto packets = rangix::bench::RealisticPackets(2100, 400);
    for (std::size_t n = 0; n < packets.size(); ++n) {
        std::string record = rangix::test::RecordBytes(packets[n]);
        const uint64_t ms = 1'735'689'600'000u + n / 4;
        const uint32_t time[2] = {static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000)};
        std::memcpy(record.data(), time, sizeof time);
        ofs.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
    ofs.close();
    return ofs.fail() ? 1 : 0;
}
