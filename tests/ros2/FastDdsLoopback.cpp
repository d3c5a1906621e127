#include "FastDdsLoopback.h"

#include <cstdint>
#include <memory>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>

namespace rangix_ros2_test {
using namespace eprosima::fastdds::dds;

namespace {
/// The kernel caps it at net.core.rmem_max (4 MiB on the machine the figures come from).
constexpr uint32_t kReceiveBufferBytes = 4 * 1024 * 1024;
}  // namespace

DomainParticipantQos LoopbackParticipant(const std::string& name) {
    DomainParticipantQos qos;
    qos.name(name);
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.push_back("127.0.0.1");
    // A cloud comes as some twenty 64 KiB datagrams at once; the default receive buffer (208 KiB) drops part
    // of a burst whenever the reader is late, and each repair costs a heartbeat round trip.
    udp->receiveBufferSize = kReceiveBufferBytes;
    qos.transport().user_transports.push_back(udp);
    qos.transport().use_builtin_transports = false;
    eprosima::fastrtps::rtps::Locator_t peer;
    eprosima::fastrtps::rtps::IPLocator::setIPv4(peer, 127, 0, 0, 1);
    qos.wire_protocol().builtin.initialPeersList.push_back(peer);
    qos.wire_protocol().builtin.metatrafficMulticastLocatorList.clear();
    return qos;
}

DataReader* SubscribeReliable(DomainParticipant* participant, Subscriber* subscriber,
                              const std::string& ros_topic, TypeSupport type) {
    type.register_type(participant);
    Topic* topic = participant->create_topic("rt" + ros_topic, type.get_type_name(), TOPIC_QOS_DEFAULT);
    if (!topic) return nullptr;
    DataReaderQos qos;
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    qos.history().kind = KEEP_ALL_HISTORY_QOS;
    qos.durability().kind = VOLATILE_DURABILITY_QOS;
    // Buffers as large as each message: the generated types' bounds for unbounded sequences are guesses.
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    return subscriber->create_datareader(topic, qos);
}

}  // namespace rangix_ros2_test
