#include "PointCloudPublisher.h"

#include <utility>

#include <rangix/io/PointCloud2.h>

namespace rangix_ros2 {

PointCloudPublisher::PointCloudPublisher(const DdsParticipant& participant, const std::string& topic,
                                         std::string frame_id, TopicQos qos)
    : m_frame_id(std::move(frame_id)),
      m_writer(participant, topic, tovan::lidar::PointCloud2TypeName(), qos) {}

bool PointCloudPublisher::Publish(const tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& cloud,
                                  uint64_t stamp_ns, std::string& error) {
    // Room for the message and the few bytes of padding the DDS sends after it, so that the points are
    // copied once, by the encoder.
    constexpr std::size_t kHeaderRoom = 256;
    std::string cdr;
    cdr.reserve(cloud.size() * sizeof(tovan::lidar::PointXYZI) + m_frame_id.size() + kHeaderRoom);
    tovan::lidar::AppendPointCloud2Cdr(cdr, cloud, stamp_ns, m_frame_id);
    return m_writer.Write(std::move(cdr), error);
}

}  // namespace rangix_ros2
