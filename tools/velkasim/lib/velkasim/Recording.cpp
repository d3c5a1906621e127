/*
 * Writes a reproducible recording of the simulated scanner. Record first writes the parameter
 * files and loads them again, derives the tables and the scan schedule from them, and then lets a
 * ScanGenerator fill the source file packet by packet. The file is one header, in either of two
 * layouts, followed by records that each pair a packet header with a raw packet. Timestamps are
 * computed from the frame number and the position in the frame, never from the wall clock.
 */
#include "velkasim/Recording.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "velkasim/Calibration.h"
#include "velkasim/ParameterFiles.h"
#include "velkasim/ScanGenerator.h"

namespace velkasim {

using tovan::lidar::VelkaFPGAData;
using tovan::lidar::VelkaPacketHeader;

namespace {

// Synthetic capture clock: 2026-01-01T00:00:00Z at the first packet.
constexpr uint64_t kEpochMilliseconds = 1767225600ull * 1000;

/// The 28-byte header of a Velka 1 recording: six 4-bit codes, four 8-bit step counts, five angles.
std::string Velka1Header(const LidarParameter& o) {
    // The order fixes each code's place: entry i takes bits 4i to 4i+3, so a frame rate of 10, the
    // last entry, adds 0xA00000.
    const uint32_t codes[6] = {static_cast<uint32_t>(o.type), o.laser.level, o.laser.factor,
                               o.laser.pulse_width,           o.echo_num,    o.view.frame};
    uint32_t meta = 0;
    for (int i = 0; i < 6; ++i) {
        // A larger code would spill into its neighbour's bits, so it is refused instead of
        // truncated; the frame rate thus ends at 15 here.
        if (codes[i] > 0xF) throw std::runtime_error("the operating parameters do not fit a Velka 1 header");
        meta |= codes[i] << (4 * i);
    }
    uint8_t steps[4];
    for (int i = 0; i < 4; ++i) {
        if (o.view.steps[i] > 0xFF) throw std::runtime_error("the step counts do not fit a Velka 1 header");
        steps[i] = static_cast<uint8_t>(o.view.steps[i]);
    }
    // Four bytes of codes, four of step counts and five 4-byte floats make up the 28, copied in
    // the machine's own byte order.
    std::string bytes(28, '\0');
    std::memcpy(&bytes[0], &meta, 4);
    std::memcpy(&bytes[4], steps, 4);
    std::memcpy(&bytes[8], o.view.perspectives, 20);
    return bytes;
}

std::string FileHeader(const LidarParameter& o, bool velka1) {
    if (velka1) return Velka1Header(o);
    const tovan::lidar::VelkaFileHeader header = tovan::lidar::GenerateFileHeader(o);
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

void WriteRecord(std::ofstream& ofs, const VelkaFPGAData& packet, uint64_t milliseconds) {
    VelkaPacketHeader header;
    header.sec = static_cast<uint32_t>(milliseconds / 1000);
    header.msec = static_cast<uint32_t>(milliseconds % 1000);
    // Both lengths must equal the packet size, because ReplaySource stops at a record where either
    // differs.
    header.capture_len = sizeof packet;
    header.len = sizeof packet;
    ofs.write(reinterpret_cast<const char*>(&header), sizeof header);
    ofs.write(reinterpret_cast<const char*>(&packet), sizeof packet);
}

}  // namespace

RecordSummary Record(const RecordOptions& options) {
    RecordSummary summary;
    summary.config_dir = options.out_dir / "config";
    summary.source_file = options.out_dir / "Source000000.vk";
    WriteParameterFiles(summary.config_dir, *BuiltInDeviceParameter());

    // The scan is generated from the files just written, read back as a host reads them, so a recording
    // exercises the whole path from the parameter files to points.
    const auto params = ReadParameterFiles(summary.config_dir);
    // The files hold no derived tables, so this has to run before the schedule and the generator
    // use the parameters.
    tovan::lidar::processing::InitDeviceParams(params.get());
    const LidarParameter& o = params->lidar_param;
    const auto schedule = ScheduleFromView(*params, o.view, o.laser.factor);
    if (!schedule || !schedule->IsUsable())
        throw std::runtime_error("the built-in view field cannot be scanned");

    std::ofstream ofs(summary.source_file, std::ios::binary | std::ios::trunc);
    if (!ofs) throw std::runtime_error("cannot create " + summary.source_file.string());
    const std::string header = FileHeader(o, options.velka1);
    ofs.write(header.data(), static_cast<std::streamsize>(header.size()));

    ScanGenerator generator(*params, *schedule, options.seed);
    // Whole milliseconds per frame: a rate of 10 gives 100, and a rate of 0 counts as 1 to avoid
    // dividing by zero.
    const uint64_t frame_ms = 1000 / std::max<uint32_t>(o.view.frame, 1);
    uint64_t in_frame = 0;
    if (options.frames > 0) {
        for (;;) {
            const VelkaFPGAData packet = generator.NextPacket();
            const uint64_t frame = generator.FramesStarted() - 1;
            // Packets are spread evenly over the frame: at 100 ms and 20 packets per frame, packet
            // 5 of frame 2 falls at 200 + 25 ms after the epoch.
            const uint64_t time = kEpochMilliseconds + frame * frame_ms +
                                  in_frame * frame_ms / std::max<std::size_t>(generator.PacketsPerFrame(), 1);
            WriteRecord(ofs, packet, time);
            ++summary.packets;
            ++in_frame;
            // One packet per channel of the next frame completes the last one.
            if (frame == options.frames && in_frame == 2) break;
            // Reset only after the time was computed and the stop test made, so the next packet
            // counts as number 0 of its frame.
            if (generator.AtFrameEnd()) in_frame = 0;
        }
    }
    ofs.close();
    if (!ofs) throw std::runtime_error("cannot write " + summary.source_file.string());
    return summary;
}

}  // namespace velkasim
