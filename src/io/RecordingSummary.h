#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../DeviceParams.h"
#include "../Export.h"
#include "CaptureFile.h"

namespace tovan::lidar {

/// What a recording holds, found from its packets without decoding a point: what `cloudconv info` prints
/// and `rangix.inspect` returns.
struct RecordingSummary {
    std::string path;            ///< the file as given
    bool capture = false;        ///< a .pcap/.pcapng capture rather than a source file (.vk)
    uint64_t file_bytes = 0;     ///< size of the file, bytes
    VelkaFileHeader header;      ///< a source file's header (all zero for a capture, which has none)
    std::string header_problem;  ///< why the header's settings cannot be a scanner's; empty when plausible
    uint64_t packets = 0;        ///< measurement packets
    uint64_t frames = 0;         ///< complete frames: those ended by a flip of the scan direction
    uint64_t open_frame_packets = 0;  ///< packets after the last cut: the frame open when recording stopped
    uint64_t first_capture_ns = 0;    ///< capture time of the first measurement packet, ns since 1970 UTC
    uint64_t last_capture_ns = 0;     ///< capture time of the last measurement packet, ns since 1970 UTC
    int link_type = -1;               ///< a capture's link-layer type (a DLT_ value of libpcap)
    uint64_t capture_packets = 0;     ///< every packet of a capture, measurement or not
    std::map<uint16_t, uint64_t> udp_ports;  ///< a capture's UDP datagrams by destination port
    bool damaged = false;                    ///< data was passed over (damaged records, a capture cut off)
    std::vector<std::string> notes;          ///< the reader's report: damage, and a capture's other traffic

    /// Seconds from the first to the last measurement packet.
    double DurationSeconds() const { return static_cast<double>(last_capture_ns - first_capture_ns) / 1e9; }
};

/// Reads the packets of the source file or capture at `path` and counts them and their frames; the frame
/// cut is that of the frame readers, so `frames` (plus one for the open frame) is the number of clouds
/// they pass. Takes a capture's measurement datagrams from `options.udp_port`. Throws as the readers do
/// (NonexistentFile, UnsupportedFile, BadFile).
RANGIX_API RecordingSummary SummarizeRecording(const std::string& path, const CaptureOptions& options = {});

/// A capture time (nanoseconds since 1970) as ISO 8601 in UTC with milliseconds:
/// "2024-05-01T12:00:00.250Z".
RANGIX_API std::string FormatCaptureTime(uint64_t capture_ns);

/// `summary` as one JSON object: its fields under their names, the header's fields in "header" (null for
/// a capture), the times also in ISO 8601 ("first_capture_utc", "last_capture_utc"), "duration_s" and
/// the rates "packets_per_s", "frames_per_s" and "bytes_per_s" (measurement data; 0 without a duration).
RANGIX_API std::string RecordingSummaryToJson(const RecordingSummary& summary);

}  // namespace tovan::lidar
