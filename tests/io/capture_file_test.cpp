/*
 * Builds small captures from known scanner packets, reads them back and checks frames, times,
 * counters and messages. Packets are wrapped in link, IPv4 and UDP headers, turned into the bytes
 * of a pcap file and written to a temporary directory, from which the fixture reads them with one
 * initialised calibration. Frames are judged against a source file holding the same packets.
 * Parameterised suites vary the link type, the defect of a packet, the destination ports and the
 * traffic of a capture without measurements. The last tests cover the capture writer and the file
 * name rule.
 */
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/Exceptions.h>
#include <rangix/io/CaptureFile.h>
#include <rangix/io/CaptureWriter.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "support/Calibration.h"
#include "support/Captures.h"
#include "support/Frames.h"
#include "support/Packets.h"
#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::CapturedPacket;
using rangix::test::DatagramFields;
using rangix::test::ExpectSameFrames;
using rangix::test::Frame;
using rangix::test::IPv4Datagram;
using rangix::test::Link;
using rangix::test::PacketBytes;
using rangix::test::PcapFile;
using rangix::test::TempDir;
using rangix::test::WriteFile;

// The digits go down to single nanoseconds, so a reader that rounded to microseconds would lose
// the final 789 and fail the time checks.
constexpr uint64_t kStart = 1'700'000'000'123'456'789u;  // nanoseconds since 1970

// A packet whose groups decode along +x at a distance of its own, with the given frame flag.
VelkaFPGAData FramePacket(uint16_t channel, bool flag, uint32_t distance) {
    rangix::test::GroupFields g;
    g.azimuth = 2520;
    g.raw_elevation = 2500;
    g.distance = distance;
    g.pulse_width = 100;
    auto packet = rangix::test::MakePacket(channel, g);
    rangix::test::SetDirection(packet, flag);
    return packet;
}

// Two completed frames (flags 0 0 1 | 1 0) and one packet of the frame under construction.
std::vector<VelkaFPGAData> StreamPackets() {
    // The packet at which the flag changes still belongs to the frame it closes: distances 1000 to
    // 1200 form the first frame, 1300 and 1400 the second, and 1500 stays in the open one.
    return {FramePacket(0, false, 1000), FramePacket(0, false, 1100), FramePacket(0, true, 1200),
            FramePacket(0, true, 1300),  FramePacket(0, false, 1400), FramePacket(0, false, 1500)};
}

// The -1 stands where the snap length cases put a frame's length before the cut; here nothing was
// cut.
CapturedPacket Measurement(Link link, const VelkaFPGAData& packet, uint64_t time_ns, bool vlan = false) {
    return {Frame(link, IPv4Datagram(PacketBytes(packet)), 0x0800, vlan), -1, time_ns};
}

std::vector<CapturedPacket> Stream(Link link, bool vlan = false) {
    std::vector<CapturedPacket> packets;
    uint64_t time = kStart;
    for (const auto& packet : StreamPackets()) {
        packets.push_back(Measurement(link, packet, time, vlan));
        time += 312'345;  // finer than a millisecond: the capture keeps nanoseconds
    }
    return packets;
}

class CaptureReader : public ::testing::Test {
  protected:
    void SetUp() override {
        params = rangix::test::IdentityCalibration();
        // The parameters have to be initialised before a packet is decoded. A fatal failure here
        // makes GoogleTest skip the test body, so no test runs on parameters that are not ready.
        ASSERT_TRUE(processing::InitDeviceParams(params.get()));
    }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = dir / name;
        WriteFile(path, bytes);
        return path;
    }

    // Status is filled through the reference, so a callback that captures the same object can look
    // at it during the read. Without a callback the read runs to the end of the capture.
    std::vector<PointCloud<PointXYZI>> Read(const std::string& path, CaptureReadStatus& status,
                                            std::function<bool(PointCloud<PointXYZI>&)> callback = {}) {
        std::vector<PointCloud<PointXYZI>> clouds;
        ReadPointCloudsFromCapture<PointXYZI>(path, *params, clouds, callback, status);
        return clouds;
    }

    /// The frames of the same packets recorded in a source file.
    std::vector<PointCloud<PointXYZI>> ReadAsSource(const std::vector<VelkaFPGAData>& packets) {
        VelkaFileHeader header;
        header.echo_number = 1;
        header.factor_number = 5;
        const std::string path = Write("Source000000.vk", rangix::test::SourceFileBytes(header, packets));
        // The source read works on a copy, so whatever it may change in the settings cannot reach
        // the params used for captures.
        auto settings = std::make_unique<VelkaDeviceParameter>(*params);
        std::vector<PointCloud<PointXYZI>> clouds;
        ReadPointCloudsFromSource<PointXYZI>(path, *settings, header, clouds, {});
        return clouds;
    }

    TempDir dir;
    std::shared_ptr<VelkaDeviceParameter> params;
};

struct LinkCase {
    const char* name;
    Link link;
    bool vlan;
};

// GoogleTest finds this overload through the namespace of the type and prints the case's name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class CaptureLinks : public CaptureReader, public ::testing::WithParamInterface<LinkCase> {};

// Every link type a Linux capture of the stream may have yields the frames of the same packets recorded
// in a source file, with the capture's nanosecond times.
TEST_P(CaptureLinks, ReadsTheFramesOfTheSamePacketsInASourceFile) {
    const auto& c = GetParam();
    const std::string path = Write("stream.pcap", PcapFile(c.link, Stream(c.link, c.vlan)));
    CaptureReadStatus status;
    std::vector<uint64_t> first_times;
    std::vector<uint32_t> frame_packets;
    // During the call the status describes the frame just completed. The open frame at the end of
    // the capture is added to the clouds without a call, which is why three clouds go with two
    // entries in these lists.
    const auto clouds = Read(path, status, [&](PointCloud<PointXYZI>&) {
        first_times.push_back(status.frame_first_capture_ns);
        frame_packets.push_back(status.frame_packets);
        return true;
    });

    ExpectSameFrames(clouds, ReadAsSource(StreamPackets()));
    ASSERT_EQ(clouds.size(), 3u);
    EXPECT_EQ(clouds[0].size(), 3u * 143);
    // The second frame starts with the fourth packet, 3 * 312,345 = 937,035 ns after the first.
    EXPECT_EQ(first_times, (std::vector<uint64_t>{kStart, kStart + 3 * 312'345}));
    EXPECT_EQ(frame_packets, (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(status.packets, 6u);
    EXPECT_EQ(status.measurements, 6u);
    EXPECT_EQ(status.Skipped(), 0u);
    EXPECT_TRUE(status.ended_early.empty());
    // A pcap file marks raw IP as link type 101, while libpcap on Linux reports it as DLT_RAW,
    // which is 12. That link is therefore compared with 12 and the others with the value of their
    // enumerator.
    EXPECT_EQ(status.link_type, static_cast<int>(c.link == Link::Raw ? 12 : static_cast<int>(c.link)));
}

// The last argument makes the test names. GoogleTest accepts only letters, digits and underscores
// there and needs them unique within the suite, which also binds the names of new rows.
INSTANTIATE_TEST_SUITE_P(Links, CaptureLinks,
                         ::testing::Values(LinkCase{"Ethernet", Link::Ethernet, false},
                                           LinkCase{"EthernetVlan", Link::Ethernet, true},
                                           LinkCase{"BsdLoopback", Link::Null, false},
                                           LinkCase{"OpenBsdLoopback", Link::Loop, false},
                                           LinkCase{"RawIp", Link::Raw, false},
                                           LinkCase{"LinuxCooked", Link::LinuxCooked, false},
                                           LinkCase{"LinuxCooked2", Link::LinuxCooked2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A packet that is not the scanner's measurement datagram, and the count that must take it.
struct HostileCase {
    const char* name;
    // Gets the bytes of a good measurement packet and returns the captured packet made from it. A
    // row may ignore the argument when its packet carries no measurement, as the ARP one does.
    std::function<CapturedPacket(const std::string& measurement)> packet;
    // A pointer to member, so that a row can name its counter and the one test body can read it
    // with status.*(c.count).
    uint64_t CaptureReadStatus::*count;
};

CapturedPacket Ethernet(const std::string& network, uint16_t ether_type = 0x0800) {
    return {Frame(Link::Ethernet, network, ether_type), -1, kStart};
}

const HostileCase kHostile[] = {
    // The capture kept 100 bytes of a 1510-byte frame (tcpdump -s 100).
    {"SnapLengthCut",
     [](const std::string& m) {
         auto p = Ethernet(IPv4Datagram(m));
         // The full length has to be taken before the resize. Taken afterwards it would be 100,
         // and the frame would look complete instead of cut by the capture.
         p.original = static_cast<int64_t>(p.bytes.size());
         p.bytes.resize(100);
         return p;
     },
     &CaptureReadStatus::snap_cut},
    {"SnapLengthCutInsideTheIpHeader",
     [](const std::string& m) {
         auto p = Ethernet(IPv4Datagram(m));
         p.original = static_cast<int64_t>(p.bytes.size());
         // 20 bytes hold the 14-byte Ethernet header and 6 bytes of the IPv4 header. The length
         // recorded before the cut makes this a snap length cut and not a frame with truncated
         // headers.
         p.bytes.resize(20);
         return p;
     },
     &CaptureReadStatus::snap_cut},
    {"FirstFragment",
     [](const std::string& m) {
         DatagramFields f;
         // 0x2000 is the more-fragments flag with offset 0. The fragment still begins with the UDP
         // header and so looks like a datagram, yet it must be counted as a fragment.
         f.fragment = 0x2000;
         return Ethernet(IPv4Datagram(m, f));
     },
     &CaptureReadStatus::ipv4_fragments},
    {"LaterFragment",
     [](const std::string& m) {
         DatagramFields f;
         // The field counts units of 8 bytes, and 185 * 8 = 1480. The more-fragments flag is
         // clear, so the offset alone shows that this is a fragment.
         f.fragment = 185;  // offset 1480 bytes, the last fragment
         return Ethernet(IPv4Datagram(m, f));
     },
     &CaptureReadStatus::ipv4_fragments},
    {"Tcp",
     [](const std::string& m) {
         DatagramFields f;
         // Only the protocol number says TCP; the bytes behind the IPv4 header are still those of
         // a UDP datagram to the scanner's port.
         f.protocol = 6;
         return Ethernet(IPv4Datagram(m, f));
     },
     &CaptureReadStatus::not_udp},
    {"Arp", [](const std::string&) { return Ethernet(std::string(28, '\x01'), 0x0806); },
     &CaptureReadStatus::not_ipv4},
    {"IPv6", [](const std::string& m) { return Ethernet(std::string(40, '\x60') + m, 0x86DD); },
     &CaptureReadStatus::not_ipv4},
    {"OtherPort",
     [](const std::string& m) {
         DatagramFields f;
         // The two good packets around this one go to 2368, which is preferred when measurement
         // packets go to several ports, so this one counts as sent to another port.
         f.dst_port = 2369;
         return Ethernet(IPv4Datagram(m, f));
     },
     &CaptureReadStatus::other_port},
    {"UdpLengthBelowItsHeader",
     [](const std::string& m) {
         DatagramFields f;
         // The UDP length includes the 8-byte UDP header, so no valid datagram can state 4.
         f.udp_length = 4;
         return Ethernet(IPv4Datagram(m, f));
     },
     &CaptureReadStatus::bad_lengths},
    {"UdpLengthBeyondTheIpDatagram",
     [](const std::string& m) {
         DatagramFields f;
         // The IPv4 header states 128 bytes in all, which leaves 108 for UDP, while the UDP header
         // still states the length of the whole measurement.
         f.total_length = 20 + 8 + 100;
         return Ethernet(IPv4Datagram(m, f));
     },
     &CaptureReadStatus::bad_lengths},
    {"IpHeaderLengthBelowFiveWords",
     [](const std::string& m) {
         DatagramFields f;
         // Three words are 12 bytes, but an IPv4 header takes at least five words, 20 bytes.
         f.header_words = 3;
         return Ethernet(IPv4Datagram(m, f));
     },
     &CaptureReadStatus::bad_lengths},
    {"ShortUdpLengthField",
     [](const std::string& m) {
         DatagramFields f;
         // A UDP length of 1008 fits inside the IP datagram, so the length checks pass. The 1000
         // bytes of payload it leaves are too few for a measurement, hence the different counter.
         f.udp_length = 8 + 1000;
         return Ethernet(IPv4Datagram(m, f));
     },
     &CaptureReadStatus::not_measurement},
    {"ShortDatagram", [](const std::string& m) { return Ethernet(IPv4Datagram(m.substr(0, 1038))); },
     &CaptureReadStatus::not_measurement},
    {"BrokenMarker",
     [](const std::string& m) {
         std::string broken = m;
         // The size stays right, so the changed first byte alone must make the reader refuse the
         // payload.
         broken[0] = 0;
         return Ethernet(IPv4Datagram(broken));
     },
     &CaptureReadStatus::not_measurement},
    // The frame itself ends inside the UDP header; nothing was cut by the capture.
    {"EndsInsideItsHeaders", [](const std::string& m) { return Ethernet(IPv4Datagram(m).substr(0, 24)); },
     &CaptureReadStatus::truncated_headers},
    {"EndsInsideTheEthernetHeader",
     [](const std::string&) {
         // Ten bytes are fewer than the 14 of an Ethernet header. With -1 as the original length
         // this is a short frame, not one cut by the capture.
         return CapturedPacket{std::string(10, 'x'), -1, 0};
     },
     &CaptureReadStatus::truncated_headers},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class CaptureHostile : public CaptureReader, public ::testing::WithParamInterface<HostileCase> {};

// A hostile packet between two measurement datagrams is skipped and counted under its reason; both
// measurements are read.
TEST_P(CaptureHostile, IsSkippedAndCountedUnderItsReason) {
    const auto& c = GetParam();
    const auto measurement = PacketBytes(FramePacket(0, false, 1000));
    const std::vector<CapturedPacket> packets = {Ethernet(IPv4Datagram(measurement)), c.packet(measurement),
                                                 Ethernet(IPv4Datagram(measurement))};
    CaptureReadStatus status;
    const auto clouds = Read(Write("hostile.pcap", PcapFile(Link::Ethernet, packets)), status);
    EXPECT_EQ(status.packets, 3u);
    EXPECT_EQ(status.measurements, 2u);
    EXPECT_EQ(status.*(c.count), 1u);
    // Together with the check above, this shows that the packet was counted once, under its own
    // reason and no other.
    EXPECT_EQ(status.Skipped(), 1u);
    // Both measurements carry the same flag, so no frame is completed. The single cloud is the
    // open frame with 2 * 143 = 286 points.
    ASSERT_EQ(clouds.size(), 1u);
    EXPECT_EQ(clouds[0].size(), 2u * 143);
    EXPECT_EQ(DescribeCaptureSkips("hostile.pcap", status).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Packets, CaptureHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureReader, AFileCutInsideAPacketRecordEndsEarlyAfterTheWholeRecords) {
    std::string bytes = PcapFile(Link::Ethernet, Stream(Link::Ethernet));
    // A packet record is longer than 700 bytes, so the cut falls inside the sixth one and leaves
    // five whole records.
    bytes.resize(bytes.size() - 700);
    CaptureReadStatus status;
    const auto clouds = Read(Write("cut.pcap", bytes), status);
    EXPECT_EQ(status.measurements, 5u);
    EXPECT_FALSE(status.ended_early.empty());
    ASSERT_EQ(clouds.size(), 3u);  // both completed frames; the open one lost its only packet
    EXPECT_TRUE(clouds[2].empty());
    const auto lines = DescribeCaptureSkips("cut.pcap", status);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ends early"), std::string::npos) << lines[0];
}

TEST_F(CaptureReader, ChosenPortTakesItsDatagramsOnly) {
    DatagramFields other;
    other.dst_port = 2370;
    const auto m = PacketBytes(FramePacket(0, false, 1000));
    const std::string path = Write("ports.pcap", PcapFile(Link::Raw, {{IPv4Datagram(m), -1, kStart},
                                                                      {IPv4Datagram(m, other), -1, kStart},
                                                                      {IPv4Datagram(m, other), -1, kStart}}));
    CaptureReadStatus status;
    CaptureOptions options;
    options.udp_port = 2370;
    uint64_t packets = 0;
    // Returning true asks for the next packet. The limit of 100 is not reached with the two
    // packets that go to port 2370.
    ForEachCapturePacket(
        path, [&](const VelkaFPGAData&, uint64_t) { return ++packets < 100; }, status, options);
    EXPECT_EQ(packets, 2u);
    EXPECT_EQ(status.other_port, 1u);
}

/// Where the measurement packets of a capture go, and which port reading it takes.
struct PortCase {
    const char* name;
    std::vector<uint16_t> ports;  ///< destination port of each measurement packet, in capture order
    uint16_t given;               ///< CaptureOptions::udp_port; 0 finds the port
    int read;                     ///< the port read; -1: the capture is refused
    uint64_t measurements;        ///< measurement packets read
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class CapturePorts : public CaptureReader, public ::testing::WithParamInterface<PortCase> {};

// Without a port, the one port the measurement packets go to is read; of several, 2368 when it is among
// them; several others are refused with the list. Every port's measurement packets are counted.
TEST_P(CapturePorts, ReadTheGivenOrTheFoundPort) {
    const auto& c = GetParam();
    const auto m = PacketBytes(FramePacket(0, false, 1000));
    // The DNS query is UDP but no measurement, so it must neither influence the search for the
    // port nor appear in the ports counted. With no other packet the expected map stays empty.
    DatagramFields dns;
    dns.dst_port = 53;
    std::vector<CapturedPacket> packets = {Ethernet(IPv4Datagram("query", dns))};
    std::map<uint16_t, uint64_t> per_port;
    for (uint16_t port : c.ports) {
        DatagramFields f;
        f.dst_port = port;
        packets.push_back(Ethernet(IPv4Datagram(m, f)));
        ++per_port[port];
    }
    const std::string path = Write("ports.pcap", PcapFile(Link::Ethernet, packets));
    CaptureOptions options;
    options.udp_port = c.given;
    CaptureReadStatus status;
    uint64_t passed = 0;
    const auto read = [&] {
        // The comparison always holds, so the callback counts the packets and lets the read go on
        // to the end.
        ForEachCapturePacket(
            path, [&](const VelkaFPGAData&, uint64_t) { return ++passed > 0; }, status, options);
    };
    if (c.read < 0) {
        try {
            read();
            ADD_FAILURE() << "not refused";
        } catch (const UnsupportedFile& e) {
            // The text fits the one refused row, 2370, 2369, 2370: ports in ascending order with
            // their counts. A further refused row with other ports would need its own expected
            // text.
            EXPECT_NE(std::string(e.what()).find("several UDP ports, 2369 (1 packet), 2370 (2 packets)"),
                      std::string::npos)
                << e.what();
        }
        return;
    }
    read();
    EXPECT_EQ(status.udp_port, c.read);
    // Holds whenever no port was given, even if the capture has no measurement packet and the
    // default, 2368, is read.
    EXPECT_EQ(status.port_found, c.given == 0);
    EXPECT_EQ(status.measurements, c.measurements);
    EXPECT_EQ(passed, c.measurements);
    // The map covers the ports that were not read as well. For packets to 2369, 2370 and 2370 with
    // 2370 given, two are read but the map still holds 2369 with 1.
    EXPECT_EQ(status.measurement_ports, per_port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapturePorts,
    ::testing::Values(PortCase{"OnePortIsFound", {2369, 2369, 2369}, 0, 2369, 3},
                      PortCase{"TheDefaultIsTakenAmongSeveral", {2369, 2368, 2369}, 0, 2368, 1},
                      PortCase{"SeveralOthersAreRefused", {2370, 2369, 2370}, 0, -1, 0},
                      PortCase{"AGivenPortIsReadAmongSeveral", {2369, 2370, 2370}, 2370, 2370, 2},
                      PortCase{"AGivenPortWithoutPackets", {2369}, 2368, 2368, 0},
                      PortCase{"NoMeasurementPacketReadsTheDefault", {}, 0, 2368, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureReader, TheFoundPortIsNamedAndOtherPortsToo) {
    const auto m = PacketBytes(FramePacket(0, false, 1000));
    DatagramFields f;
    f.dst_port = 2369;
    const std::string alone = Write("alone.pcap", PcapFile(Link::Ethernet, {Ethernet(IPv4Datagram(m, f))}));
    const std::string both = Write(
        "both.pcap", PcapFile(Link::Ethernet, {Ethernet(IPv4Datagram(m, f)), Ethernet(IPv4Datagram(m))}));
    const std::string usual = Write("usual.pcap", PcapFile(Link::Ethernet, {Ethernet(IPv4Datagram(m))}));
    CaptureReadStatus status;
    const auto ignore = [](const VelkaFPGAData&, uint64_t) { return true; };
    ForEachCapturePacket(alone, ignore, status);
    EXPECT_EQ(DescribeCapturePort("alone.pcap", status),
              "ReadPointCloudsFromCapture: alone.pcap: measurement packets read from UDP port 2369");
    // The same status object serves all three reads, so a read has to reset it. Counts kept from
    // the previous capture would give two packets for 2369 here instead of one.
    ForEachCapturePacket(both, ignore, status);
    EXPECT_EQ(DescribeCapturePort("both.pcap", status),
              "ReadPointCloudsFromCapture: both.pcap: measurement packets read from UDP port 2368; more went "
              "to 2369 (1 packet), not read (the UDP port option)");
    CaptureOptions given;
    given.udp_port = 2368;
    ForEachCapturePacket(usual, ignore, status, given);
    // A port that was given, with no measurement packets sent elsewhere, leaves nothing to report,
    // so the text is empty.
    EXPECT_EQ(DescribeCapturePort("usual.pcap", status), "");
}

struct NothingCase {
    const char* name;
    std::vector<CapturedPacket> packets;
    const char* explanation;
};

void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.name; }

class CaptureWithoutMeasurements : public CaptureReader, public ::testing::WithParamInterface<NothingCase> {};

// A capture read on port 2368 in which no measurement packet went there says why.
TEST_P(CaptureWithoutMeasurements, ExplainsWhereItsTrafficWent) {
    const std::string path = Write("nothing.pcap", PcapFile(Link::Ethernet, GetParam().packets));
    CaptureOptions options;
    // The port is given on purpose. If the reader searched for it, it would find and read the
    // packets to 2369 in the first row, and there would be nothing to explain.
    options.udp_port = 2368;
    CaptureReadStatus status;
    ForEachCapturePacket(
        path, [](const VelkaFPGAData&, uint64_t) { return true; }, status, options);
    EXPECT_EQ(status.measurements, 0u);
    EXPECT_EQ(ExplainNoMeasurements(status), GetParam().explanation);
}

CapturedPacket ToPort(uint16_t port, const std::string& payload) {
    DatagramFields f;
    f.dst_port = port;
    return Ethernet(IPv4Datagram(payload, f));
}

// The rows go from the most specific explanation to the least: measurements sent to another port,
// other UDP traffic, packets without UDP, no packet. In the second row a datagram to 2368 is
// listed too, since its payload is no measurement.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureWithoutMeasurements,
    ::testing::Values(
        NothingCase{"MeasurementsToAnotherPort",
                    {ToPort(2369, PacketBytes(FramePacket(0, false, 1000))),
                     ToPort(2369, PacketBytes(FramePacket(0, false, 1000))), ToPort(53, "query")},
                    "no measurement packet went to UDP port 2368; the capture's measurement packets went to "
                    "2369 (2 packets): read it with --udp-port 2369"},
        NothingCase{"OtherUdpTraffic",
                    {ToPort(53, "query"), ToPort(2368, "not a measurement")},
                    "the capture holds no measurement packet of a scanner; its UDP datagrams went to 53 (1 "
                    "packet), 2368 (1 packet)"},
        NothingCase{"NoUdpAtAll",
                    {Ethernet(std::string(28, '\x01'), 0x0806)},
                    "the capture holds no UDP datagram (1 packet not IPv4, 0 packets IPv4 but not UDP)"},
        NothingCase{"NoPacket", {}, "the capture holds no packet"}),
    [](const auto& info) { return std::string(info.param.name); });

// Provider networks tag a frame twice (QinQ: 802.1ad outside, 802.1Q inside); the frames read as untagged.
TEST_F(CaptureReader, DoubleVlanTaggedFramesAreRead) {
    auto packets = Stream(Link::Ethernet);
    // Offset 12 lies behind the two MAC addresses, so both tags land before the original
    // EtherType: 0x88A8 with VLAN 7, then 0x8100 with VLAN 42. The explicit length 8 is needed
    // because the literal contains zero bytes, at which a plain C string would end.
    for (auto& p : packets) p.bytes.insert(12, std::string("\x88\xA8\x00\x07\x81\x00\x00\x2A", 8));
    CaptureReadStatus status;
    const auto clouds = Read(Write("qinq.pcap", PcapFile(Link::Ethernet, packets)), status);
    EXPECT_EQ(status.measurements, 6u);
    EXPECT_EQ(status.Skipped(), 0u);
    ExpectSameFrames(clouds, ReadAsSource(StreamPackets()));
}

TEST_F(CaptureReader, StreamingPassesTheFramesOfTheWholeRead) {
    const std::string path = Write("stream.pcap", PcapFile(Link::Ethernet, Stream(Link::Ethernet)));
    CaptureReadStatus status;
    const auto listed = Read(path, status);
    std::vector<PointCloud<PointXYZI>> streamed;
    std::vector<bool> complete;
    const std::size_t passed = StreamPointCloudsFromCapture<PointXYZI>(
        path, *params,
        [&](PointCloud<PointXYZI>& frame, bool is_complete) {
            streamed.push_back(frame);
            complete.push_back(is_complete);
            return true;
        },
        status);
    EXPECT_EQ(passed, listed.size());
    ExpectSameFrames(streamed, listed);
    // Streaming also passes the open frame at the end, marked as incomplete, whereas the callback
    // of the listing read is not called for it.
    EXPECT_EQ(complete, (std::vector<bool>{true, true, false}));
}

TEST_F(CaptureReader, CallbackReturningFalseStopsAtThatFrame) {
    const std::string path = Write("stream.pcap", PcapFile(Link::Ethernet, Stream(Link::Ethernet)));
    CaptureReadStatus status;
    int calls = 0;
    // The first call yields 1 > 1, which is false, so the read has to stop after the first
    // completed frame.
    const auto clouds = Read(path, status, [&](PointCloud<PointXYZI>&) { return ++calls > 1; });
    EXPECT_EQ(calls, 1);
    // The frame whose callback returned false stays in the list, and no open frame follows it.
    ASSERT_EQ(clouds.size(), 1u);
    EXPECT_EQ(clouds[0].size(), 3u * 143);
    // The third packet closes the first frame, and the read ends there; the three packets behind
    // it are not counted.
    EXPECT_EQ(status.measurements, 3u);
}

TEST_F(CaptureReader, RawDataPointsComeFromTheSamePackets) {
    const std::string path = Write("stream.pcap", PcapFile(Link::LinuxCooked2, Stream(Link::LinuxCooked2)));
    std::vector<PointCloud<PointRawData>> clouds;
    CaptureReadStatus status;
    ReadPointCloudsFromCapture<PointRawData>(path, *params, clouds, {}, status);
    ASSERT_EQ(clouds.size(), 3u);
    ASSERT_EQ(clouds[1].size(), 2u * 143);
    // The second frame starts with the fourth packet of the stream, whose distance is 1300.
    EXPECT_EQ(clouds[1][0].raw_data[3], 1300);
}

struct BadFileCase {
    const char* name;
    std::string file;
    std::string bytes;  ///< empty: no file is written
    std::string expected;
};

TEST_F(CaptureReader, RefusesWhatIsNotAReadableCapture) {
    const std::string unsupported_link =
        PcapFile(Link::Ieee80211, {{PacketBytes(FramePacket(0, false, 1000)), -1, kStart}});
    const std::vector<BadFileCase> cases = {
        {"empty name", "", "", "ReadPointCloudsFromCapture: the file name is empty"},
        {"another extension", "capture.cap", "x", "neither '.pcap' nor '.pcapng'"},
        {"missing file", "missing.pcap", "", "doesn't exist"},
        {"not a capture", "text.pcap", std::string(200, 'a'), "is not a readable capture"},
        {"a capture's header cut short", "short.pcapng", std::string("\x0A\x0D\x0D\x0A", 4),
         "is not a readable capture"},
        {"a link type without IPv4", "wifi.pcap", unsupported_link, "link type 105"},
    };
    for (const auto& c : cases) {
        // An empty name has to stay empty; joined with the directory it would test a path instead
        // of the missing name.
        const std::string path = c.file.empty() ? "" : dir / c.file;
        if (!c.bytes.empty()) WriteFile(path, c.bytes);
        CaptureReadStatus status;
        try {
            Read(path, status);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const IOIssue& e) {
            // The expected text is only a part of the message. An exception that is not an IOIssue
            // leaves the loop and fails the test, so the rows after it would not run.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST_F(CaptureReader, ReadsFromAnOpenStream) {
    const std::string bytes = PcapFile(Link::Ethernet, Stream(Link::Ethernet));
    // The stream reads straight from the string's memory, so bytes has to outlive it. Mode "rb"
    // does not write, which is what makes the const_cast acceptable.
    std::FILE* stream = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    ASSERT_NE(stream, nullptr);
    CaptureReadStatus status;
    std::vector<uint64_t> times;
    ForEachCapturePacket(
        stream, "memory",
        [&](const VelkaFPGAData&, uint64_t ns) {
            times.push_back(ns);
            return true;
        },
        status);
    ASSERT_EQ(times.size(), 6u);
    EXPECT_EQ(times[5], kStart + 5 * 312'345);
}

// The writer's capture reads back with the same packets and times, and its IPv4 headers carry a correct
// checksum.
TEST_F(CaptureReader, WrittenCaptureReadsBackWithThePacketsAndTimes) {
    const std::string path = dir / "written.pcap";
    const auto packets = StreamPackets();
    {
        CaptureWriter writer(path);
        for (std::size_t i = 0; i < packets.size(); ++i) writer.Write(packets[i], kStart + i * 1'000'000);
        // The file has to be closed before the reader below opens it, so that all records are in
        // it.
        writer.Close();
        EXPECT_EQ(writer.Packets(), packets.size());
    }
    CapturePacketReader reader(path);
    VelkaFPGAData packet;
    uint64_t ns = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_TRUE(reader.Next(packet, ns)) << i;
        EXPECT_EQ(PacketBytes(packet), PacketBytes(packets[i])) << i;
        EXPECT_EQ(ns, kStart + i * 1'000'000) << i;
    }
    EXPECT_FALSE(reader.Next(packet, ns));
    EXPECT_EQ(reader.Status().Skipped(), 0u);

    const std::string bytes = rangix::test::ReadFile(path);
    // Skips the 24-byte file header and the 16-byte header of the first packet record, so the
    // first frame begins at offset 40.
    const auto* frame = reinterpret_cast<const unsigned char*>(bytes.data()) + 24 + 16;
    EXPECT_EQ(bytes.substr(20, 4), std::string("\x01\0\0\0", 4));                     // link type Ethernet
    EXPECT_EQ(std::string(frame, frame + 14), std::string("\x02\x56\x4B\x00\x00\x64"  // to the host
                                                          "\x02\x56\x4B\x00\x00\xC8"  // from the scanner
                                                          "\x08\x00",                 // IPv4
                                                          14));
    const auto* ip = frame + 14;
    uint32_t sum = 0;
    // Adds the ten big-endian 16-bit words of the header. The loop below then folds the carries
    // back into the low 16 bits, for example 0x2FFFD to 0xFFFD + 2 = 0xFFFF.
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);  // a header with its checksum sums to all ones
}

TEST_F(CaptureReader, WriterSendsToTheChosenPort) {
    const std::string path = dir / "port.pcap";
    {
        CaptureWriter writer(path, 2399);
        writer.Write(StreamPackets()[0], kStart);
        writer.Close();
    }
    CaptureReadStatus status;
    ForEachCapturePacket(
        path, [](const VelkaFPGAData&, uint64_t) { return true; }, status);
    // No port was given to the read, so it found 2399 from the destination of the written packet.
    EXPECT_EQ(status.udp_port, 2399);
    EXPECT_EQ(status.measurements, 1u);
    EXPECT_THROW(CaptureWriter(dir / "zero.pcap", 0), std::invalid_argument);
}

TEST_F(CaptureReader, WriterReportsAFileItCannotCreate) {
    // The directory is never created, so the constructor itself must fail, before a packet is
    // written.
    EXPECT_THROW(CaptureWriter((dir / "missing") + "/x.pcap"), BadFile);
}

TEST(CaptureFileName, TakesPcapAndPcapngInAnyCase) {
    for (const char* name : {"a/b.pcap", "day.pcapng", "day.PCAP", "DAY.PCAPNG", "x.PcapNg"})
        EXPECT_TRUE(IsCaptureFile(name)) << name;
    // The extension must come last and belong to the file itself: "pcap" has none, and in
    // "a.pcap/b" it belongs to the directory.
    for (const char* name : {"day.vk", "pcap", "day.pcap.gz", "day.pcapn", "a.pcap/b"})
        EXPECT_FALSE(IsCaptureFile(name)) << name;
}

}  // namespace
}  // namespace tovan::lidar
