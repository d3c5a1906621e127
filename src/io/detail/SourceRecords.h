#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "../../DeviceParams.h"

namespace tovan::lidar::detail {

constexpr std::size_t kRecordHeaderSize = sizeof(VelkaPacketHeader);
constexpr std::size_t kRecordSize = kRecordHeaderSize + VELKA_FPGA_RAW_DATA_SIZE;

inline uint32_t Word(const char* bytes, std::size_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

inline uint32_t CaptureLength(const char* record) {
    return Word(record, offsetof(VelkaPacketHeader, capture_len));
}

/// The capture time of a record, in nanoseconds since 1970 (UTC); records keep milliseconds.
inline uint64_t CaptureTimeNs(const char* record) {
    VelkaPacketHeader header;
    std::memcpy(&header, record, sizeof header);
    return (uint64_t{header.sec} * 1000u + header.msec) * 1000000u;
}

/// A record the reader decodes: it announces a measurement packet and the packet carries both markers.
/// The recorder only ever stores packets that passed the marker test, so a record without them is damage
/// (a shifted record, a block of foreign bytes), not data.
inline bool IsReadableRecord(const char* record) {
    const char* packet = record + kRecordHeaderSize;
    return CaptureLength(record) == VELKA_FPGA_RAW_DATA_SIZE &&
           Word(packet, 0) == VELKA_FPGA_RAW_DATA_HEADER && Word(packet, 1462) == VELKA_FPGA_RAW_DATA_TAIL;
}

/// Where reading resumes after damage: a readable record whose capture header also looks as the recorder
/// writes it. The stricter test keeps a packet's own bytes from being taken for a record.
inline bool IsResyncPoint(const char* record) {
    return IsReadableRecord(record) &&
           Word(record, offsetof(VelkaPacketHeader, len)) == VELKA_FPGA_RAW_DATA_SIZE &&
           Word(record, offsetof(VelkaPacketHeader, msec)) < 1000;
}

/// Whether the last `size` bytes of a file (fewer than a record) can be the beginning of a record that the
/// end of the file cut off, as a recording stopped by a power loss ends.
inline bool IsCutRecord(const char* bytes, std::size_t size) {
    const std::size_t len_end = offsetof(VelkaPacketHeader, capture_len) + 4;
    if (size >= len_end && CaptureLength(bytes) != VELKA_FPGA_RAW_DATA_SIZE) return false;
    if (size >= kRecordHeaderSize + 4 && Word(bytes + kRecordHeaderSize, 0) != VELKA_FPGA_RAW_DATA_HEADER) {
        return false;
    }
    return true;
}

/// Why a header cannot have been written for a scanner: a setting beyond anything any scanner accepts
/// (the bounds are wider than every limit file's, so a real recording never meets them). Empty when the
/// header is plausible; an all-zero header (written from unset parameters) is.
inline std::string HeaderProblem(const VelkaFileHeader& h) {
    constexpr uint32_t kMaxEchoNumber = 15;          // the packet's echo field has four bits
    constexpr uint32_t kMaxStepsPerInterval = 4096;  // no more lines than elevation indices
    constexpr uint32_t kMaxFrameRate = 1000;
    constexpr float kMaxAngle = 360.0F;
    if (h.file_type > 1)
        return "data type " + std::to_string(h.file_type) + " is neither FPGA (0) nor DSP (1)";
    if (h.echo_number > kMaxEchoNumber)
        return "echo number " + std::to_string(h.echo_number) + " is above 15";
    if (h.lazer_type > LASER_POWER_MAX) return "laser level " + std::to_string(h.lazer_type) + " is above 19";
    if (h.factor_number > LASER_FACTOR_MAX) {
        return "laser factor " + std::to_string(h.factor_number) + " is above 10";
    }
    if (h.pulse_width > LASER_PULSE_WIDTH_MAX) {
        return "pulse width " + std::to_string(h.pulse_width) + " is above 15";
    }
    if (h.frame_number > kMaxFrameRate) {
        return "frame rate " + std::to_string(h.frame_number) + " is above 1000 per second";
    }
    for (uint32_t steps : {h.step1, h.step2, h.step3, h.step4}) {
        if (steps > kMaxStepsPerInterval)
            return "interval of " + std::to_string(steps) + " lines exceeds 4096";
    }
    for (float angle : {h.angle1, h.angle2, h.angle3, h.angle4, h.angle5}) {
        if (!(std::fabs(angle) <= kMaxAngle))
            return "view angle " + std::to_string(angle) + " is not a degree value";
    }
    return {};
}

}  // namespace tovan::lidar::detail
