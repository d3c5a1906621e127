// A ROS 2 subscriber on the other DDS (Fast DDS), with types generated from the ROS 2 message
// definitions: it finds the topic by its ROS 2 names over loopback only and stores what it receives.
//
// ros2_subscriber TOPIC COUNT DIR TIMEOUT_S: takes COUNT messages of sensor_msgs/msg/PointCloud2 from
// TOPIC (reliable) in the domain ROS_DOMAIN_ID, writes each one's point bytes to DIR/NNNN.bin, one line
// "frame_id sec nanosec width" a message to DIR/messages.txt and the first message's CDR bytes as received
// to DIR/first.cdr. Meanwhile it takes /clock ("sec nanosec" lines in DIR/clock.txt) and /diagnostics
// (DIR/diagnostics.txt, a line a status: "level|name|message|hardware_id|key=value;...").
// Exits 0 once COUNT clouds came and a diagnostics status counted as many (not asked with a fifth
// argument "points-only", for publishers of clouds alone), 1 when TIMEOUT_S passed first.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "FastDdsLoopback.h"
#include "PointCloud2.h"
#include "PointCloud2PubSubTypes.h"
#include "Ros2Messages.h"
#include "Ros2MessagesPubSubTypes.h"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::SerializedPayload_t;
using rangix_ros2_test::LoopbackParticipant;
using rangix_ros2_test::SubscribeReliable;

namespace {

/// The generated type, keeping the bytes of the first message it decodes as they came off the wire.
class RawKeepingType : public sensor_msgs::msg::dds_::PointCloud2_PubSubType {
  public:
    bool deserialize(SerializedPayload_t* payload, void* data) override {
        if (first.empty()) first.assign(reinterpret_cast<const char*>(payload->data), payload->length);
        return PointCloud2_PubSubType::deserialize(payload, data);
    }
    std::string first;
};

/// Writes every clock message waiting as a line "sec nanosec".
void TakeClock(DataReader* reader, std::ostream& out) {
    rosgraph_msgs::msg::dds_::Clock_ message;
    SampleInfo info;
    while (reader->take_next_sample(&message, &info) == ReturnCode_t::RETCODE_OK) {
        if (info.valid_data) out << message.clock().sec() << ' ' << message.clock().nanosec() << '\n';
    }
}

/// Writes every diagnostics status waiting as a line; true when one of them counts `frames` frames or more.
bool TakeDiagnostics(DataReader* reader, std::ostream& out, int frames) {
    diagnostic_msgs::msg::dds_::DiagnosticArray_ message;
    SampleInfo info;
    bool counted = false;
    ReturnCode_t rc;
    while ((rc = reader->take_next_sample(&message, &info)) != ReturnCode_t::RETCODE_NO_DATA) {
        if (rc != ReturnCode_t::RETCODE_OK) {
            std::cerr << "diagnostics: take failed " << rc() << "\n";
            break;
        }
        if (!info.valid_data) continue;
        for (const auto& status : message.status()) {
            out << static_cast<int>(status.level()) << '|' << status.name() << '|' << status.message() << '|'
                << status.hardware_id() << '|';
            for (const auto& kv : status.values()) {
                out << kv.key() << '=' << kv.value() << ';';
                if (kv.key() == "frames" && std::stoll(kv.value()) >= frames) counted = true;
            }
            out << '\n';
        }
    }
    return counted;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "points-only")) {
        std::cerr << "usage: " << argv[0] << " TOPIC COUNT DIR TIMEOUT_S [points-only]\n";
        return 2;
    }
    const std::string topic_name = argv[1];
    const int count = std::atoi(argv[2]);
    const std::string dir = argv[3];
    const int timeout_s = std::atoi(argv[4]);
    const char* domain_text = std::getenv("ROS_DOMAIN_ID");
    const int domain = domain_text ? std::atoi(domain_text) : 0;

    auto* factory = DomainParticipantFactory::get_instance();
    DomainParticipant* participant =
        factory->create_participant(domain, LoopbackParticipant("rangix_ros2_test_subscriber"));
    if (!participant) {
        std::cerr << "cannot create a participant\n";
        return 1;
    }
    auto* raw_type = new RawKeepingType();
    Subscriber* subscriber = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    DataReader* reader = SubscribeReliable(participant, subscriber, topic_name, TypeSupport(raw_type));
    DataReader* clock = SubscribeReliable(participant, subscriber, "/clock",
                                          TypeSupport(new rosgraph_msgs::msg::dds_::Clock_PubSubType()));
    DataReader* diagnostics =
        SubscribeReliable(participant, subscriber, "/diagnostics",
                          TypeSupport(new diagnostic_msgs::msg::dds_::DiagnosticArray_PubSubType()));
    if (!reader || !clock || !diagnostics) {
        std::cerr << "cannot create the readers\n";
        return 1;
    }

    std::ofstream clock_lines(dir + "/clock.txt");
    std::ofstream diagnostics_lines(dir + "/diagnostics.txt");
    bool counted = argc == 6;  // points-only: no diagnostics awaited
    std::ofstream lines(dir + "/messages.txt");
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while ((received < count || !counted) && std::chrono::steady_clock::now() < deadline) {
        reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100'000'000));
        TakeClock(clock, clock_lines);
        counted = TakeDiagnostics(diagnostics, diagnostics_lines, count) || counted;
        sensor_msgs::msg::dds_::PointCloud2_ message;
        SampleInfo info;
        while (received < count && reader->take_next_sample(&message, &info) == ReturnCode_t::RETCODE_OK) {
            if (!info.valid_data) continue;
            char name[32];
            std::snprintf(name, sizeof name, "/%04d.bin", received);
            std::ofstream points(dir + name, std::ios::binary);
            points.write(reinterpret_cast<const char*>(message.data().data()),
                         static_cast<std::streamsize>(message.data().size()));
            lines << message.header().frame_id() << ' ' << message.header().stamp().sec() << ' '
                  << message.header().stamp().nanosec() << ' ' << message.width() << '\n';
            ++received;
        }
    }
    lines.close();
    std::ofstream(dir + "/first.cdr", std::ios::binary) << raw_type->first;
    std::cerr << "ros2_subscriber: " << received << " of " << count << " messages\n";
    participant->delete_contained_entities();
    factory->delete_participant(participant);
    return received == count && counted ? 0 : 1;
}
