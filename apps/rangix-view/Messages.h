#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <rangix/PointCloud.h>
#include <rangix/devices/FrameStatus.h>
#include <rangix/devices/LiveScanner.h>

namespace rangix_view {

/// One message ready for the wire: its payload in the channel's encoding and its log time.
struct OutgoingMessage {
    uint64_t log_time_ns = 0;  ///< nanoseconds since 1970-01-01 UTC
    std::string payload;
    /// Health messages end with the receiving client's own count of frames it was too slow for.
    bool add_client_drops = false;
};

/// A channel as advertised to clients.
struct ChannelInfo {
    uint32_t id = 0;
    std::string topic;
    std::string encoding;
    std::string schema_name;
    std::string schema;
    std::string schema_encoding;
};

/// Point clouds travel as ROS 2 sensor_msgs/msg/PointCloud2 in CDR (little-endian XCDR1): x, y, z and
/// intensity as float32, 16 bytes a point, exactly the floats the library decoded.
ChannelInfo PointCloudChannel(uint32_t id, const std::string& topic);
/// Health travels as JSON described by a JSON schema.
ChannelInfo HealthChannel(uint32_t id, const std::string& topic);

/// The frame as a PointCloud2 message stamped `time_ns` in coordinate frame `frame_id`.
std::shared_ptr<const OutgoingMessage> EncodePointCloud(
    const tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& cloud, uint64_t time_ns,
    const std::string& frame_id);

/// What a device has seen, as its health channel reports it after every frame.
struct DeviceHealth {
    std::string device;  ///< the device's topic prefix
    tovan::lidar::FrameStatus frame;
    uint64_t points = 0;              ///< points of this frame
    uint64_t frames = 0;              ///< frames seen since the viewer started
    uint64_t packets_lost_total = 0;  ///< packets lost over all frames
    bool live = false;                ///< a live scanner: `counters` hold its data path's counters
    tovan::lidar::HealthCounters counters;
    std::string error;  ///< what keeps the device from showing frames now; empty while it does
};

std::shared_ptr<const OutgoingMessage> EncodeHealth(const DeviceHealth& health, uint64_t time_ns);

/// The health payload with the receiving client's count of dropped frames added as the last member.
std::string WithClientDrops(const std::string& payload, uint64_t frames_dropped);

}  // namespace rangix_view
