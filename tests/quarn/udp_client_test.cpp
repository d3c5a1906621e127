/*
 * Runs UdpClient against plain sockets on the loopback interface, so real datagrams pass through
 * the kernel without a device. The fixture supplies a peer and captures the network logger's
 * output, and many tests compare that text because silence on expected failures is part of the
 * behaviour they check. The tests cover connecting, sending, receiving singly and in batches, and
 * keeping the local port across Disconnect. Ports are chosen by the system, so the tests do not
 * depend on a fixed number being free.
 */
#include <cstdint>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>

#include <quarn/network/UdpClient.h>

#include "support/LogCapture.h"

namespace quarn {
namespace {

using asio::ip::udp;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

/// A plain socket on 127.0.0.1 that plays the scanner.
class Peer {
  public:
    // Port 0 lets the system choose a free port, which Port() then reads from the socket. Several
    // peers can exist side by side this way.
    Peer() : m_sock(m_context, udp::endpoint(kLoopback, 0)) {}
    uint16_t Port() const { return m_sock.local_endpoint().port(); }

    // Blocks without a deadline until a datagram comes, so a test should call it only after a send
    // that is known to have succeeded.
    std::vector<uint8_t> ReceiveFrom(udp::endpoint& sender) {
        // Larger than any UDP payload, so nothing is cut off; the resize then shrinks the vector
        // to the length received.
        std::vector<uint8_t> datagram(65536);
        datagram.resize(m_sock.receive_from(asio::buffer(datagram), sender));
        return datagram;
    }
    void SendTo(const std::vector<uint8_t>& datagram, uint16_t port) {
        m_sock.send_to(asio::buffer(datagram), udp::endpoint(kLoopback, port));
    }

  private:
    // The socket uses the context, so the context has to be declared first: it is then built
    // before the socket and destroyed after it.
    asio::io_context m_context;
    udp::socket m_sock;
};

// The bytes run 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives 6. As
// 7 is odd, values repeat only after 256 bytes, so shifted or swapped data shows up in a
// comparison.
std::vector<uint8_t> Pattern(std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

/// Captures what the client logs.
class UdpClientTest : public ::testing::Test {
  protected:
    std::string Log() const { return m_log.Text(); }

    rangix::test::LogCapture m_log{network::logger};
    Peer m_peer;
};

TEST_F(UdpClientTest, ExchangesDatagramsWithTheConnectedPeer) {
    UdpClient client(0);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));

    const auto request = Pattern(100);
    EXPECT_EQ(client.Send(request.data(), static_cast<uint32_t>(request.size())), 100u);
    udp::endpoint sender;
    EXPECT_EQ(m_peer.ReceiveFrom(sender), request);
    // The client sends from the port it is bound to, which is what lets the peer answer to that
    // port.
    EXPECT_EQ(sender.port(), client.LocalPort());

    const auto reply = Pattern(1468);
    m_peer.SendTo(reply, client.LocalPort());
    std::vector<uint8_t> buffer(2048);
    // The result is the datagram's length, not the 2048 bytes offered. The buffer is cut to that
    // length before the comparison.
    ASSERT_EQ(client.Receive(buffer.data(), 2048), 1468u);
    buffer.resize(1468);
    EXPECT_EQ(buffer, reply);
    EXPECT_EQ(Log(), "");
}

TEST_F(UdpClientTest, SecondConnectFailsAndKeepsTheFirstPeer) {
    Peer other;
    UdpClient client(0);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));
    EXPECT_FALSE(client.Connect("127.0.0.1", other.Port()));
    EXPECT_EQ(Log(), "UdpClient::Connect: already connected.\n");

    const auto datagram = Pattern(10);
    ASSERT_EQ(client.Send(datagram.data(), 10), 10u);
    udp::endpoint sender;
    // The datagram's arrival here proves that the refused second connect did not redirect the
    // client to the other peer.
    EXPECT_EQ(m_peer.ReceiveFrom(sender), datagram);
}

TEST_F(UdpClientTest, InvalidAddressTextLeavesTheClientUnconnected) {
    UdpClient client(0);
    // The last octet, 300, exceeds 255, so the text cannot be parsed as an IPv4 address.
    EXPECT_FALSE(client.Connect("10.0.0.300", m_peer.Port()));
    // A search from the end limited to position 0 gives 0 only if the log starts with this text.
    // What follows is the library's own error wording, which the test leaves open.
    EXPECT_EQ(Log().rfind("UdpClient::Connect: invalid ip address(10.0.0.300): ", 0), 0u) << Log();

    const auto datagram = Pattern(10);
    EXPECT_EQ(client.Send(datagram.data(), 10), 0u);
    EXPECT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));  // a failed connect is not "already connected"
}

TEST_F(UdpClientTest, UnusableCallsReturnZeroAtOnceWithoutLogging) {
    UdpClient unconnected(0);
    UdpClient connected(0);
    ASSERT_TRUE(connected.Connect("127.0.0.1", m_peer.Port()));
    uint8_t buffer[16] = {};
    // Refers to the clients instead of copying them, so the same connected client serves two
    // cases.
    struct Case {
        const char* why;
        UdpClient& client;
        uint8_t* data;
        uint32_t size;
    };
    const Case cases[] = {
        {"unconnected", unconnected, buffer, sizeof buffer},
        {"size 0", connected, buffer, 0},
        {"null buffer", connected, nullptr, sizeof buffer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.client.Send(c.data, c.size), 0u) << c.why;
        // No datagram was sent to either client, so a call that got as far as a blocking receive
        // would hang the test instead of returning 0.
        EXPECT_EQ(c.client.Receive(c.data, c.size), 0u) << c.why;
    }
    EXPECT_EQ(Log(), "");
}

TEST_F(UdpClientTest, SecondClientOnTheSamePortThrows) {
    UdpClient first(0);
    // The first client still holds the port, so binding fails inside the constructor, which
    // reports it by exception since it has no return value.
    EXPECT_THROW(UdpClient second(first.LocalPort()), asio::system_error);
}

TEST_F(UdpClientTest, LongerDatagramIsTruncatedToTheBuffer) {
    UdpClient client(0);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));
    const auto datagram = Pattern(3000);
    m_peer.SendTo(datagram, client.LocalPort());
    std::vector<uint8_t> buffer(2048);
    // UDP hands over a datagram in one piece: the first 2048 of the 3000 bytes are kept and the
    // other 952 are lost, not left for the next receive.
    ASSERT_EQ(client.Receive(buffer.data(), 2048), 2048u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(datagram.begin(), datagram.begin() + 2048));
}

TEST_F(UdpClientTest, ReconnectAfterDisconnectStaysOnItsPort) {
    UdpClient client(0);
    // Saved now, because LocalPort() gives 0 once the socket is closed.
    const uint16_t bound_port = client.LocalPort();
    ASSERT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));
    client.Disconnect();
    EXPECT_EQ(client.LocalPort(), 0) << "Disconnect closes the socket";

    ASSERT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));
    ASSERT_EQ(client.LocalPort(), bound_port) << "a receive on another port would wait for ever";
    EXPECT_EQ(client.BoundPort(), bound_port);

    // The peer reaches the client at the port it always had, in both directions.
    const auto datagram = Pattern(20);
    ASSERT_EQ(client.Send(datagram.data(), 20), 20u);
    udp::endpoint sender;
    EXPECT_EQ(m_peer.ReceiveFrom(sender), datagram);
    EXPECT_EQ(sender.port(), bound_port);
    m_peer.SendTo(Pattern(30), bound_port);
    std::vector<uint8_t> buffer(64);
    ASSERT_EQ(client.Receive(buffer.data(), 64), 30u);
}

TEST_F(UdpClientTest, ReconnectFailsAndSaysSoWhenItsPortWasTakenMeanwhile) {
    UdpClient client(0);
    const uint16_t bound_port = client.LocalPort();
    ASSERT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));
    client.Disconnect();
    asio::io_context context;
    // Takes the port on all IPv4 addresses while the client has no socket, so the client's attempt
    // to bind it again must fail.
    udp::socket holder(context, udp::endpoint(udp::v4(), bound_port));

    EXPECT_FALSE(client.Connect("127.0.0.1", m_peer.Port()));
    EXPECT_NE(Log().find("cannot bind local UDP port " + std::to_string(bound_port) + " again"),
              std::string::npos)
        << Log();
    EXPECT_EQ(client.Send(Pattern(4).data(), 4), 0u) << "not connected";
    // Once the port is free again, so is the client.
    holder.close();
    // A failed reconnect must not use up the client: it still remembers its port and can try
    // again.
    EXPECT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));
    EXPECT_EQ(client.LocalPort(), bound_port);
}

TEST_F(UdpClientTest, ShutdownReleasesAReceiveBlockedInAnotherThread) {
    UdpClient client(0);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));
    // The task uses the client by reference. The future is declared after the client and so
    // destroyed first, and its destructor waits for the task, so the client outlives the thread.
    auto received = std::async(std::launch::async, [&] {
        uint8_t buffer[2048];
        return client.Receive(buffer, sizeof buffer);
    });
    // A timeout here shows that the receive is really waiting; otherwise the release below would
    // prove nothing.
    ASSERT_EQ(received.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    client.Shutdown();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(received.get(), 0u);

    uint8_t buffer[16];
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), 0u) << "later receives return at once";
}

TEST_F(UdpClientTest, DatagramsFromOtherSendersAreNotReceived) {
    Peer stranger;
    UdpClient client(0);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));
    // The stranger sends first, so if its datagram got through, the receive would return 5 bytes
    // instead of 9.
    stranger.SendTo(Pattern(5), client.LocalPort());
    const auto expected = Pattern(9);
    m_peer.SendTo(expected, client.LocalPort());
    std::vector<uint8_t> buffer(64);
    ASSERT_EQ(client.Receive(buffer.data(), 64), 9u);
    buffer.resize(9);
    EXPECT_EQ(buffer, expected);
}

// A socket whose buffer overflowed tells, with the next datagram it delivers, how many the kernel dropped;
// failures come back as an error code, not a log line.
TEST_F(UdpClientTest, ReceiveBatchReportsKernelDropsAndErrorsWithoutLogging) {
    UdpClient client(0);
    ASSERT_TRUE(client.Connect("127.0.0.1", m_peer.Port()));
    ASSERT_TRUE(client.EnableDropCounter());
    client.SetRecvBufSize(4096);  // the kernel rounds this up to its minimum, a few datagrams
    const auto datagram = Pattern(1468);
    // 200 datagrams of 1468 bytes are 293,600 bytes, far more than the small buffer holds, and
    // nobody reads meanwhile, so the kernel has to drop some.
    for (int i = 0; i < 200; ++i) m_peer.SendTo(datagram, client.LocalPort());

    // The batch entries point into these vectors, so they must not be resized or destroyed while
    // the batch is in use.
    std::vector<std::vector<uint8_t>> storage(UdpClient::kMaxBatch, std::vector<uint8_t>(2048));
    std::vector<UdpClient::Datagram> batch(UdpClient::kMaxBatch);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = {storage[i].data(), 2048, 0, 0};
    uint32_t drops = 0;
    std::error_code ec;
    // What the full buffer held comes in one call, without waiting for more.
    const uint32_t queued = client.ReceiveBatch(batch.data(), UdpClient::kMaxBatch, true, drops, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_GT(queued, 0u);
    // Fewer than were sent, which confirms that drops took place; without them the counts below
    // would be zero and prove nothing.
    ASSERT_LT(queued, 200u);
    for (uint32_t i = 0; i < queued; ++i) {
        EXPECT_EQ(batch[i].size, 1468u);
        EXPECT_EQ(storage[i].front(), datagram.front());
    }
    // With false the call does not wait: an empty queue gives 0 and no error. It also shows that
    // the first batch took everything, so `queued` is the full number that survived.
    EXPECT_EQ(client.ReceiveBatch(batch.data(), UdpClient::kMaxBatch, false, drops, ec), 0u)
        << "nothing left";
    EXPECT_FALSE(ec);

    // The drop count travels with datagrams queued after the drops.
    m_peer.SendTo(Pattern(100), client.LocalPort());
    ASSERT_EQ(client.ReceiveBatch(batch.data(), 1, true, drops, ec), 1u);
    EXPECT_EQ(batch[0].size, 100u);
    // Whatever did not survive was dropped: had 3 been queued, both the entry and the running
    // count would say 197.
    EXPECT_EQ(batch[0].drops, 200u - queued);
    EXPECT_EQ(drops, 200u - queued);

    client.Disconnect();
    EXPECT_EQ(client.ReceiveBatch(batch.data(), 1, true, drops, ec), 0u)
        << "an unconnected client receives nothing";
    EXPECT_EQ(Log(), "");
}

TEST_F(UdpClientTest, GrantedReceiveBufferIsReadBack) {
    UdpClient client(0);
    client.SetRecvBufSize(65536);
    // Linux reserves twice the requested size and reports the doubled figure, so getting 65536
    // back means the doubling has been taken out of the reading.
    EXPECT_EQ(client.RecvBufSize(), 65536u);
}

}  // namespace
}  // namespace quarn
