/*
 * Counts the packets and frames of one recording and renders the result as JSON.
 * SummarizeRecording passes one PacketCounter to either the capture reader or the source reader,
 * and the counter writes into the summary while that reader runs. The reader's own status is
 * copied over only once it has returned. RecordingSummaryToJson works from the finished summary
 * alone and reads no file.
 */
#include "RecordingSummary.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../processing/Decoding.h"
#include "SourceFile.h"

namespace tovan::lidar {
namespace {

/// Counts packets, frames and capture times as the packets pass.
class PacketCounter {
  public:
    explicit PacketCounter(RecordingSummary& summary) : m_summary(summary) {}

    bool operator()(const VelkaFPGAData& packet, uint64_t capture_ns) {
        // The packet count, not the time, marks the first packet, so a first capture time of 0 is
        // kept too.
        if (m_summary.packets++ == 0) m_summary.first_capture_ns = capture_ns;
        m_summary.last_capture_ns = capture_ns;
        ++m_summary.open_frame_packets;
        // The packet that ends a frame is counted above and then cleared with it: a single cut at
        // the third of five packets leaves 2 open.
        if (CheckFrame(packet, m_direction, m_channel)) {
            ++m_summary.frames;
            m_summary.open_frame_packets = 0;
        }
        return true;
    }

  private:
    RecordingSummary& m_summary;
    int32_t m_direction = -1;
    int32_t m_channel = -1;
};

nlohmann::json HeaderJson(const VelkaFileHeader& h) {
    // nlohmann makes an object of a list whose elements are all pairs beginning with a string;
    // "steps" and "angles" hold plain numbers and become arrays.
    return {{"file_type", h.file_type},
            {"frame_number", h.frame_number},
            {"echo_number", h.echo_number},
            {"lazer_type", h.lazer_type},
            {"factor_number", h.factor_number},
            {"pulse_width", h.pulse_width},
            {"steps", {h.step1, h.step2, h.step3, h.step4}},
            {"angles", {h.angle1, h.angle2, h.angle3, h.angle4, h.angle5}}};
}

/// `count` per second of the recording's duration; 0 for a recording without one.
double PerSecond(double count, double seconds) { return seconds > 0 ? count / seconds : 0.0; }

}  // namespace

std::string FormatCaptureTime(uint64_t capture_ns) {
    // Both divisions truncate: 1714564800250000000 gives 1714564800 s here and 250 ms below.
    const std::time_t seconds = static_cast<std::time_t>(capture_ns / 1'000'000'000u);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so May 2024 arrives as 124 and 4.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, capture_ns / 1'000'000u % 1000u);
}

std::string RecordingSummaryToJson(const RecordingSummary& s) {
    const double seconds = s.DurationSeconds();
    nlohmann::json ports = nlohmann::json::object();
    // JSON keys are strings and sort as text, so port 10000 comes before port 2000.
    for (const auto& [port, count] : s.udp_ports) ports[std::to_string(port)] = count;
    // Without packets the UTC times are null, since a time of 0 would read as a real date in 1970.
    // "bytes_per_s" counts measurement packets at their fixed size, not the size of the file.
    nlohmann::json j = {
        {"path", s.path},
        {"format", s.capture ? std::filesystem::path(s.path).extension().string().substr(1) : "vk"},
        {"file_bytes", s.file_bytes},
        {"header", s.capture ? nlohmann::json(nullptr) : HeaderJson(s.header)},
        {"header_problem", s.header_problem},
        {"packets", s.packets},
        {"frames", s.frames},
        {"open_frame_packets", s.open_frame_packets},
        {"first_capture_ns", s.first_capture_ns},
        {"last_capture_ns", s.last_capture_ns},
        {"first_capture_utc", s.packets ? nlohmann::json(FormatCaptureTime(s.first_capture_ns)) : nullptr},
        {"last_capture_utc", s.packets ? nlohmann::json(FormatCaptureTime(s.last_capture_ns)) : nullptr},
        {"duration_s", seconds},
        {"packets_per_s", PerSecond(static_cast<double>(s.packets), seconds)},
        {"frames_per_s", PerSecond(static_cast<double>(s.frames), seconds)},
        {"bytes_per_s", PerSecond(static_cast<double>(s.packets) * VELKA_FPGA_RAW_DATA_SIZE, seconds)},
        {"link_type", s.capture ? nlohmann::json(s.link_type) : nullptr},
        {"capture_packets", s.capture_packets},
        {"udp_ports", ports},
        {"damaged", s.damaged},
        {"notes", s.notes},
    };
    // Invalid UTF-8 in a file name is replaced rather than thrown on.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RecordingSummary SummarizeRecording(const std::string& path, const CaptureOptions& options) {
    RecordingSummary summary;
    summary.path = path;
    summary.capture = IsCaptureFile(path);
    PacketCounter counter(summary);
    if (summary.capture) {
        CaptureReadStatus status;
        ForEachCapturePacket(path, std::ref(counter), status, options);
        summary.link_type = status.link_type;
        summary.capture_packets = status.packets;
        summary.udp_ports = status.udp_ports;
        summary.damaged = status.Damaged();
        summary.notes = DescribeCaptureSkips(path, status);
        // Must follow the assignment above, which replaces the whole list.
        if (const auto port = DescribeCapturePort(path, status); !port.empty()) summary.notes.push_back(port);
        if (status.measurements == 0) summary.notes.push_back(path + ": " + ExplainNoMeasurements(status));
    } else {
        SourceReadStatus status;
        ForEachSourcePacket(path, summary.header, std::ref(counter), status);
        summary.header_problem = status.header_problem;
        summary.damaged = status.Damaged();
        summary.notes = DescribeSourceDamage(path, status);
    }
    // With an error code a failed size query leaves file_bytes at 0 instead of throwing away the
    // finished counts.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) summary.file_bytes = size;
    return summary;
}

}  // namespace tovan::lidar
