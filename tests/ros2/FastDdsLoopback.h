#pragma once

#include <string>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

/// A ROS 2 subscriber's side on Fast DDS, as the tests and benchmarks of rangix-ros2 use it: discovery and
/// data on loopback only, readers found by the topics' ROS 2 names.
namespace rangix_ros2_test {

/// Loopback only: UDP on 127.0.0.1, discovery by unicast to the local peers, no shared memory; a receive
/// buffer of 4 MiB, room for a few clouds.
eprosima::fastdds::dds::DomainParticipantQos LoopbackParticipant(const std::string& name);

/// A reliable, keep-all, volatile reader of the ROS 2 topic `ros_topic` ("/velka/points" is the DDS topic
/// "rt/velka/points"), registering `type` first. Null when the DDS refuses.
eprosima::fastdds::dds::DataReader* SubscribeReliable(eprosima::fastdds::dds::DomainParticipant* participant,
                                                      eprosima::fastdds::dds::Subscriber* subscriber,
                                                      const std::string& ros_topic,
                                                      eprosima::fastdds::dds::TypeSupport type);

}  // namespace rangix_ros2_test
