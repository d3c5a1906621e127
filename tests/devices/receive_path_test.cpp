// The live scanner's receive path driven datagram by datagram, without a scanner: the socket is bound to a
// free port and never receives anything the test does not send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarn/network/UdpClient.h>
#include <rangix/Rangix.h>
#include <rangix/devices/detail/LiveScannerImpl.h>

#include <velkasim/Protocol.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace tovan::lidar {
namespace {

using Bytes = std::vector<uint8_t>;

/// A measurement datagram numbered `sequence` (in packet_info[1], which nothing interprets).
Bytes MeasurementDatagram(uint16_t sequence, uint32_t header = VELKA_FPGA_RAW_DATA_HEADER,
                          uint32_t tail = VELKA_FPGA_RAW_DATA_TAIL) {
    VelkaFPGAData packet;
    packet.packet_header = header;
    packet.packet_info[1] = sequence;
    std::memcpy(&packet.packet_end[0], &tail, sizeof tail);
    Bytes bytes(sizeof packet);
    std::memcpy(bytes.data(), &packet, sizeof packet);
    return bytes;
}

uint16_t SequenceOf(const std::shared_ptr<RawDataBase>& packet) { return packet->packet_info[1]; }

class ReceivePathTest : public ::testing::Test {
  protected:
    void Feed(Bytes bytes) { impl->HandleDatagram(bytes.data(), static_cast<uint32_t>(bytes.size())); }

    std::unique_ptr<Rangix::Impl> impl = std::make_unique<Rangix::Impl>("127.0.0.1", 9, 0);
};

TEST_F(ReceivePathTest, MeasurementPacketsAreQueuedOnlyWhileStartedAndWithBothMarkers) {
    struct Case {
        const char* why;
        bool started;
        Bytes datagram;
        bool queued;
    };
    const Case cases[] = {
        {"a measurement packet while started", true, MeasurementDatagram(1), true},
        {"the same while not started", false, MeasurementDatagram(2), false},
        {"a wrong start marker", true, MeasurementDatagram(3, 0xE7E7E7E6), false},
        {"a wrong end marker", true, MeasurementDatagram(4, VELKA_FPGA_RAW_DATA_HEADER, 0x55555554), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        impl->m_started = c.started;
        Feed(c.datagram);
        impl->m_started = true;
        const auto packets = impl->GetRawData();
        ASSERT_EQ(packets.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            EXPECT_EQ(std::memcmp(packets[0].get(), c.datagram.data(), c.datagram.size()), 0);
        }
    }
    const HealthCounters h = impl->m_health.Snapshot();
    EXPECT_EQ(h.datagrams_received, 4u);
    EXPECT_EQ(h.packets_queued, 1u);
    EXPECT_EQ(h.not_started, 1u);
    EXPECT_EQ(h.bad_markers, 2u);
}

TEST_F(ReceivePathTest, QueueKeepsTheNewest1025PacketsAndChargesTheDiscardsToTheOldestKept) {
    impl->m_started = true;
    for (uint16_t i = 0; i < 2000; ++i) Feed(MeasurementDatagram(i));
    const auto packets = impl->GetRawData();
    ASSERT_EQ(packets.size(), 1025u);
    for (std::size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(SequenceOf(packets[i]), 975 + i);
    // The 975 packets lost before the oldest one kept are known to whoever decodes it.
    EXPECT_EQ(static_cast<const detail::QueuedPacket&>(*packets[0]).losses_before, 975u);
    EXPECT_EQ(static_cast<const detail::QueuedPacket&>(*packets[1]).losses_before, 0u);
    EXPECT_EQ(impl->m_health.Snapshot().packets_discarded, 975u);
    EXPECT_TRUE(impl->GetRawData().empty());
}

// After a pause of the receive thread the socket holds a backlog. While a handling thread decodes, the
// backlog waits in the socket instead of pushing the oldest queued packets out. The test's threads stand
// in for the receive thread (feeding) and the handling thread (taking).
TEST_F(ReceivePathTest, AFullQueueHoldsTheReceiveThreadBackWhileTheHandlingThreadCatchesUp) {
    constexpr uint16_t kBacklog = 3000;
    impl->m_started = true;
    impl->m_recv_started = true;
    impl->m_decoding = true;
    impl->m_longest_hold_back = std::chrono::hours(1);
    std::thread receiving([&] {
        for (uint16_t i = 0; i < kBacklog; ++i) Feed(MeasurementDatagram(i));
    });
    std::vector<std::shared_ptr<RawDataBase>> taken;
    const bool all_taken = rangix::test::WaitFor([&] {
        const auto more = impl->GetRawData();
        taken.insert(taken.end(), more.begin(), more.end());
        return taken.size() >= kBacklog;
    });
    receiving.join();
    ASSERT_TRUE(all_taken) << taken.size();
    ASSERT_EQ(taken.size(), kBacklog);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(SequenceOf(taken[i]), i);
        ASSERT_EQ(static_cast<const detail::QueuedPacket&>(*taken[i]).losses_before, 0u) << i;
    }
    EXPECT_EQ(impl->m_health.Snapshot().packets_discarded, 0u);
}

// A hold-back that cannot help ends, and the queue bound discards as before: no handling thread takes
// packets any more, a command's answer waits behind the backlog, the run ends, or the consumer stays
// slower than the stream for longer than a pause lasts.
TEST_F(ReceivePathTest, AHoldBackEndsWhenWaitingCannotHelp) {
    struct Case {
        const char* why;
        std::chrono::milliseconds longest_hold_back;
        std::function<void(Rangix::Impl&)> end;
        uint64_t discarded;
        uint64_t refused;
    };
    const Case cases[] = {
        {"the handling thread stops taking packets", std::chrono::hours(1),
         [](Rangix::Impl& i) { i.SetDecoding(false); }, 1, 0},
        {"a command awaits its answer", std::chrono::hours(1),
         [](Rangix::Impl& i) {
             // Nobody answers on port 9: the exchange times out once the receive thread moved on.
             EXPECT_THROW(i.Send(Bytes{1, 2, 3}, "a test packet"), Timeout);
         },
         1, 0},
        {"the run ends", std::chrono::hours(1), [](Rangix::Impl& i) { i.EndRun(); }, 0, 1},
        {"the consumer stays slower than the stream", std::chrono::milliseconds(10), [](Rangix::Impl&) {}, 1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        impl = std::make_unique<Rangix::Impl>("127.0.0.1", 9, 0);
        ASSERT_TRUE(impl->ConnectSocket());  // as Init does before the receive thread starts
        impl->m_started = true;
        impl->m_recv_started = true;
        impl->m_decoding = true;
        impl->m_longest_hold_back = c.longest_hold_back;
        for (uint16_t i = 0; i < 1025; ++i) Feed(MeasurementDatagram(i));
        std::thread receiving([&] { Feed(MeasurementDatagram(1025)); });
        if (c.longest_hold_back > std::chrono::seconds(1)) {
            // The end comes while the receive thread waits, not before it began to.
            EXPECT_TRUE(
                rangix::test::WaitFor([&] { return impl->m_raw_data_queue.ProducersWaiting() == 1; }));
        }
        c.end(*impl);
        receiving.join();
        const HealthCounters h = impl->m_health.Snapshot();
        EXPECT_EQ(h.packets_discarded, c.discarded);
        EXPECT_EQ(h.not_started, c.refused);
    }
}

// While recording, the socket is read at the stream's pace: a full queue discards its oldest packet (which
// was recorded when it arrived) instead of holding the receive thread back, which would leave the kernel to
// drop packets before the recorder sees them. Packets without the kernel's receive time are counted.
TEST_F(ReceivePathTest, WhileRecordingAFullQueueNeverHoldsTheReceiveThreadBack) {
    rangix::test::TempDir dir;
    LidarParameter param;
    RawDataIO recorder(param);
    ASSERT_TRUE(recorder.Start(dir.path().string()));
    impl->m_recorder = &recorder;
    impl->m_started = true;
    impl->m_recv_started = true;
    impl->m_decoding = true;
    impl->m_longest_hold_back = std::chrono::hours(1);
    std::thread receiving([&] {
        for (uint16_t i = 0; i < 1100; ++i) Feed(MeasurementDatagram(i));
    });
    const bool passed =
        rangix::test::WaitFor([&] { return impl->m_health.Snapshot().packets_queued == 1100; });
    if (!passed)
        impl->EndRun();  // frees a held-back receive thread, so that the test fails instead of hanging
    receiving.join();
    impl->m_recorder = nullptr;
    EXPECT_TRUE(passed) << "the receive thread was held back";
    EXPECT_TRUE(recorder.Stop());
    const HealthCounters h = impl->m_health.Snapshot();
    EXPECT_EQ(h.packets_discarded, 1100u - 1025u);
    EXPECT_EQ(h.packets_recorded, 1100u);
    EXPECT_EQ(recorder.Status().records_written, 1100u);
    EXPECT_EQ(h.receive_time_fallbacks, 1100u);
}

// A poller that takes the handling thread's stop signal with the packets (GetRawData beside a callback)
// leaves it in the queue: the handling thread still wakes, and Stop still returns.
TEST_F(ReceivePathTest, GetRawDataLeavesTheStopSignalForTheHandlingThread) {
    impl->m_started = true;
    Feed(MeasurementDatagram(1));
    impl->m_raw_data_queue.Push(nullptr);  // as the end of the run queues it, racing the poll
    const auto packets = impl->GetRawData();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(SequenceOf(packets[0]), 1u);
    std::vector<std::shared_ptr<RawDataBase>> left;
    impl->m_raw_data_queue.PopAll(left);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], nullptr);
}

TEST_F(ReceivePathTest, BrokenMarkersAndKernelDropsCountAsLossesBeforeTheNextPacket) {
    impl->m_started = true;
    Feed(MeasurementDatagram(1, 0));
    Feed(MeasurementDatagram(2, 0));
    Bytes good = MeasurementDatagram(3);
    impl->HandleDatagram(good.data(), static_cast<uint32_t>(good.size()), 5);  // the kernel dropped 5
    const auto packets = impl->GetRawData();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(static_cast<const detail::QueuedPacket&>(*packets[0]).losses_before, 7u);
    EXPECT_EQ(impl->m_health.Snapshot().kernel_drops, 5u);
}

TEST_F(ReceivePathTest, GetRawDataIsEmptyWhileNotStarted) {
    impl->m_started = true;
    Feed(MeasurementDatagram(1));
    impl->m_started = false;
    EXPECT_TRUE(impl->GetRawData().empty());
}

TEST_F(ReceivePathTest, RepliesOfTheAwaitedLengthAreStoredOtherLengthsAreLoggedAndDropped) {
    rangix::test::LogCapture log;
    impl->m_setting_len = 22;
    Bytes echo(22, 0xAB);
    impl->m_awaited_packet = echo;
    Feed(echo);
    EXPECT_EQ(std::memcmp(impl->m_checking_buf.data(), echo.data(), echo.size()), 0);
    impl->m_read = true;
    impl->m_read_len = 14;
    const auto reply = velkasim::MakeReadReply(LASER_CTL, 0x01020304);
    Feed(Bytes(reply.begin(), reply.end()));
    EXPECT_EQ(std::memcmp(impl->m_read_buf.data(), reply.data(), reply.size()), 0);
    EXPECT_EQ(impl->m_replies, 2u);
    Feed(Bytes(7, 0));
    rangix::test::ExpectSingleError(log, "Error receiving incomplete packet with length 7");
    EXPECT_EQ(impl->m_health.Snapshot().unexpected_length, 1u);
}

// Only an answer that can belong to the exchange in flight is stored; others of the same length are
// counted and do not wake the waiting exchange.
TEST_F(ReceivePathTest, RepliesThatAnswerNoPacketInFlightAreCountedNotStored) {
    struct Case {
        const char* why;
        bool reading;
        Bytes datagram;
    };
    const Bytes sent(22, 0xAB);
    Bytes other_echo = sent;
    other_echo[5] ^= 0x01;
    Bytes garbled_reply(14, 0xE3);
    const Case cases[] = {
        {"an echo of another write packet", false, other_echo},
        {"an echo of the read request", true, Bytes(10, 0x5A)},
        {"a read reply without its end marker", true, garbled_reply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        impl->m_read = c.reading;
        impl->m_setting_len = c.reading ? 10 : 22;
        impl->m_read_len = 14;
        impl->m_awaited_packet = c.reading ? Bytes{} : sent;
        const uint64_t replies = impl->m_replies;
        const uint64_t strays = impl->m_health.Snapshot().stray_replies;
        Feed(c.datagram);
        EXPECT_EQ(impl->m_replies, replies);
        EXPECT_EQ(impl->m_health.Snapshot().stray_replies, strays + 1);
    }
}

// A scanner in DSP mode sends datagrams of another length thousands of times a second.
TEST_F(ReceivePathTest, DatagramsOfUnexpectedLengthAreAllCountedButOnlyAFewLogged) {
    rangix::test::LogCapture log;
    constexpr uint64_t kDatagrams = 25000;
    const Bytes dsp(VELKA_DSP_RAW_DATA_SIZE, 0xBE);
    for (uint64_t i = 0; i < kDatagrams; ++i) Feed(dsp);
    EXPECT_EQ(impl->m_health.Snapshot().unexpected_length, kDatagrams);
    const auto lines = log.Lines();
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 20u) << "the log is not flooded";
    EXPECT_EQ(lines.front().text, "Error receiving incomplete packet with length 1038");
    EXPECT_NE(lines.back().text.find("20000 datagrams of unexpected length so far"), std::string::npos)
        << lines.back().text;
}

// A scanner that is not there answers every datagram with an ICMP "port unreachable", which fails the
// next receive. The receive thread must neither spin nor log every failure, and must still end on request.
TEST_F(ReceivePathTest, RepeatedReceiveFailuresAreLoggedOnceAndTheThreadStillStops) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);  // nothing listens on this port any more

    impl = std::make_unique<Rangix::Impl>("127.0.0.1", ntohs(address.sin_port), 0);
    rangix::test::LogCapture log;
    ASSERT_TRUE(impl->ConnectSocket());
    impl->StartRecv();
    constexpr uint64_t kFailures = 8;
    const uint8_t ping[3] = {1, 2, 3};
    for (uint64_t i = 1; i <= kFailures; ++i) {
        impl->m_udp_client->Send(ping, sizeof ping);
        ASSERT_TRUE(rangix::test::WaitFor([&] { return impl->m_health.Snapshot().receive_errors >= i; }));
    }
    impl->StopRecv();
    EXPECT_TRUE(rangix::test::ThreadsNamed("rangix-recv").empty());

    int reports = 0;
    for (const auto& line : log.Lines()) reports += line.text.rfind("Error receiving from LiDAR", 0) == 0;
    EXPECT_EQ(reports, 1) << log.Text();
}

}  // namespace
}  // namespace tovan::lidar
