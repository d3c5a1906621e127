#pragma once

#include <cstdint>
#include <string>

#include <dds/dds.h>

namespace rangix_ros2 {

/// The ROS 2 domain: ROS_DOMAIN_ID when set (0 to 232, the range whose ports fit), otherwise 0. False with
/// `error` set when the variable holds anything else.
bool DomainFromEnvironment(uint32_t& domain, std::string& error);

/// "/velka/points" as ROS 2 names the DDS topic: "rt/velka/points".
std::string DdsTopicName(const std::string& ros_topic);
/// "sensor_msgs/msg/PointCloud2" as ROS 2 names the DDS type: "sensor_msgs::msg::dds_::PointCloud2_".
std::string DdsTypeName(const std::string& ros_type);

/// How a topic's messages travel, always volatile: ROS 2's sensor-data profile (best effort, keep last 5)
/// by default; ROS 2's default profile (reliable, keep last 10) for recording tools.
struct TopicQos {
    bool reliable = false;
    int32_t depth = 5;
};
constexpr TopicQos kSensorDataQos{false, 5};
constexpr TopicQos kReliableQos{true, 10};

/// One DDS domain participant; every writer of the process hangs off it.
class DdsParticipant {
  public:
    /// Joins `domain`. Throws std::runtime_error with the DDS's reason when it cannot.
    explicit DdsParticipant(uint32_t domain);
    ~DdsParticipant();
    DdsParticipant(const DdsParticipant&) = delete;
    DdsParticipant& operator=(const DdsParticipant&) = delete;

    dds_entity_t Handle() const { return m_participant; }

  private:
    dds_entity_t m_participant;
};

/// A writer of already-encoded CDR samples on a ROS 2 topic, its endpoint carrying ROS 2's type hash in
/// its user data ("typehash=RIHS01_…;"). Write may be called from any thread.
class RawTopicWriter {
  public:
    /// Throws std::runtime_error with the DDS's reason when the topic or writer cannot be made.
    RawTopicWriter(const DdsParticipant& participant, const std::string& ros_topic,
                   const std::string& ros_type, TopicQos qos);
    ~RawTopicWriter();
    RawTopicWriter(const RawTopicWriter&) = delete;
    RawTopicWriter& operator=(const RawTopicWriter&) = delete;

    /// Sends `cdr` (encapsulation header included), taken over. False, with the DDS's reason in `error`, when
    /// the DDS refuses it (a reliable reader that does not keep up past the writer's timeout).
    bool Write(std::string cdr, std::string& error);
    /// Subscriptions matched now.
    uint32_t MatchedSubscriptions() const;
    /// Waits until reliable subscribers acknowledged every sample written, at most `timeout_ms`.
    void WaitForAcknowledgements(int timeout_ms);
    const std::string& RosTopic() const { return m_ros_topic; }

  private:
    std::string m_ros_topic;
    dds_entity_t m_topic = 0;
    dds_entity_t m_writer = 0;
    const struct ddsi_sertype* m_type = nullptr;
};

/// A writer of samples of a type the DDS encodes itself (types generated from IDL), with the same names,
/// QoS and type hash as RawTopicWriter.
class TypedTopicWriter {
  public:
    TypedTopicWriter(const DdsParticipant& participant, const std::string& ros_topic,
                     const std::string& ros_type, const dds_topic_descriptor_t* descriptor, TopicQos qos);
    ~TypedTopicWriter();
    TypedTopicWriter(const TypedTopicWriter&) = delete;
    TypedTopicWriter& operator=(const TypedTopicWriter&) = delete;

    bool Write(const void* sample, std::string& error);
    /// Waits until reliable subscribers acknowledged every sample written, at most `timeout_ms`.
    void WaitForAcknowledgements(int timeout_ms);

  private:
    std::string m_ros_topic;
    dds_entity_t m_topic = 0;
    dds_entity_t m_writer = 0;
};

}  // namespace rangix_ros2
