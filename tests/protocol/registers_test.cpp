// Register packing, write packets, read requests and read replies.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/protocol/detail/Framing.h>
#include <rangix/protocol/packetgen.h>

#include "support/LogCapture.h"

namespace tovan::lidar {
namespace {

using Bytes = std::vector<uint8_t>;
using rangix::test::ExpectSingleError;
using rangix::test::LogCapture;

// Field values whose bits show where each field lands: all ones shows the masks, the pattern shows the
// positions and which parameter feeds which field.
const RegisterData kAllOnes{{-1, -1, -1, -1, -1}};
// The second value does not fit int32_t, so without the cast the braces would reject it as a
// narrowing conversion. The low bytes 78, F0, 3C, 78 and DF tell the parameters apart in a packed
// value, except the first and the fourth. In TDC_GPX_REG1, for example, 0x2D3CF078 is the low byte
// of the first, then the low byte of the second, then the low half of the third.
const RegisterData kPattern{
    {0x12345678, static_cast<int32_t>(0x9ABCDEF0), 0x0F1E2D3C, 0x4B5A6978, 0x13579BDF}};

// One row drives three tests: the packing, the write packet and the read request. The two packed
// values are written out by hand rather than computed, so a wrong shift or mask cannot cancel
// itself out in the expectation.
struct RegisterCase {
    const char* name;
    VelkaRegisterAddress reg;
    uint16_t offset;    ///< byte offset of the register
    uint32_t all_ones;  ///< packed value of kAllOnes
    uint32_t pattern;   ///< packed value of kPattern
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class RegisterMap : public ::testing::TestWithParam<RegisterCase> {};

// Builds the expected packet for a single write independently of the generator: 8 header bytes,
// one record of 10 bytes (flag, address, value) and 4 end bytes, 22 in all. Address and value go
// out low byte first, so 0x0034 becomes 34 00 and 0x07050301 becomes 01 03 05 07.
Bytes WritePacketOf(uint16_t addr, uint32_t value) {
    return {0x11,
            0x00,
            0xA5,
            0xA5,
            0xDD,
            0xCC,
            0xBB,
            0xAA,  // header words
            0xA3,
            0xA3,
            0xB2,
            0xB2,  // write flag
            static_cast<uint8_t>(addr),
            static_cast<uint8_t>(addr >> 8),
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24),
            0xA8,
            0xA7,
            0xA6,
            0xA5};  // end word
}

TEST_P(RegisterMap, PacksEachFieldIntoItsBits) {
    const auto& c = GetParam();
    // The enumerator's number is itself the byte offset sent on the wire, so renumbering the enum
    // would change the packets.
    EXPECT_EQ(static_cast<uint16_t>(c.reg), c.offset);
    // With every input bit set, the result is the union of all field masks: a zero bit here is one
    // that no parameter can reach, such as the upper 24 bits of TDC_GPX_REG2 (0x000000FF).
    const auto ones = GenerateRegisterCommand(c.reg, kAllOnes);
    EXPECT_EQ(ones.reg_addr, c.reg);
    EXPECT_EQ(ones.reg_data, c.all_ones) << std::hex << ones.reg_data;
    // All ones cannot reveal swapped parameters or a wrong shift inside a full mask; the pattern
    // does. For LASER_CTL the top three bytes DF, 78 and 3C come from the fifth, fourth and third
    // parameters, and the low two bits stay 0 because the first two parameters are even.
    const auto pattern = GenerateRegisterCommand(c.reg, kPattern);
    EXPECT_EQ(pattern.reg_data, c.pattern) << std::hex << pattern.reg_data;
}

TEST_P(RegisterMap, SingleWritePacketCarriesAddressAndValue) {
    const auto& c = GetParam();
    const DataPackets packets = GetRegisterPackets(c.reg, kPattern);
    ASSERT_EQ(packets.size(), 1u);
    // The expected value is the hand-written one from the table, so this checks the packing and
    // the framing together. An address outside the map still yields one packet, carrying the value
    // 0.
    EXPECT_EQ(packets[0], WritePacketOf(c.offset, c.pattern));
}

TEST_P(RegisterMap, ReadRequestCarriesAddress) {
    const auto& c = GetParam();
    const DataPackets packets = GetReadRegisterPackets(c.reg);
    ASSERT_EQ(packets.size(), 1u);
    // A request has no value field and is 10 bytes long. The high address byte can be a constant 0
    // because the largest offset in the table is 192, below 256; a row with a larger offset would
    // need it derived from the offset.
    const Bytes expected{0xE2, 0xE2, 0xE2, 0xE2, static_cast<uint8_t>(c.offset),
                         0x00, 0xA9, 0xA8, 0xA3, 0xA2};
    EXPECT_EQ(packets[0], expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(AllRegisters, RegisterMap, ::testing::Values(
    RegisterCase{"LOGIC_VERSION_NUM", LOGIC_VERSION_NUM, 0x00, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"TDC_GPX_REG0", TDC_GPX_REG0, 0x04, 0xFFFFFFFF, 0xDEF45678},  // P0 unmasked
    RegisterCase{"TDC_GPX_REG1", TDC_GPX_REG1, 0x08, 0xFFFFFFFF, 0x2D3CF078},
    RegisterCase{"TDC_GPX_REG2", TDC_GPX_REG2, 0x0C, 0x000000FF, 0x00000078},
    RegisterCase{"TDC_GPX_REG3", TDC_GPX_REG3, 0x10, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"TDC_GPX_REG4", TDC_GPX_REG4, 0x14, 0xFFFFFFFF, 0xDEF45678},
    RegisterCase{"TDC_GPX_REG5", TDC_GPX_REG5, 0x18, 0xFFFFFFFF, 0xBEFEF678},
    RegisterCase{"TDC_GPX_REG6", TDC_GPX_REG6, 0x1C, 0xFFFFFFFF, 0xF0345678},
    RegisterCase{"TDC_GPX_REG7", TDC_GPX_REG7, 0x20, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"TDC_GPX_REG11", TDC_GPX_REG11, 0x24, 0x0001FFFF, 0x00005678},
    RegisterCase{"TDC_GPX_REG12", TDC_GPX_REG12, 0x28, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"ROTARY_MOTOR_CTL", ROTARY_MOTOR_CTL, 0x2C, 0x0001FFFF, 0x00005678},
    RegisterCase{"LASER_TRIGGER_FREQ", LASER_TRIGGER_FREQ, 0x30, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"LASER_CTL", LASER_CTL, 0x34, 0xFFFFFF03, 0xDF783C00},
    RegisterCase{"GALVANO1_CTL", GALVANO1_CTL, 0x38, 0x000FFFFF, 0x00085678},
    RegisterCase{"GALVANO2_CTL", GALVANO2_CTL, 0x3C, 0xFFFFFFFF, 0xDEF05678},
    RegisterCase{"GALVANO_DAC_CTL1", GALVANO_DAC_CTL1, 0x40, 0x1FFF0000, 0x02340000},  // P0 masked in place
    RegisterCase{"GALVANO_DAC_CTL2", GALVANO_DAC_CTL2, 0x44, 0xFFFFFFFF, 0xDEF05678},
    RegisterCase{"GALVANO_DAC_CTL3", GALVANO_DAC_CTL3, 0x48, 0xFFFFFF01, 0x2D3CF000},
    RegisterCase{"GALVANO_DAC_SET0", GALVANO_DAC_SET0, 0x4C, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"GALVANO_DAC_SET1", GALVANO_DAC_SET1, 0x50, 0x00010FFF, 0x00000678},
    RegisterCase{"ETHERNET_CONFIG_REG_0", ETHERNET_CONFIG_REG_0, 0x54, 0x0000000F, 0x00000008},
    RegisterCase{"GALVANO2_DAC_INTVL", GALVANO2_DAC_INTVL, 0x58, 0x0000FFFF, 0x00005678},
    RegisterCase{"GALVANO3_CTL", GALVANO3_CTL, 0x5C, 0x00020000, 0x00000000},  // bit 0 of P1 only
    RegisterCase{"TDC_TIME_RANGE", TDC_TIME_RANGE, 0x60, 0x0000FFFF, 0x00005678},
    RegisterCase{"STATUS_REG", STATUS_REG, 0x64, 0x0001FFFF, 0x00005678},
    RegisterCase{"TDC_GPX_TIME_RANGE", TDC_GPX_TIME_RANGE, 0x68, 0xFFFFFFFF, 0xDEF05678},
    RegisterCase{"GALVANO1_ANGLE_INTVL_1", GALVANO1_ANGLE_INTVL_1, 0x6C, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"GALVANO1_ANGLE_INTVL_2", GALVANO1_ANGLE_INTVL_2, 0x70, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"GALVANO1_ANGLE_INTVL_3", GALVANO1_ANGLE_INTVL_3, 0x74, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"GALVANO1_ANGLE_INTVL_4", GALVANO1_ANGLE_INTVL_4, 0x78, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"GALVANO2_ANGLE_INTVL_1", GALVANO2_ANGLE_INTVL_1, 0x7C, 0xFFFFFFFF, 0x783CF078},
    RegisterCase{"GALVANO2_ANGLE_INTVL_2", GALVANO2_ANGLE_INTVL_2, 0x80, 0x0FFF0FFF, 0x0EF00678},
    RegisterCase{"GALVANO2_ANGLE_INTVL_3", GALVANO2_ANGLE_INTVL_3, 0x84, 0x0FFF0FFF, 0x0EF00678},
    RegisterCase{"GALVANO2_ANGLE_INTVL_4", GALVANO2_ANGLE_INTVL_4, 0x88, 0x00FF0FFF, 0x00F00678},  // 8-bit P1
    RegisterCase{"GALVANO_ANGLE_SELECT", GALVANO_ANGLE_SELECT, 0x8C, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_24_090", REG_RW_24_090, 0x90, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_25_094", REG_RW_25_094, 0x94, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_26_098", REG_RW_26_098, 0x98, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_27_09C", REG_RW_27_09C, 0x9C, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_28_0A0", REG_RW_28_0A0, 0xA0, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_29_0A4", REG_RW_29_0A4, 0xA4, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_2A_0A8", REG_RW_2A_0A8, 0xA8, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_2B_0AC", REG_RW_2B_0AC, 0xAC, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_2C_0B0", REG_RW_2C_0B0, 0xB0, 0xFFFFFFFF, 0x12345678},
    RegisterCase{"REG_RW_2D_0B4", REG_RW_2D_0B4, 0xB4, 0xFFFFFFFF, 0xBCDEF078},
    RegisterCase{"REG_RW_2E_0B8", REG_RW_2E_0B8, 0xB8, 0x00010FFF, 0x00000678},
    RegisterCase{"REG_RW_2F_0BC", REG_RW_2F_0BC, 0xBC, 0x03FFFF00, 0x02F07800},  // P0 in bits 8-15
    // Addresses outside the map keep their address and write 0.
    RegisterCase{"unaligned 2", static_cast<VelkaRegisterAddress>(2), 2, 0, 0},
    RegisterCase{"unaligned 190", static_cast<VelkaRegisterAddress>(190), 190, 0, 0},
    RegisterCase{"past the end 192", static_cast<VelkaRegisterAddress>(192), 192, 0, 0}),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest allows no spaces in a case name. Register names are valid as they stand, so
        // only rows such as "unaligned 2" change, here to "unaligned_2".
        for (char& ch : name) if (ch == ' ') ch = '_';
        return name;
    });
// clang-format on

TEST(RegisterPacking, SingleFieldExamples) {
    // Each field is cut to 12 bits: 0x1234 keeps 0x234, which moves up 16 bits, and -1 keeps
    // 0xFFF.
    EXPECT_EQ(GenerateRegisterCommand(GALVANO2_ANGLE_INTVL_2, {{-1, 0x1234}}).reg_data, 0x02340FFFu);
    // The first parameter is not masked, so its upper half is ORed with the second one shifted by
    // 16: 0x1234 | 0x0001 gives 0x1235.
    EXPECT_EQ(GenerateRegisterCommand(TDC_GPX_REG0, {{0x12345678, 1}}).reg_data, 0x12355678u);
    // The first parameter is ignored, and of 3 only bit 0 is kept and moved to bit 17. Keeping
    // both bits would give 0x00060000.
    EXPECT_EQ(GenerateRegisterCommand(GALVANO3_CTL, {{0xFFFF, 3}}).reg_data, 0x00020000u);
}

TEST(WritePacket, LaserExampleByteForByte) {
    // The first two parameters share the lowest byte as bits 0 and 1, so 1 and 0 give 0x01. The
    // other three take a byte each, making 0x07050301, sent as 01 03 05 07.
    const DataPackets packets = GetRegisterPackets(LASER_CTL, {{1, 0, 3, 5, 7}});
    ASSERT_EQ(packets.size(), 1u);
    const Bytes expected{0x11, 0x00, 0xA5, 0xA5, 0xDD, 0xCC, 0xBB, 0xAA, 0xA3, 0xA3, 0xB2,
                         0xB2, 0x34, 0x00, 0x01, 0x03, 0x05, 0x07, 0xA8, 0xA7, 0xA6, 0xA5};
    EXPECT_EQ(packets[0], expected);
}

// Records must be neither sorted nor merged by address: STATUS_REG is written twice with different
// values, and the last write only wins at the receiver if both arrive in the order given.
TEST(WritePacket, KeepsOrderOfWritesAlsoForRepeatedAddress) {
    const VelkaCommandPacket cmds{
        {STATUS_REG, 0x11111111}, {LASER_CTL, 0x22222222}, {STATUS_REG, 0x33333333}};
    const Bytes packet = GenerateVEROPacket(cmds);
    // 8 header bytes, three records of 10 and 4 end bytes. It is asserted first because the slices
    // below would run past a shorter packet.
    ASSERT_EQ(packet.size(), 42u);
    const uint8_t expected_records[3][10] = {
        {0xA3, 0xA3, 0xB2, 0xB2, 0x64, 0x00, 0x11, 0x11, 0x11, 0x11},
        {0xA3, 0xA3, 0xB2, 0xB2, 0x34, 0x00, 0x22, 0x22, 0x22, 0x22},
        {0xA3, 0xA3, 0xB2, 0xB2, 0x64, 0x00, 0x33, 0x33, 0x33, 0x33},
    };
    for (int i = 0; i < 3; ++i) {
        // Record i starts after the header at 8 + 10 * i, so the second one covers bytes 18 to 27.
        EXPECT_EQ(Bytes(packet.begin() + 8 + 10 * i, packet.begin() + 18 + 10 * i),
                  Bytes(std::begin(expected_records[i]), std::end(expected_records[i])))
            << "write " << i;
    }
    EXPECT_EQ(Bytes(packet.end() - 4, packet.end()), (Bytes{0xA8, 0xA7, 0xA6, 0xA5}));
}

// Failure is reported by an empty packet plus one logged error, not by an exception, so callers
// have to test for emptiness before sending.
TEST(WritePacket, EmptyCommandListFails) {
    LogCapture log;
    EXPECT_TRUE(GenerateVEROPacket({}).empty());
    ExpectSingleError(log, "Error building VERO packet : VelkaCommandPacket is empty");
}

TEST(WritePacket, HoldsAtMost146Writes) {
    // 146 records fill 8 + 1460 + 4 = 1472 bytes, the largest packet accepted; one more would need
    // 1482.
    VelkaCommandPacket cmds(146, VelkaRegisterCommand(REG_RW_2F_0BC, 0xA1B2C3D4));
    const Bytes full = GenerateVEROPacket(cmds);
    ASSERT_EQ(full.size(), 1472u);
    // The last 14 bytes are the final record and the end word, which shows that the last write was
    // not dropped at the limit.
    EXPECT_EQ(Bytes(full.end() - 14, full.end()),
              (Bytes{0xA3, 0xA3, 0xB2, 0xB2, 0xBC, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0xA8, 0xA7, 0xA6, 0xA5}));

    cmds.emplace_back(REG_RW_2F_0BC, 0);
    // The capture starts after the full packet was built, so it covers the oversized call alone.
    // That call must give no packet at all, not one cut to 146 writes.
    LogCapture log;
    EXPECT_TRUE(GenerateVEROPacket(cmds).empty());
    ExpectSingleError(log, "Error building VERO packet : oversized");
}

TEST(ReadRequest, StatusRegisterExample) {
    const DataPackets packets = GetReadRegisterPackets(STATUS_REG);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (Bytes{0xE2, 0xE2, 0xE2, 0xE2, 0x64, 0x00, 0xA9, 0xA8, 0xA3, 0xA2}));
}

// A valid reply to a read of STATUS_REG carrying 0x12345678.
const Bytes kReply{0xE3, 0xE3, 0xE3, 0xE3, 0x64, 0x00, 0x78, 0x56, 0x34, 0x12, 0xA9, 0xA8, 0xA3, 0xA2};

TEST(ReadReply, ExampleReadsItsValue) {
    uint32_t value = 0;
    ASSERT_TRUE(ParseReadRegisterReply(kReply.data(), kReply.size(), value));
    EXPECT_EQ(value, 0x12345678u);
}

// Success means that the framing was right, not that the reply belongs to a certain register: the
// parser takes no address to compare with, and address 0xEEFF is accepted like 0x0064.
TEST(ReadReply, AddressBytesAreNotExamined) {
    Bytes reply = kReply;
    reply[4] = 0xFF;
    reply[5] = 0xEE;
    uint32_t value = 0;
    ASSERT_TRUE(ParseReadRegisterReply(reply.data(), reply.size(), value));
    EXPECT_EQ(value, 0x12345678u);
}

// The reason doubles as the test's name without any replacement, so it may hold only letters,
// digits and underscores and must be unique.
struct BadReply {
    const char* why;
    Bytes bytes;
};

void PrintTo(const BadReply& c, std::ostream* os) { *os << c.why; }

class ReadReplyRejects : public ::testing::TestWithParam<BadReply> {};

TEST_P(ReadReplyRejects, LeavesValueUntouched) {
    const Bytes& bytes = GetParam().bytes;
    // A marker value that no case carries: if the parser stored anything before finding the fault,
    // the second check would see it change.
    uint32_t value = 0xDEADBEEF;
    EXPECT_FALSE(ParseReadRegisterReply(bytes.data(), bytes.size(), value));
    EXPECT_EQ(value, 0xDEADBEEFu);
}

// The index must be below 14 and is not checked. Index 3 is the last byte of the first word and 13
// the last of the end word, so a parser that compared only the start of either word would fail.
Bytes WithByte(std::size_t index, uint8_t v) {
    Bytes b = kReply;
    b[index] = v;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, ReadReplyRejects,
    ::testing::Values(
        BadReply{"echo_of_the_request", {0xE2, 0xE2, 0xE2, 0xE2, 0x64, 0x00, 0xA9, 0xA8, 0xA3, 0xA2}},
        BadReply{"empty", {}}, BadReply{"one_byte_short", Bytes(kReply.begin(), kReply.end() - 1)},
        BadReply{"one_byte_long",
                 [] {
                     // The first 14 bytes stay a valid reply, so only an exact length check
                     // refuses this; trailing bytes are not ignored.
                     Bytes b = kReply;
                     b.push_back(0);
                     return b;
                 }()},
        BadReply{"wrong_first_word", WithByte(3, 0xE2)}, BadReply{"wrong_end_word", WithByte(13, 0xA3)}),
    [](const auto& info) { return std::string(info.param.why); });

// The length is the valid 14, so the refusal must come from the pointer and not from the length
// check.
TEST(ReadReply, NullBufferIsRejected) {
    uint32_t value = 7;
    EXPECT_FALSE(ParseReadRegisterReply(nullptr, 14, value));
    EXPECT_EQ(value, 7u);
}

}  // namespace
}  // namespace tovan::lidar
