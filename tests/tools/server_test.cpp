// The simulator answering a plain UDP client on 127.0.0.1, as a host would talk to a scanner.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/DeviceParams.h>
#include <rangix/io/CaptureWriter.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>
#include <rangix/processing/Decoding.h>
#include <rangix/protocol/packetgen.h>
#include <velkasim/Calibration.h>
#include <velkasim/Protocol.h>
#include <velkasim/Recording.h>
#include <velkasim/Replay.h>
#include <velkasim/Scene.h>
#include <velkasim/Server.h>

#include "support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;  // generous: the machine may be loaded, a pass never waits this long
// Measurement datagrams granted at a time: with the junk that may follow them, well within a default
// receive buffer, so none is lost while this thread waits.
constexpr std::size_t kRound = 24;

// Low byte first, independent of the machine's byte order, as the scanner's words travel on the
// wire.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Copies instead of casting a pointer, because offsets such as 6 and 1462 are not aligned for a
// 32-bit read. The bytes are taken in the machine's own order, so this expects a little-endian
// host. The caller must have checked that four bytes exist at the offset.
uint32_t Get32(const Bytes& b, std::size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t Get16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

/// A write packet as the host frames it.
Bytes WritePacket(const std::vector<velkasim::RegisterWrite>& writes) {
    // Two head words, then ten bytes per write (marker, 16-bit address, 32-bit value), then an end
    // word: one write makes 22 bytes, two make 32.
    Bytes b;
    Put32(b, 0xA5A50011);
    Put32(b, 0xAABBCCDD);
    for (const auto& w : writes) {
        Put32(b, 0xB2B2A3A3);
        Put16(b, w.address);
        Put32(b, w.value);
    }
    Put32(b, 0xA5A6A7A8);
    return b;
}

// Ten bytes: marker, address and end word. The reply carries the same address and adds the four
// bytes of the value, which makes 14.
Bytes ReadRequest(uint16_t address) {
    Bytes b;
    Put32(b, 0xE2E2E2E2);
    Put16(b, address);
    Put32(b, 0xA2A3A8A9);
    return b;
}

Bytes GalvanometerTable(const std::vector<uint16_t>& values) {
    Bytes b;
    Put32(b, 0xE5E5E5E5);
    // The count word is one more than the number of values: two values are announced as 3.
    Put16(b, static_cast<uint16_t>(values.size() + 1));
    for (uint16_t v : values) Put16(b, v);
    Put32(b, 0xA7A7A7A7);
    return b;
}

// Both registers are needed before anything streams: the motor word with bit 16 set beside its
// speed, and the laser word with its lowest bit set.
const Bytes kMotorAndLaserOn =
    WritePacket({{velkasim::REG_ROTARY_MOTOR_CTL, 0x10000 | 9600}, {velkasim::REG_LASER_CTL, 0x080A0501}});
// Clears the whole motor word but just the low bit of the laser word, so the laser's other
// settings stay as they were.
const Bytes kStop = WritePacket({{velkasim::REG_ROTARY_MOTOR_CTL, 0}, {velkasim::REG_LASER_CTL, 0x080A0500}});

// The length is compared first, which keeps both marker reads inside the buffer for short
// datagrams.
bool IsMeasurement(const Bytes& b) {
    return b.size() == tovan::lidar::VELKA_FPGA_RAW_DATA_SIZE && Get32(b, 0) == 0xE7E7E7E7 &&
           Get32(b, 1462) == 0x55555555;
}

/// The host's end: a UDP socket on 127.0.0.1 with an ephemeral port.
class HostSocket {
  public:
    HostSocket() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 lets the system choose a free port, so tests running side by side do not collide;
        // getsockname then tells which port it was.
        sockaddr_in addr = Loopback(0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The receive buffer keeps its default size (some 90 measurement datagrams): the tests meter the
        // stream so that it never holds more than that, however long this thread waits.
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~HostSocket() { ::close(m_fd); }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number had been given to another socket.
    HostSocket(const HostSocket&) = delete;
    HostSocket& operator=(const HostSocket&) = delete;

    uint16_t port() const { return m_port; }

    // Returns void because ASSERT_EQ leaves the function with a plain return. A failed send is
    // recorded, but the calling test carries on.
    void SendTo(uint16_t port, const Bytes& bytes) {
        sockaddr_in addr = Loopback(port);
        ASSERT_EQ(
            ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            static_cast<ssize_t>(bytes.size()));
    }

    /// The next datagram, or nothing after the deadline.
    std::optional<Bytes> Receive(std::chrono::milliseconds timeout = kDeadline) {
        pollfd p{m_fd, POLLIN, 0};
        // Waiting in poll keeps recv from blocking for good. A timeout (0) and an error (-1) both
        // end as "nothing".
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        // Larger than a UDP datagram can be, so recv never cuts one short and the lengths the
        // tests compare are the true ones.
        Bytes b(70000);
        const ssize_t n = ::recv(m_fd, b.data(), b.size(), 0);
        // Zero is not an error: an empty datagram comes back as an empty vector, which is
        // different from nothing at all.
        if (n < 0) return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return b;
    }

    /// The next datagram that is not a measurement datagram.
    std::optional<Bytes> ReceiveAnswer() {
        // The limit covers the whole search, since a running stream could otherwise keep the loop
        // busy without end. A last Receive begun just before it may still wait its own deadline,
        // so the worst case is about twice kDeadline.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < until) {
            auto b = Receive();
            // Length alone tells an answer from the stream. Junk sent under a stream fault would
            // also be returned here, so tests that use that fault collect it separately.
            if (b && b->size() != tovan::lidar::VELKA_FPGA_RAW_DATA_SIZE) return b;
        }
        return std::nullopt;
    }

  private:
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    int m_fd = -1;
    uint16_t m_port = 0;
};

// Polls every millisecond and tests the condition before the clock, so a condition that already
// holds succeeds at once. It is meant for server state that no datagram announces.
bool WaitFor(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Owns one host socket and one server pointed at it. A test starts the server first, then talks
// through Exchange for answers and StreamMeasurements for data; both use the same socket, so
// datagrams of the other kind have to be skipped or set aside.
class ServerTest : public ::testing::Test {
  protected:
    void StartServer(const velkasim::FaultOptions& faults = {}, uint32_t pps = 20000) {
        velkasim::ServerOptions options;
        // The server also takes a free port, which Send later asks for through LocalPort.
        options.bind = {"127.0.0.1", 0};
        options.host = {"127.0.0.1", host.port()};
        options.pps = pps;
        options.faults = faults;
        // In metered mode no measurement datagram leaves until GrantDatagrams allows it. That is
        // what keeps the socket's receive buffer from overflowing, however high pps is.
        options.metered_stream = true;
        server = std::make_unique<velkasim::Server>(options, *velkasim::BuiltInDeviceParameter());
        server->Start();
    }

    void Send(const Bytes& bytes) { host.SendTo(server->LocalPort(), bytes); }

    /// Sends and returns the first answer (measurement datagrams skipped).
    Bytes Exchange(const Bytes& request) {
        Send(request);
        auto answer = host.ReceiveAnswer();
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // an empty buffer returned, which then fails the caller's comparison as well.
        EXPECT_TRUE(answer.has_value()) << "no answer";
        return answer.value_or(Bytes{});
    }

    // Besides fetching a value this serves as a fence: when the reply is here, the server has got
    // through what this socket sent before the request.
    uint32_t ReadRegister(uint16_t address) {
        const Bytes reply = Exchange(ReadRequest(address));
        EXPECT_EQ(reply.size(), velkasim::kReadReplySize);
        // The value follows the four-byte marker and the two-byte address. A reply of the wrong
        // size yields 0, so a caller expecting 0 relies on the size check above to fail the test.
        return reply.size() == velkasim::kReadReplySize ? Get32(reply, 6) : 0;
    }

    /// Grants `count` measurement datagrams, a round at a time, and receives them; datagrams of other
    /// lengths go to `others`. Fewer only when the deadline passes.
    std::vector<Bytes> StreamMeasurements(std::size_t count, std::vector<Bytes>* others = nullptr) {
        std::vector<Bytes> packets;
        while (packets.size() < count) {
            // A request for 40 is granted as 24 and then 16, and the next grant is made when the
            // previous round has arrived in full.
            const std::size_t round = std::min(kRound, count - packets.size());
            server->GrantDatagrams(round);
            auto received = ReceiveMeasurements(round, others);
            const bool complete = received.size() == round;
            for (auto& p : received) packets.push_back(std::move(p));
            // After a short round the loop gives up, as each further round could wait out another
            // whole deadline.
            if (!complete) break;
        }
        return packets;
    }

    /// Measurement datagrams until `count` have arrived.
    std::vector<Bytes> ReceiveMeasurements(std::size_t count, std::vector<Bytes>* others = nullptr) {
        std::vector<Bytes> packets;
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (packets.size() < count && std::chrono::steady_clock::now() < until) {
            // A datagram of another length does not count towards the total. It is kept if the
            // caller asked for it and otherwise dropped.
            auto b = host.Receive();
            if (!b) break;
            if (b->size() == tovan::lidar::VELKA_FPGA_RAW_DATA_SIZE)
                packets.push_back(std::move(*b));
            else if (others)
                others->push_back(std::move(*b));
        }
        return packets;
    }

    // Declared before the server, so its port is known when the options are filled in and the
    // socket outlives the server on destruction.
    HostSocket host;
    std::unique_ptr<velkasim::Server> server;
};

TEST_F(ServerTest, WritePacketIsAppliedAndEchoedByteForByte) {
    StartServer();
    const Bytes packet =
        WritePacket({{0x34, 0x07050301}, {0x7C, 0x14141414}, {0x02, 0xDEADBEEF}, {0xBC, 0xFF}});
    // The echo repeats the whole packet, including the write to 0x02 that is not carried out, so
    // an echo alone does not prove that a register was written.
    EXPECT_EQ(Exchange(packet), packet);
    EXPECT_EQ(server->Register(0x34), 0x07050301u);
    EXPECT_EQ(server->Register(0x7C), 0x14141414u);
    EXPECT_EQ(server->Register(0xBC), 0xFFu);
    EXPECT_EQ(server->Register(0x02), 0u) << "an address outside the map is not a register";
    EXPECT_FALSE(server->Streaming()) << "the laser is on but the motor is not";
}

TEST_F(ServerTest, ReadRequestIsAnsweredWithTheRegisterValue) {
    StartServer();
    // Four different bytes make the order visible: the reply below must hold them as 78 56 34 12.
    Exchange(WritePacket({{0x64, 0x12345678}}));
    const Bytes reply = Exchange(ReadRequest(0x64));
    const Bytes expected = {0xE3, 0xE3, 0xE3, 0xE3, 0x64, 0x00, 0x78,
                            0x56, 0x34, 0x12, 0xA9, 0xA8, 0xA3, 0xA2};
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(ReadRegister(0x68), 0u);
    // A read outside the map still gets a reply of normal size, with the value 0, and not silence.
    EXPECT_EQ(ReadRegister(0xC0), 0u) << "outside the map";
}

TEST_F(ServerTest, GalvanometerTablePacketIsEchoed) {
    StartServer();
    const Bytes table = GalvanometerTable({0x0102, 0x0304});
    EXPECT_EQ(Exchange(table), table);
}

TEST_F(ServerTest, SurvivesAnyDatagramAndKeepsAnswering) {
    StartServer();
    // Empty, too short, too long and wrongly marked datagrams. The last entry is framed correctly
    // with a count of 601 for 600 values and must be refused all the same.
    std::vector<Bytes> hostile = {{},
                                  Bytes(1, 0xE2),
                                  Bytes(9, 0xE2),
                                  Bytes(2048, 0xA5),
                                  Bytes(60000, 0x11),
                                  Bytes(1468, 0xE7),
                                  GalvanometerTable(std::vector<uint16_t>(600, 1))};
    Bytes truncated = WritePacket({{0x34, 1}, {0x2C, 0x10000}});
    // Leaves a single byte of the end marker: 29 of 32 bytes.
    truncated.resize(truncated.size() - 3);
    hostile.push_back(truncated);
    Bytes bad_flag = WritePacket({{0x34, 1}});
    // Byte 8 is the first one after the two head words, so this spoils the marker of the first
    // write while the length stays right.
    bad_flag[8] = 0;
    hostile.push_back(bad_flag);
    Bytes bad_count = GalvanometerTable({1, 2, 3});
    // Byte 4 is the low byte of the count word, which is 4 for three values; 9 promises more than
    // the packet holds.
    bad_count[4] = 9;
    hostile.push_back(bad_count);
    for (const auto& b : hostile) Send(b);

    // The first answer to arrive must be this 14-byte reply. Had one of the datagrams above been
    // echoed, Exchange would have picked up that echo and the size check would fail.
    EXPECT_EQ(ReadRegister(0x34), 0u) << "no malformed packet may write a register";
    // Each datagram adds one to the counter, the empty one included, while the valid read request
    // does not.
    EXPECT_EQ(server->Stats().ignored, hostile.size());
    EXPECT_EQ(server->Stats().echoed, 0u);
}

TEST_F(ServerTest, StreamsOnlyWhileMotorAndLaserRunAndStopsOnTheStopSet) {
    StartServer();
    Exchange(WritePacket({{velkasim::REG_ROTARY_MOTOR_CTL, 0x10000 | 9600}}));
    EXPECT_FALSE(server->Streaming());
    Exchange(kMotorAndLaserOn);
    EXPECT_TRUE(server->Streaming());

    const auto packets = StreamMeasurements(40);
    ASSERT_EQ(packets.size(), 40u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_TRUE(IsMeasurement(packets[i])) << "datagram " << i;
        if (i > 0) {
            // The word at offset 4 names the channel, so it must change from each datagram to the
            // next.
            EXPECT_NE(Get16(packets[i], 4), Get16(packets[i - 1], 4)) << "channels alternate";
        }
    }

    EXPECT_EQ(Exchange(kStop), kStop);
    EXPECT_FALSE(server->Streaming());
    // The flag is cleared by the stop, but the sender may still be finishing a datagram; waiting
    // for it to go idle keeps that one from being counted after the stop.
    ASSERT_TRUE(WaitFor([&] { return server->SenderIdle(); }));
    // Granted but stopped: nothing is streamed. Everything streamed before the stop arrives ahead of this
    // reply; nothing may follow it.
    server->GrantDatagrams(4);
    ReadRegister(velkasim::REG_LASER_CTL);
    // Taken between two reads: the first has drained what came before, the second gives a wrongly
    // running stream time to show in the counter.
    const uint64_t streamed = server->Stats().streamed;
    ReadRegister(velkasim::REG_LASER_CTL);
    EXPECT_EQ(server->Stats().streamed, streamed);

    Exchange(kMotorAndLaserOn);
    // No new grant is made here. The four granted while stopped are still due, which is why this
    // calls ReceiveMeasurements and not StreamMeasurements, which would grant more.
    EXPECT_EQ(ReceiveMeasurements(4).size(), 4u) << "streaming resumes with what was granted";
}

TEST_F(ServerTest, TheHostsCommandSetsAreEchoedAndDriveTheStream) {
    namespace tl = tovan::lidar;
    StartServer();
    tl::IntervalSetParameter view;
    view.steps = {2, 2, 2, 2};
    view.parameters = {-800, -400, 0, 400, 800};
    ASSERT_TRUE(view.IsValid(10, 1000, 100000, 5));
    LidarParameter settings;
    // These three values return in the last check of this test as the bytes 0A, 05 and 08 of the
    // register word 0x080A0500.
    settings.laser = {10, 5, 8};

    // The packets come from the library's own generator, so the simulator is checked against what
    // a host sends and not against this file's WritePacket. Together the sets switch on both motor
    // and laser, hence the stream afterwards.
    for (const auto& set : {tl::GetScanModePackets(TWO_WAY), tl::GetEchoNumberPackets(3000, 1),
                            tl::GetGalvanometerPackets({1500, 2000, 2500}, 10),
                            tl::GetLaserPackets(settings.laser), tl::GetViewFieldPackets(view)}) {
        for (const auto& packet : set) EXPECT_EQ(Exchange(packet), packet);
    }
    EXPECT_TRUE(server->Streaming());
    EXPECT_EQ(StreamMeasurements(4).size(), 4u);

    for (const auto& packet : tl::GetStopDevicePackets(settings)) EXPECT_EQ(Exchange(packet), packet);
    EXPECT_FALSE(server->Streaming());

    // The request and the parsing of the reply are the library's too, so both ends of a register
    // read have to agree on the layout.
    const Bytes reply = Exchange(tl::GetReadRegisterPackets(tl::LASER_CTL).front());
    uint32_t value = 0;
    ASSERT_TRUE(tl::ParseReadRegisterReply(reply.data(), reply.size(), value));
    EXPECT_EQ(value, 0x080A0500u) << "laser off; factor, level and pulse width kept";
}

TEST_F(ServerTest, StreamedPacketsDecodeToPointsOnTheScene) {
    StartServer();
    Exchange(kMotorAndLaserOn);
    const auto packets = StreamMeasurements(300);
    ASSERT_EQ(packets.size(), 300u);

    // The same built-in calibration that the server was given; decoding with another would move
    // the points off the scene.
    auto params = velkasim::BuiltInDeviceParameter();
    ASSERT_TRUE(tovan::lidar::processing::InitDeviceParams(params.get()));
    // Declared outside the loop so that the points of all 300 packets gather in one cloud.
    tovan::lidar::PointCloud<tovan::lidar::PointRawData> cloud;
    for (const auto& bytes : packets) {
        tovan::lidar::VelkaFPGAData packet;
        std::memcpy(&packet, bytes.data(), sizeof packet);
        uint32_t points = 0;
        tovan::lidar::processing::ProcessFPGARawDataEvaluation(*params, packet, points, cloud);
    }
    // Comes before the loop because an empty cloud would pass it without a single point being
    // checked.
    ASSERT_GT(cloud.size(), 10000u);
    const velkasim::Scene scene;
    std::size_t channels[2] = {0, 0};
    for (const auto& p : cloud) {
        ++channels[p.section_num];
        ASSERT_LT(scene.DistanceToSurface(p.head<3>()), 0.03f) << p.head<3>().transpose();
    }
    EXPECT_GT(channels[0], 0u);
    EXPECT_GT(channels[1], 0u);
}

TEST_F(ServerTest, AnswersAndDataFollowTheHostToItsNewPort) {
    StartServer();
    // This socket's port is not the one in the server's options, so whatever it receives proves
    // that the server answers the sender of the latest request.
    HostSocket moved;  // the host after a reset: same address, another port
    const Bytes packet = WritePacket({{0x34, 1}});
    moved.SendTo(server->LocalPort(), packet);
    const auto echo = moved.Receive();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(*echo, packet);

    moved.SendTo(server->LocalPort(), kMotorAndLaserOn);
    server->GrantDatagrams(1);
    std::optional<Bytes> data;
    // The echo of the switch-on packet arrives on this socket too, so datagrams of other lengths
    // are passed over. The loop also ends when nothing comes before the deadline.
    do {
        data = moved.Receive();
    } while (data && data->size() != tovan::lidar::VELKA_FPGA_RAW_DATA_SIZE);
    ASSERT_TRUE(data.has_value()) << "the stream goes to the new port";
    EXPECT_TRUE(IsMeasurement(*data));
}

// Sets the options by hand because StartServer has no parameter for fixed_host. The request comes
// from one socket and the answer must appear on the other, the reverse of the previous test.
TEST_F(ServerTest, WithAFixedHostAnswersAndDataGoToTheHostEndpointOnly) {
    velkasim::ServerOptions options;
    options.bind = {"127.0.0.1", 0};
    options.host = {"127.0.0.1", host.port()};
    options.metered_stream = true;
    options.fixed_host = true;
    server = std::make_unique<velkasim::Server>(options, *velkasim::BuiltInDeviceParameter());
    server->Start();
    HostSocket other;  // requests come from another port of the host
    const Bytes packet = WritePacket({{0x34, 1}});
    other.SendTo(server->LocalPort(), packet);
    const auto echo = host.ReceiveAnswer();
    ASSERT_TRUE(echo.has_value()) << "the answer goes to the host endpoint";
    EXPECT_EQ(*echo, packet);
    other.SendTo(server->LocalPort(), kMotorAndLaserOn);
    ASSERT_TRUE(host.ReceiveAnswer().has_value());
    server->GrantDatagrams(1);
    EXPECT_EQ(ReceiveMeasurements(1).size(), 1u) << "so does the stream";
}

TEST_F(ServerTest, FramesFollowTheViewFieldAndLaserFactorWritten) {
    StartServer();
    const auto params = velkasim::BuiltInDeviceParameter();
    const int32_t codes[5] = {-800, -400, 0, 400, 800};
    // Keeps the low 12 bits of the two's complement form: -800 becomes 0xCE0 and -400 becomes
    // 0xE70. Two codes share a register, the second shifted up by 16, so these two give
    // 0x0E700CE0.
    auto code12 = [](int32_t c) { return static_cast<uint32_t>(c) & 0xFFF; };
    // 0x02020202 holds one byte for each of the four intervals, two steps apiece. The frames
    // checked below must follow these values and not the built-in field.
    Exchange(WritePacket({{velkasim::REG_GALVANO2_ANGLE_INTVL_1, 0x02020202},
                          {velkasim::REG_GALVANO2_ANGLE_INTVL_2, code12(codes[0]) | code12(codes[1]) << 16},
                          {velkasim::REG_GALVANO2_ANGLE_INTVL_3, code12(codes[2]) | code12(codes[3]) << 16},
                          {velkasim::REG_GALVANO2_ANGLE_INTVL_4, code12(codes[4]) | 1u << 16},
                          {velkasim::REG_ROTARY_MOTOR_CTL, 0x10000 | 960},
                          {velkasim::REG_LASER_CTL, 0x080A0A01}}));  // factor 10

    // Eight lines per frame on the left channel, at the elevation indices the codes give.
    std::set<int> expected;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j) {
            // Each interval is cut into two equal steps from its lower end: the first gives the
            // codes -800 and -600, the last 400 and 600. The upper end, 800, is not a line itself,
            // so the total is eight.
            const float code = codes[i] + j * (codes[i + 1] - codes[i]) / 2.0f;
            expected.insert(static_cast<int>(
                std::lround(params->check_param.b_left + params->check_param.a_left * code)));
        }

    // Skip the frame that was under way, then take one whole frame of the left channel (channel word 0).
    std::vector<Bytes> left;
    // Channels alternate, so about half of the 600 datagrams are kept.
    for (auto& packet : StreamMeasurements(600))
        if (Get16(packet, 4) == 0) left.push_back(std::move(packet));
    std::vector<std::size_t> flips;
    // Offset 32 + 1422 is the elevation word of the last group, number 142. Its top bit changes
    // from one frame to the next, so each flip marks the first packet of a new frame.
    for (std::size_t i = 1; i < left.size(); ++i)
        if ((Get16(left[i], 32 + 1422) & 0x8000) != (Get16(left[i - 1], 32 + 1422) & 0x8000))
            flips.push_back(i);
    // Three flips are needed because the frame is cut out between the second and the third, well
    // clear of the one under way when the registers were written.
    ASSERT_GE(flips.size(), 3u);
    std::set<int> seen;
    for (std::size_t i = flips[1]; i < flips[2]; ++i) {
        // 143 groups of ten bytes from offset 32 end at 1462, exactly where the closing marker
        // begins.
        for (int g = 0; g < 143; ++g) {
            // The mask removes the frame bit, and the index is stored as its distance from 5000. A
            // word of 0 would give 5000, which lies above 4095 and is left out of the set.
            const int elevation = 5000 - (Get16(left[i], 32 + 10 * g + 2) & 0x7FFF);
            if (elevation <= 4095) seen.insert(elevation);
        }
    }
    EXPECT_EQ(seen, expected);
    // 8 lines of some 290 points at factor 10 fill about 17 packets per channel; the default field needs
    // hundreds.
    EXPECT_LT(flips[2] - flips[1], 25u);
}

TEST_F(ServerTest, SilentScannerNeitherAppliesNorAnswers) {
    velkasim::FaultOptions faults;
    faults.silent = true;
    StartServer(faults);
    Send(WritePacket({{0x34, 1}}));
    // No answer will come to wait for, so the counter has to show that the write was handled.
    // Clearing the fault earlier could let the server treat the write normally.
    ASSERT_TRUE(WaitFor([&] { return server->Stats().faulty_answers == 1; }));
    server->SetFaults({});
    // The first answer after the silence is the reply to this read: nothing came before it.
    const Bytes reply = Exchange(ReadRequest(0x34));
    // An echo of the write would be 22 bytes long, so the size alone shows that this is the read
    // reply.
    ASSERT_EQ(reply.size(), velkasim::kReadReplySize);
    EXPECT_EQ(Get32(reply, 6), 0u);
}

TEST_F(ServerTest, CorruptEchoDiffersInExactlyOneByte) {
    velkasim::FaultOptions faults;
    faults.corrupt_echo = true;
    StartServer(faults);
    const Bytes packet = WritePacket({{0x34, 0x07050301}});
    const Bytes echo = Exchange(packet);
    ASSERT_EQ(echo.size(), packet.size());
    int differing = 0;
    // A bool adds 0 or 1, so the sum is the number of positions that differ.
    for (std::size_t i = 0; i < echo.size(); ++i) differing += echo[i] != packet[i];
    EXPECT_EQ(differing, 1);
    EXPECT_EQ(server->Register(0x34), 0x07050301u) << "the write itself was carried out";
}

TEST_F(ServerTest, ShortEchoHasTheWrongLength) {
    velkasim::FaultOptions faults;
    faults.short_echo = true;
    StartServer(faults);
    const Bytes packet = WritePacket({{0x34, 1}, {0x2C, 2}});
    const Bytes echo = Exchange(packet);
    ASSERT_EQ(echo.size(), packet.size() - 1);
    // The lengths have been asserted, so this shows that the missing byte is the last one and the
    // others are unchanged.
    EXPECT_TRUE(std::equal(echo.begin(), echo.end(), packet.begin()));
}

// A held echo stays back until the test releases it, so a later answer overtakes it every time.
TEST_F(ServerTest, HeldEchoComesAfterLaterAnswers) {
    velkasim::FaultOptions faults;
    faults.hold_answers = true;
    StartServer(faults);
    const Bytes packet = WritePacket({{0x34, 5}});
    Send(packet);
    // The write must be processed while the fault is still on; otherwise its echo would be sent at
    // once and arrive ahead of the read reply.
    ASSERT_TRUE(WaitFor([&] { return server->Stats().faulty_answers == 1; }));
    // Clears the fault for later answers, so the read below is not held as well. The echo already
    // held stays back until it is released.
    server->SetFaults({});
    const Bytes reply = Exchange(ReadRequest(0x34));
    ASSERT_EQ(reply.size(), velkasim::kReadReplySize) << "the reply overtakes the held echo";
    // Holding back the echo does not hold back the write: the register already has its new value.
    EXPECT_EQ(Get32(reply, 6), 5u);
    server->ReleaseHeldAnswers();
    const auto echo = host.ReceiveAnswer();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(*echo, packet);
}

// The command line's delay: the answer still comes, later (how much later is not checked here).
TEST_F(ServerTest, DelayedEchoStillArrives) {
    velkasim::FaultOptions faults;
    faults.echo_delay = 20ms;
    StartServer(faults);
    const Bytes packet = WritePacket({{0x34, 5}});
    EXPECT_EQ(Exchange(packet), packet);
    // A late answer counts as a faulty one even though its bytes are correct.
    EXPECT_EQ(server->Stats().faulty_answers, 1u);
}

TEST_F(ServerTest, EchoReadsAnswersAReadWithItsEcho) {
    velkasim::FaultOptions faults;
    faults.echo_reads = true;
    StartServer(faults);
    const Bytes request = ReadRequest(0x34);
    // The ten bytes of the request come back instead of the 14-byte reply, so the host gets an
    // answer without the value it asked for.
    EXPECT_EQ(Exchange(request), request);
}

// A fault setting and the check of what it did. The check receives the server's counters, the
// measurement datagrams and the datagrams of other lengths, in that order.
struct StreamFaultCase {
    const char* name;
    velkasim::FaultOptions faults;
    std::function<void(const velkasim::ServerStats&, const std::vector<Bytes>&, const std::vector<Bytes>&)>
        check;
};

void PrintTo(const StreamFaultCase& c, std::ostream* os) { *os << c.name; }

// ServerTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class StreamFaultTest : public ServerTest, public ::testing::WithParamInterface<StreamFaultCase> {};

TEST_P(StreamFaultTest, AltersTheStreamAsAsked) {
    StartServer(GetParam().faults);
    Exchange(kMotorAndLaserOn);
    std::vector<Bytes> others;
    // Asks for 200 received, not 200 generated. Datagrams lost to the drop fault must not use up
    // the grant, or the rounds would come up short.
    const auto packets = StreamMeasurements(200, &others);
    ASSERT_EQ(packets.size(), 200u);
    Exchange(kStop);
    // The counters have to stand still before the check compares them with what was received.
    ASSERT_TRUE(WaitFor([&] { return server->SenderIdle(); }));
    GetParam().check(server->Stats(), packets, others);
}

// Starts from the defaults and sets one field, as the two helpers below do, so each case sees a
// single fault on its own.
velkasim::FaultOptions Drop(double fraction) {
    velkasim::FaultOptions f;
    f.drop_fraction = fraction;
    return f;
}
velkasim::FaultOptions Junk(uint32_t every) {
    velkasim::FaultOptions f;
    f.junk_every = every;
    return f;
}
velkasim::FaultOptions BadMarkers(uint32_t every) {
    velkasim::FaultOptions f;
    f.bad_marker_every = every;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StreamFaultTest,
    ::testing::Values(StreamFaultCase{"NoFault",
                                      {},
                                      [](const auto& stats, const auto& packets, const auto& others) {
                                          for (const auto& p : packets) EXPECT_TRUE(IsMeasurement(p));
                                          EXPECT_EQ(stats.dropped + stats.junk + stats.bad_markers, 0u);
                                          EXPECT_TRUE(others.empty()) << "nothing but measurement datagrams";
                                      }},
                      StreamFaultCase{"DropHalf", Drop(0.5),
                                      [](const auto& stats, const auto& packets, const auto&) {
                                          // The sequence numbers show the gaps the host sees.
                                          std::size_t gaps = 0;
                                          // The sequence number is 16 bits wide. The cast back to
                                          // uint16_t makes the step from 65535 to 0 count as 1, so
                                          // a wrap is not taken for a gap.
                                          for (std::size_t i = 1; i < packets.size(); ++i)
                                              gaps += static_cast<uint16_t>(Get16(packets[i], 6) -
                                                                            Get16(packets[i - 1], 6)) != 1;
                                          // With half dropped, about 100 of the 199 neighbouring
                                          // pairs should show a gap. The bounds here and below are
                                          // wide because the losses are random.
                                          EXPECT_GT(gaps, 20u);
                                          EXPECT_GT(stats.dropped, stats.streamed / 4);
                                          EXPECT_LT(stats.dropped, stats.streamed * 4);
                                      }},
                      StreamFaultCase{"JunkEveryFifth", Junk(5),
                                      [](const auto& stats, const auto&, const auto& others) {
                                          std::size_t junk = 0;
                                          // Odd length is the mark of junk here: answers have an
                                          // even number of bytes, such as 22 for an echo of one
                                          // write and 14 for a read reply.
                                          for (const auto& b : others) junk += b.size() % 2 == 1;
                                          // One after every fifth of 200 would be about 40; asking
                                          // for 30 leaves room for some that have not been read.
                                          // The counter may be higher for the same reason.
                                          EXPECT_GE(junk, 30u);
                                          EXPECT_GE(stats.junk, junk);
                                      }},
                      StreamFaultCase{"BadMarkersEveryThird", BadMarkers(3),
                                      [](const auto& stats, const auto& packets, const auto&) {
                                          std::size_t bad_head = 0, bad_tail = 0;
                                          for (const auto& p : packets) {
                                              bad_head += Get32(p, 0) != 0xE7E7E7E7;
                                              bad_tail += Get32(p, 1462) != 0x55555555;
                                          }
                                          // Every third of 200 is about 66 spoiled datagrams. At
                                          // least 25 of each sort shows that both the head and the
                                          // tail marker get their turn.
                                          EXPECT_GE(bad_head, 25u);
                                          EXPECT_GE(bad_tail, 25u);
                                          EXPECT_GE(stats.bad_markers, bad_head + bad_tail);
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// A recording streamed as a scanner's data: the packets in their recorded order, starting over after the
// last.
TEST(ReplayTest, StreamsTheRecordedPacketsInOrderAndLoops) {
    rangix::test::TempDir dir;
    velkasim::RecordOptions record;
    record.out_dir = dir.path();
    record.frames = 1;
    const auto summary = velkasim::Record(record);
    const std::string bytes = rangix::test::ReadFile(summary.source_file);
    // Each record in the file is 16 bytes followed by the datagram exactly as it is streamed.
    constexpr std::size_t kRecord = 16 + tovan::lidar::VELKA_FPGA_RAW_DATA_SIZE;
    const std::size_t packets = (bytes.size() - sizeof(tovan::lidar::VelkaFileHeader)) / kRecord;
    ASSERT_EQ(packets, summary.packets);

    HostSocket host;
    velkasim::ServerOptions options;
    options.bind = {"127.0.0.1", 0};
    options.host = {"127.0.0.1", host.port()};
    options.pps = 20000;
    options.metered_stream = true;  // granted a round at a time, which the default receive buffer holds
    options.replay = summary.source_file;
    velkasim::Server server(options, *velkasim::BuiltInDeviceParameter());
    server.Start();
    host.SendTo(server.LocalPort(), kMotorAndLaserOn);
    // The first answer is the echo; from then on, one pass and a bit of the next.
    std::size_t received = 0;
    std::size_t granted = 0;
    // Twenty packets beyond the recording's length are enough to see the step from the last packet
    // back to the first.
    while (received < packets + 20) {
        // A new round is granted when the last one has been received completely, so at most kRound
        // measurement datagrams are on their way at a time.
        if (received == granted) {
            server.GrantDatagrams(kRound);
            granted += kRound;
        }
        const auto b = host.Receive();
        ASSERT_TRUE(b.has_value()) << "stream ended after " << received << " packets";
        // The echo of the switch-on packet is passed over without being counted, which would shift
        // the comparisons that follow.
        if (!IsMeasurement(*b)) continue;
        // The remainder maps the first packet of the second pass to record 0 again, and the final
        // 16 steps over the bytes in front of the datagram.
        const std::size_t at = sizeof(tovan::lidar::VelkaFileHeader) + (received % packets) * kRecord + 16;
        ASSERT_EQ(std::memcmp(b->data(), bytes.data() + at, b->size()), 0) << "packet " << received;
        ++received;
    }
    host.SendTo(server.LocalPort(), kStop);
}

// A capture of the stream replays its measurement datagrams in order, its other traffic left out.
TEST(ReplayTest, StreamsTheMeasurementPacketsOfACapture) {
    rangix::test::TempDir dir;
    const auto summary = velkasim::Record({dir.path(), 1, false, 1});
    const std::string capture = (dir.path() / "stream.pcap").string();
    std::vector<tovan::lidar::VelkaFPGAData> packets;
    {
        tovan::lidar::CaptureWriter writer(capture);
        tovan::lidar::VelkaFileHeader header;
        tovan::lidar::SourceReadStatus status;
        tovan::lidar::ForEachSourcePacket(
            summary.source_file.string(), header,
            [&](const tovan::lidar::VelkaFPGAData& packet, uint64_t ns) {
                writer.Write(packet, ns);
                // The packets are also kept in memory as the order to compare with, independent of
                // how the capture stores them.
                packets.push_back(packet);
                return true;
            },
            status);
        // The capture has to be finished before ReplaySource opens the same file below.
        writer.Close();
    }
    velkasim::ReplaySource replay(capture);
    // Three packets past the end force exactly one restart, which Loops must then report as 1.
    for (std::size_t i = 0; i < packets.size() + 3; ++i) {
        const auto packet = replay.NextPacket();
        ASSERT_EQ(std::memcmp(&packet, &packets[i % packets.size()], sizeof packet), 0) << "packet " << i;
    }
    EXPECT_EQ(replay.Loops(), 1u);
    rangix::test::WriteFile(dir.path() / "empty.pcap", std::string());
    // The refusal comes from the constructor, before a packet is asked for.
    EXPECT_THROW(velkasim::ReplaySource(dir.path() / "empty.pcap"), std::runtime_error);
}

// The second scanner of a pair streams to 2369: its capture replays without naming the port, which is
// named; on a port given wrongly, the refusal says where the packets went.
TEST(ReplayTest, ACaptureOnAnotherPortIsFoundOrRefusedWithTheRightPort) {
    rangix::test::TempDir dir;
    const auto summary = velkasim::Record({dir.path(), 1, false, 1});
    const std::string capture = (dir.path() / "second.pcap").string();
    tovan::lidar::VelkaFPGAData first{};
    {
        tovan::lidar::CaptureWriter writer(capture, 2369);
        tovan::lidar::VelkaFileHeader header;
        tovan::lidar::SourceReadStatus status;
        tovan::lidar::ForEachSourcePacket(
            summary.source_file.string(), header,
            [&](const tovan::lidar::VelkaFPGAData& packet, uint64_t ns) {
                // Must come before Write: the writer's count is still 0 for the first packet and
                // no longer for the second.
                if (writer.Packets() == 0) first = packet;
                writer.Write(packet, ns);
                return true;
            },
            status);
        writer.Close();
    }
    velkasim::ReplaySource found(capture);
    EXPECT_NE(found.PortNote().find("measurement packets read from UDP port 2369"), std::string::npos)
        << found.PortNote();
    // The packets were found on 2369 although no port was given, and the source must report that
    // this is not the usual one.
    EXPECT_FALSE(found.UsualPort());
    const auto packet = found.NextPacket();
    EXPECT_EQ(std::memcmp(&packet, &first, sizeof packet), 0);
    // A try block and not EXPECT_THROW, because the wording matters: the message has to give the
    // option and port that would work. ADD_FAILURE is reached when nothing is thrown.
    try {
        velkasim::ReplaySource wrong(capture, tovan::lidar::CaptureOptions{2368});
        ADD_FAILURE() << "a port without measurement packets was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("read it with --udp-port 2369"), std::string::npos) << e.what();
    }
}

TEST(ReplayTest, ARecordingWithoutPacketsIsRefusedAtStart) {
    rangix::test::TempDir dir;
    // The file is as long as a header and no longer, so it holds zero records.
    rangix::test::WriteFile(dir.path() / "empty.vk",
                            std::string(sizeof(tovan::lidar::VelkaFileHeader), '\0'));
    velkasim::ServerOptions options;
    options.bind = {"127.0.0.1", 0};
    options.replay = dir.path() / "empty.vk";
    // Construction is expected to succeed, and the recording is refused in Start; an exception
    // thrown here already would fail the test.
    velkasim::Server server(options, *velkasim::BuiltInDeviceParameter());
    EXPECT_THROW(server.Start(), std::runtime_error);
}

}  // namespace
