#pragma once

#include <cstdint>
#include <string>

#include <rangix/PointCloud.h>

#include "DdsWriter.h"

namespace rangix_ros2 {

/// Publishes frames as sensor_msgs/msg/PointCloud2 on one ROS 2 topic: x, y, z, intensity as float32,
/// 16 bytes a point, in `frame_id`. Publish may be called from any thread, one at a time.
class PointCloudPublisher {
  public:
    PointCloudPublisher(const DdsParticipant& participant, const std::string& topic, std::string frame_id,
                        TopicQos qos);

    /// Sends `cloud` stamped `stamp_ns` (nanoseconds since 1970, UTC). False with the reason in `error` when
    /// the DDS refused it.
    bool Publish(const tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& cloud, uint64_t stamp_ns,
                 std::string& error);
    uint32_t MatchedSubscriptions() const { return m_writer.MatchedSubscriptions(); }
    void WaitForAcknowledgements(int timeout_ms) { m_writer.WaitForAcknowledgements(timeout_ms); }
    const std::string& Topic() const { return m_writer.RosTopic(); }

  private:
    std::string m_frame_id;
    RawTopicWriter m_writer;
};

}  // namespace rangix_ros2
