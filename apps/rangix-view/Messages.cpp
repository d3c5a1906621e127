/*
 * Describes the two kinds of channel and builds the payloads sent on them: point clouds as CDR,
 * device health as JSON. Each encoder fills a fresh message and returns it as shared const data,
 * so one encoding can go to several clients. What differs from client to client therefore stays
 * out of the health payload, and WithClientDrops adds it to a copy.
 */
#include "Messages.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <rangix/io/PointCloud2.h>
#include <nlohmann/json.hpp>

namespace rangix_view {
namespace {

using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

// The property names must match the keys that EncodeHealth and WithClientDrops write. Nothing is
// listed as required, because "counters", "error" and "client_frames_dropped" are present only in
// some payloads.
constexpr char kHealthSchema[] = R"({"type":"object","title":"rangix.DeviceHealth","properties":{
"device":{"type":"string"},"frame_id":{"type":"integer"},"points":{"type":"integer"},
"packets":{"type":"integer"},"packets_lost":{"type":"integer"},"frames":{"type":"integer"},
"packets_lost_total":{"type":"integer"},"first_packet_time_ns":{"type":"integer"},
"last_packet_time_ns":{"type":"integer"},"counters":{"type":"object"},"error":{"type":"string"},
"client_frames_dropped":{"type":"integer"}}})";

}  // namespace

ChannelInfo PointCloudChannel(uint32_t id, const std::string& topic) {
    const std::string& type = tovan::lidar::PointCloud2TypeName();
    const std::string& definition = tovan::lidar::PointCloud2Definition();
    return {id, topic, "cdr", type, definition, "ros2msg"};
}

ChannelInfo HealthChannel(uint32_t id, const std::string& topic) {
    return {id, topic, "json", "rangix.DeviceHealth", kHealthSchema, "jsonschema"};
}

std::shared_ptr<const OutgoingMessage> EncodePointCloud(const PointCloud<PointXYZI>& cloud, uint64_t time_ns,
                                                        const std::string& frame_id) {
    auto message = std::make_shared<OutgoingMessage>();
    message->log_time_ns = time_ns;
    // The same time goes into the message's own stamp and into the log time above, so the two
    // agree.
    tovan::lidar::AppendPointCloud2Cdr(message->payload, cloud, time_ns, frame_id);
    return message;
}

std::shared_ptr<const OutgoingMessage> EncodeHealth(const DeviceHealth& h, uint64_t time_ns) {
    // The object is left open here so that optional members can follow, each bringing its own
    // leading comma. Doubled braces are fmt's way to write a single one.
    std::string json =
        fmt::format(R"({{"device":"{}","frame_id":{},"points":{},"packets":{},"packets_lost":{},"frames":{},)"
                    R"("packets_lost_total":{},"first_packet_time_ns":{},"last_packet_time_ns":{})",
                    h.device, h.frame.frame_id, h.points, h.frame.packets, h.frame.packets_lost, h.frames,
                    h.packets_lost_total, h.frame.first_packet_time_ns, h.frame.last_packet_time_ns);
    if (h.live) {
        const auto& c = h.counters;
        // The "{}}}" at the end is the last value followed by one literal brace, which closes
        // "counters" but not the outer object.
        json += fmt::format(
            R"(,"counters":{{"datagrams_received":{},"packets_queued":{},"packets_discarded":{},)"
            R"("bad_markers":{},"unexpected_length":{},"stray_replies":{},"not_started":{},)"
            R"("kernel_drops":{},"receive_errors":{},"packets_decoded":{},"frames_delivered":{},)"
            R"("callback_exceptions":{},"command_replies":{},"packets_recorded":{},)"
            R"("recording_lost_records":{},"recording_lost_bytes":{},"discarded_before_connect":{}}})",
            c.datagrams_received, c.packets_queued, c.packets_discarded, c.bad_markers, c.unexpected_length,
            c.stray_replies, c.not_started, c.kernel_drops, c.receive_errors, c.packets_decoded,
            c.frames_delivered, c.callback_exceptions, c.command_replies, c.packets_recorded,
            c.recording_lost_records, c.recording_lost_bytes, c.discarded_before_connect);
    }
    // The device shows nothing now, and why (a playback that cannot open its files again).
    if (!h.error.empty()) json += R"(,"error":)" + nlohmann::json(h.error).dump();
    // This brace must stay the last character of the payload: WithClientDrops looks for it there.
    json += '}';
    auto message = std::make_shared<OutgoingMessage>();
    message->log_time_ns = time_ns;
    message->payload = std::move(json);
    message->add_client_drops = true;
    return message;
}

// Reopens the object by removing its last brace: {"frames":7} with 3 drops becomes
// {"frames":7,"client_frames_dropped":3}. The object needs at least one member already, since the
// added text starts with a comma.
std::string WithClientDrops(const std::string& payload, uint64_t frames_dropped) {
    std::string json = payload;
    // A payload that does not end an object is passed through unchanged.
    if (json.empty() || json.back() != '}') return json;
    json.pop_back();
    json += fmt::format(R"(,"client_frames_dropped":{}}})", frames_dropped);
    return json;
}

}  // namespace rangix_view
