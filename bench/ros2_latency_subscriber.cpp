// The subscriber side of bench/ros2_bench.py: a ROS 2 subscriber on Fast DDS (the types and loopback
// settings of tests/ros2) that notes when each sensor_msgs/msg/PointCloud2 arrives.
//
// ros2_latency_subscriber TOPIC COUNT TIMEOUT_S OUT: takes up to COUNT clouds from TOPIC (reliable) in the
// domain ROS_DOMAIN_ID and writes a line "stamp_ns receipt_ns width" a cloud to OUT, receipt_ns read from
// CLOCK_REALTIME as soon as the sample is taken (decoded). rangix-ros2 stamps frames of .bin files with
// CLOCK_REALTIME in its frame callback, so on one machine receipt - stamp is the latency from the
// publisher's callback to a subscriber holding the message. Ends when COUNT came, after TIMEOUT_S, or
// three seconds after the last cloud when some were lost. Exits 0 when all COUNT came.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <time.h>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "FastDdsLoopback.h"
#include "PointCloud2.h"
#include "PointCloud2PubSubTypes.h"

using namespace eprosima::fastdds::dds;

namespace {

struct Arrival {
    uint64_t stamp_ns;
    uint64_t receipt_ns;
    uint32_t width;
};

uint64_t RealtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

/// Takes every cloud waiting, noting its arrival.
void TakeClouds(DataReader* reader, std::vector<Arrival>& arrivals, std::size_t count) {
    sensor_msgs::msg::dds_::PointCloud2_ message;
    SampleInfo info;
    while (arrivals.size() < count && reader->take_next_sample(&message, &info) == ReturnCode_t::RETCODE_OK) {
        const uint64_t receipt = RealtimeNs();
        if (!info.valid_data) continue;
        const auto& stamp = message.header().stamp();
        arrivals.push_back({static_cast<uint64_t>(stamp.sec()) * 1'000'000'000u + stamp.nanosec(), receipt,
                            message.width()});
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " TOPIC COUNT TIMEOUT_S OUT\n";
        return 2;
    }
    const std::string topic = argv[1];
    const auto count = static_cast<std::size_t>(std::atol(argv[2]));
    const auto timeout = std::chrono::seconds(std::atoi(argv[3]));
    const char* domain_text = std::getenv("ROS_DOMAIN_ID");
    const int domain = domain_text ? std::atoi(domain_text) : 0;

    auto* factory = DomainParticipantFactory::get_instance();
    DomainParticipant* participant =
        factory->create_participant(domain, rangix_ros2_test::LoopbackParticipant("rangix_ros2_bench"));
    if (!participant) {
        std::cerr << "cannot create a participant\n";
        return 1;
    }
    Subscriber* subscriber = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    DataReader* reader = rangix_ros2_test::SubscribeReliable(
        participant, subscriber, topic, TypeSupport(new sensor_msgs::msg::dds_::PointCloud2_PubSubType()));
    if (!reader) {
        std::cerr << "cannot create the reader\n";
        return 1;
    }

    std::vector<Arrival> arrivals;
    arrivals.reserve(count);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    auto last_arrival = Clock::now();
    constexpr auto kQuietAfterLast = std::chrono::seconds(3);
    while (arrivals.size() < count && Clock::now() < deadline &&
           (arrivals.empty() || Clock::now() - last_arrival < kQuietAfterLast)) {
        reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100'000'000));
        const std::size_t before = arrivals.size();
        TakeClouds(reader, arrivals, count);
        if (arrivals.size() > before) last_arrival = Clock::now();
    }
    participant->delete_contained_entities();
    factory->delete_participant(participant);

    std::ofstream out(argv[4]);
    for (const Arrival& a : arrivals) out << a.stamp_ns << ' ' << a.receipt_ns << ' ' << a.width << '\n';
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[4] << '\n';
        return 1;
    }
    std::cerr << "ros2_latency_subscriber: " << arrivals.size() << " of " << count << " clouds\n";
    return arrivals.size() == count ? 0 : 1;
}
