#include "Messages.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace rangix_view {
namespace {

using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

// The message definition with its dependencies, as ROS 2 tools concatenate them for the "ros2msg"
// schema encoding.
constexpr char kPointCloud2Schema[] =
    "std_msgs/Header header\n"
    "uint32 height\n"
    "uint32 width\n"
    "PointField[] fields\n"
    "bool is_bigendian\n"
    "uint32 point_step\n"
    "uint32 row_step\n"
    "uint8[] data\n"
    "bool is_dense\n"
    "================================================================================\n"
    "MSG: std_msgs/Header\n"
    "builtin_interfaces/Time stamp\n"
    "string frame_id\n"
    "================================================================================\n"
    "MSG: builtin_interfaces/Time\n"
    "int32 sec\n"
    "uint32 nanosec\n"
    "================================================================================\n"
    "MSG: sensor_msgs/PointField\n"
    "uint8 INT8    = 1\n"
    "uint8 UINT8   = 2\n"
    "uint8 INT16   = 3\n"
    "uint8 UINT16  = 4\n"
    "uint8 INT32   = 5\n"
    "uint8 UINT32  = 6\n"
    "uint8 FLOAT32 = 7\n"
    "uint8 FLOAT64 = 8\n"
    "string name\n"
    "uint32 offset\n"
    "uint8 datatype\n"
    "uint32 count\n";

constexpr char kHealthSchema[] = R"({"type":"object","title":"rangix.DeviceHealth","properties":{
"device":{"type":"string"},"frame_id":{"type":"integer"},"points":{"type":"integer"},
"packets":{"type":"integer"},"packets_lost":{"type":"integer"},"frames":{"type":"integer"},
"packets_lost_total":{"type":"integer"},"first_packet_time_ns":{"type":"integer"},
"last_packet_time_ns":{"type":"integer"},"counters":{"type":"object"},
"client_frames_dropped":{"type":"integer"}}})";

constexpr uint8_t kFloat32 = 7;

/// CDR (XCDR1, little endian) writer: every primitive aligned to its size, counted from the end of the
/// four-byte encapsulation header.
class CdrWriter {
  public:
    explicit CdrWriter(std::vector<uint8_t>& out) : m_out(out) {
        const uint8_t encapsulation[] = {0x00, 0x01, 0x00, 0x00};  // CDR_LE
        m_out.insert(m_out.end(), encapsulation, encapsulation + 4);
    }
    void U8(uint8_t v) { Raw(&v, 1); }
    void U32(uint32_t v) { Aligned(&v, 4); }
    void I32(int32_t v) { Aligned(&v, 4); }
    void String(const std::string& s) {
        U32(static_cast<uint32_t>(s.size() + 1));
        Raw(s.data(), s.size());
        U8(0);
    }
    void Bytes(const void* data, std::size_t size) {
        U32(static_cast<uint32_t>(size));
        Raw(data, size);
    }

  private:
    // The host is little-endian (x86-64, arm64), as CDR_LE and the library's own files are.
    void Aligned(const void* v, std::size_t size) {
        while ((m_out.size() - 4) % size != 0) m_out.push_back(0);
        Raw(v, size);
    }
    void Raw(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m_out.insert(m_out.end(), bytes, bytes + size);
    }
    std::vector<uint8_t>& m_out;
};

}  // namespace

ChannelInfo PointCloudChannel(uint32_t id, const std::string& topic) {
    return {id, topic, "cdr", "sensor_msgs/msg/PointCloud2", kPointCloud2Schema, "ros2msg"};
}

ChannelInfo HealthChannel(uint32_t id, const std::string& topic) {
    return {id, topic, "json", "rangix.DeviceHealth", kHealthSchema, "jsonschema"};
}

std::shared_ptr<const OutgoingMessage> EncodePointCloud(const PointCloud<PointXYZI>& cloud, uint64_t time_ns,
                                                        const std::string& frame_id) {
    static_assert(sizeof(PointXYZI) == 16, "a point is four packed floats: x, y, z, intensity");
    auto message = std::make_shared<OutgoingMessage>();
    message->log_time_ns = time_ns;
    const std::size_t data_size = cloud.size() * sizeof(PointXYZI);
    message->payload.reserve(data_size + 256);
    CdrWriter w(message->payload);
    w.I32(static_cast<int32_t>(time_ns / 1000000000ULL));
    w.U32(static_cast<uint32_t>(time_ns % 1000000000ULL));
    w.String(frame_id);
    w.U32(1);  // height: an unorganised cloud
    w.U32(static_cast<uint32_t>(cloud.size()));
    const char* names[] = {"x", "y", "z", "intensity"};
    w.U32(4);
    for (uint32_t i = 0; i < 4; ++i) {
        w.String(names[i]);
        w.U32(i * 4);
        w.U8(kFloat32);
        w.U32(1);
    }
    w.U8(0);  // is_bigendian
    w.U32(sizeof(PointXYZI));
    w.U32(static_cast<uint32_t>(data_size));
    w.Bytes(cloud.data(), data_size);
    w.U8(0);  // is_dense: the decoder does not promise finite points
    return message;
}

std::shared_ptr<const OutgoingMessage> EncodeHealth(const DeviceHealth& h, uint64_t time_ns) {
    std::string json =
        fmt::format(R"({{"device":"{}","frame_id":{},"points":{},"packets":{},"packets_lost":{},"frames":{},)"
                    R"("packets_lost_total":{},"first_packet_time_ns":{},"last_packet_time_ns":{})",
                    h.device, h.frame.frame_id, h.points, h.frame.packets, h.frame.packets_lost, h.frames,
                    h.packets_lost_total, h.frame.first_packet_time_ns, h.frame.last_packet_time_ns);
    if (h.live) {
        const auto& c = h.counters;
        json +=
            fmt::format(R"(,"counters":{{"datagrams_received":{},"packets_queued":{},"packets_discarded":{},)"
                        R"("bad_markers":{},"unexpected_length":{},"stray_replies":{},"not_started":{},)"
                        R"("kernel_drops":{},"receive_errors":{},"packets_decoded":{},"frames_delivered":{},)"
                        R"("callback_exceptions":{},"command_replies":{},"packets_recorded":{},)"
                        R"("recording_lost_records":{},"recording_lost_bytes":{}}})",
                        c.datagrams_received, c.packets_queued, c.packets_discarded, c.bad_markers,
                        c.unexpected_length, c.stray_replies, c.not_started, c.kernel_drops, c.receive_errors,
                        c.packets_decoded, c.frames_delivered, c.callback_exceptions, c.command_replies,
                        c.packets_recorded, c.recording_lost_records, c.recording_lost_bytes);
    }
    json += '}';
    auto message = std::make_shared<OutgoingMessage>();
    message->log_time_ns = time_ns;
    message->payload.assign(json.begin(), json.end());
    message->add_client_drops = true;
    return message;
}

std::string WithClientDrops(const std::vector<uint8_t>& payload, uint64_t frames_dropped) {
    std::string json(payload.begin(), payload.end());
    if (json.empty() || json.back() != '}') return json;
    json.pop_back();
    json += fmt::format(R"(,"client_frames_dropped":{}}})", frames_dropped);
    return json;
}

}  // namespace rangix_view
