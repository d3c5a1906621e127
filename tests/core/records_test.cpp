/*
 * Pins down the plain data records and the exception types that callers of the library rely on.
 * The packet tests fill a record field by field, then look at it as raw bytes or pass it to the
 * marker test, so a change of layout or of the accepted markers shows up here. The remaining tests
 * cover zero defaults and the inheritance and message text of the exceptions. The tests share no
 * state and can run in any order.
 */
#include <cstring>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>

namespace tovan::lidar {
namespace {

// Looking at the object as unsigned char is allowed for any type and covers its whole size. The
// assertion stops at the first nonzero byte, so a broken default gives one message and not one for
// each byte.
TEST(Records, DefaultPacketIsZeroAndFailsBothMarkers) {
    const VelkaFPGAData packet;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&packet);
    for (std::size_t i = 0; i < sizeof packet; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_FALSE(IsVelkaFPGAPacket(&packet, sizeof packet));
}

// Starts from a packet that passes, then spoils one condition at a time: the length, the tail, the
// head.
TEST(Records, MarkerTestNeedsLengthHeadAndTail) {
    VelkaFPGAData packet;
    packet.packet_header = VELKA_FPGA_RAW_DATA_HEADER;
    packet.packet_end[0] = packet.packet_end[1] = 0x5555;
    EXPECT_TRUE(IsVelkaFPGAPacket(&packet, sizeof packet));
    EXPECT_FALSE(IsVelkaFPGAPacket(&packet, sizeof packet - 1));
    packet.packet_end[1] = 0x5554;
    EXPECT_FALSE(IsVelkaFPGAPacket(&packet, sizeof packet));
    // The tail is made valid again so that the next refusal can only come from the head.
    packet.packet_end[1] = 0x5555;
    packet.packet_header = VELKA_DSP_RAW_DATA_HEADER;
    EXPECT_FALSE(IsVelkaFPGAPacket(&packet, sizeof packet));
}

TEST(Records, PacketFieldsSitAtTheirWireOffsets) {
    VelkaFPGAData packet;
    packet.packet_info[0] = 0x0102;
    packet.angle_data[711] = 0x8000;
    packet.packet_end[2] = 0xBEEF;
    unsigned char bytes[sizeof packet];
    std::memcpy(bytes, &packet, sizeof packet);
    // The low byte comes first: 0x0102 is stored as 02 01. In the same way the high byte of
    // angle_data[711] lies at 32 + 1422 + 1 = 1455.
    EXPECT_EQ(bytes[4], 0x02);
    EXPECT_EQ(bytes[5], 0x01);
    EXPECT_EQ(bytes[32 + 711 * 2 + 1], 0x80);  // flag of group 142 at byte offset 1454
    EXPECT_EQ(bytes[1466], 0xEF);
}

TEST(Records, PointsDefaultToZero) {
    const PointXYZI p;
    EXPECT_EQ(p, Eigen::Vector4f::Zero());
    const PointRawData r;
    EXPECT_EQ(r.section_num, 0);
    EXPECT_EQ(r.pulse_width, 0);
    EXPECT_EQ(r.echo_number, 0);
    EXPECT_EQ(r.raw_data, Eigen::Vector4i::Zero());
    const PointXYZI q(1, 2, 3, 0.5f);
    EXPECT_EQ(q[3], 0.5f);
    const PointXYZI sum = q + q;
    EXPECT_EQ(sum.x(), 2.0f);
}

TEST(Records, ValueInitialisedParameterSetIsZero) {
    auto p = std::make_shared<VelkaDeviceParameter>();
    EXPECT_EQ(p->lidar_param.type, FPGA);
    EXPECT_EQ(p->check_param.k, 0.0f);
    EXPECT_EQ(p->param_table_left.RrNr[14400], Eigen::Vector3f::Zero());
    EXPECT_EQ(p->param_table_right.Nb[4095], Eigen::Vector3f::Zero());
    EXPECT_EQ(static_cast<int>(DSP), 1);
    EXPECT_EQ(static_cast<int>(ONE_WAY), 1);
}

TEST(Errors, MessageSurvivesCatchingAsAnyBase) {
    const std::string text = "ReadPointCloudsFromSource: the source file is incomplete";
    try {
        throw BadFile(text);
    } catch (const IOIssue& e) {
        EXPECT_EQ(e.what(), text);
    }
    try {
        throw Timeout("late");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "late");
    }
    const InvalidOperation copy = InvalidOperation("not initialised");
    // The copy constructor is exercised here; the line before builds its object in place. The
    // temporary lives until the end of the full expression, so the pointer from what() is still
    // valid during the comparison.
    EXPECT_STREQ(InvalidOperation(copy).what(), "not initialised");
    static_assert(std::is_base_of_v<DeviceIssue, InvalidParameter>);
    static_assert(std::is_base_of_v<NetworkIssue, RecvFailure>);
}

}  // namespace
}  // namespace tovan::lidar
