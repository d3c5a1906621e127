// The command sets of every setting, the galvanometer table packet and the view-interval validation.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/protocol/detail/Framing.h>
#include <rangix/protocol/packetgen.h>

#include "support/LogCapture.h"

namespace tovan::lidar {
namespace {

using Bytes = std::vector<uint8_t>;
using Write = std::pair<uint16_t, uint32_t>;  // register offset, packed value
using rangix::test::ExpectSingleError;
using rangix::test::LogCapture;

/// The write packet of `writes`, byte for byte.
Bytes WritePacket(const std::vector<Write>& writes) {
    // A packet is 8 leading bytes, 10 bytes per write and 4 closing bytes, so one write makes 22.
    // Offset and value go in low byte first: offset 0x2C becomes 2C 00 and value 0x000100F0
    // becomes F0 00 01 00.
    Bytes b{0x11, 0x00, 0xA5, 0xA5, 0xDD, 0xCC, 0xBB, 0xAA};
    for (const auto& [addr, value] : writes) {
        b.insert(b.end(),
                 {0xA3, 0xA3, 0xB2, 0xB2, static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8),
                  static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
    }
    b.insert(b.end(), {0xA8, 0xA7, 0xA6, 0xA5});
    return b;
}

// One setting and the packets it must produce. build is a callable, so the packets are made inside
// the running test, where a failed expectation in a helper such as ValidatedViewSet is charged to
// that case.
struct SetCase {
    const char* name;
    std::function<DataPackets()> build;
    std::vector<std::vector<Write>> packets;  ///< the writes of each packet, in sending order
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class CommandSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(CommandSet, PacketsInOrderByteForByte) {
    const auto& c = GetParam();
    const DataPackets packets = c.build();
    // Fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(packets.size(), c.packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Order matters as much as content: for a temperature of 25 the value 2500 = 0x09C4 is
        // expected first with bit 16 set and then without it, while the view field sets that bit
        // in its second packet.
        EXPECT_EQ(packets[i], WritePacket(c.packets[i])) << "packet " << i;
    }
}

IntervalSetParameter ValidatedViewSet() {
    IntervalSetParameter set;
    set.steps = {50, 50, 50, 50};
    set.parameters = {-1000, -500, 0, 500, 1000};
    // IsValid also fills in what the packets need: speed becomes 10 x 200 steps x 12 = 24000 =
    // 0x5DC0, seen in the write to 0x2C. The codes go out as 12-bit two's complement, so -1000
    // becomes 0xC18 and -500 becomes 0xE0C.
    EXPECT_TRUE(set.IsValid(10, 1000, 100000, 5));
    return set;
}

// Packs to 0x080A0501: pulse width 8 in the top byte, then level 10, factor 5 and a low byte of 1.
LaserParameter Laser() {
    LaserParameter laser;
    laser.level = 10;
    laser.factor = 5;
    laser.pulse_width = 8;
    return laser;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Sets, CommandSet, ::testing::Values(
    SetCase{"ViewField", [] { return GetViewFieldPackets(ValidatedViewSet()); },
            {{{0x7C, 0x32323232}, {0x80, 0x0E0C0C18}, {0x84, 0x01F40000}, {0x88, 0x000003E8}, {0x2C, 0x00015DC0}},
             {{0x88, 0x000103E8}}}},
    SetCase{"Laser", [] { return GetLaserPackets(Laser()); }, {{{0x34, 0x080A0501}}}},
    SetCase{"ScanModeOneWay", [] { return GetScanModePackets(ONE_WAY); }, {{{0x48, 0x07D00401}}}},
    SetCase{"ScanModeTwoWay", [] { return GetScanModePackets(TWO_WAY); }, {{{0x48, 0x07D00001}}}},
    SetCase{"ScanModeUnknownIsTwoWay", [] { return GetScanModePackets(static_cast<ScanMode>(7)); },
            {{{0x48, 0x07D00001}}}},
    SetCase{"RawDataTypeDsp", [] { return GetRawDataTypePackets(DSP); }, {{{0x54, 1}}}},
    SetCase{"RawDataTypeLowFourBits", [] { return GetRawDataTypePackets(static_cast<RawDataType>(17)); },
            {{{0x54, 1}}}},
    SetCase{"EchoNumber", [] { return GetEchoNumberPackets(3000, 2); },
            {{{0x20, 120}, {0x28, 0}}, {{0x28, 1}}}},
    SetCase{"EchoNumberNegativeDistanceTruncatesTowardZero", [] { return GetEchoNumberPackets(-3010, 3); },
            {{{0x20, static_cast<uint32_t>(-120)}, {0x28, 0}}, {{0x28, 1}}}},
    SetCase{"Version", [] { return GetVersionPackets(0x01020304); }, {{{0x00, 0x01020304}}}},
    SetCase{"DcAndThreshold", [] { return GetDcAndThresholdPackets(0x12, 0x34, 0x56); }, {{{0x08, 0x00563412}}}},
    SetCase{"TimeWindow", [] { return GetTimeWinPackets(100, 2000); }, {{{0x68, 0x07D00064}}}},
    SetCase{"Temperature", [] { return GetTempraturePackets(25); }, {{{0x38, 0x000109C4}}, {{0x38, 0x000009C4}}}},
    SetCase{"Dac", [] { return GetDACPackets(0x1234); }, {{{0x24, 0x00011234}}, {{0x24, 0x00001234}}}},
    SetCase{"StopKeepsLaserFields", [] {
                // Stopping has to repeat the laser fields, since they share one register with the
                // low byte that turns from 1 to 0: 0x080A0501 becomes 0x080A0500.
                LidarParameter param;
                param.laser = Laser();
                return GetStopDevicePackets(param);
            },
            {{{0x2C, 0}, {0x34, 0x080A0500}}}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(GalvanometerPackets, TableThenMotorSpeed) {
    // The third word of the table packet is the number of values plus one, here 3, and the values
    // follow low byte first.
    const DataPackets packets = GetGalvanometerPackets({0x0102, 0x0304}, 10);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0],
              (Bytes{0xE5, 0xE5, 0xE5, 0xE5, 0x03, 0x00, 0x02, 0x01, 0x04, 0x03, 0xA7, 0xA7, 0xA7, 0xA7}));
    // 10 frames x 2 values x 12, with the run bit.
    EXPECT_EQ(packets[1], WritePacket({{0x2C, 0x000100F0}}));
}

TEST(GalvanometerPackets, HoldsAtMost509Values) {
    std::vector<uint16_t> values(509, 0xBEEF);
    const Bytes full = GenerateGalvanometerPacket(values);
    // 4 leading bytes, 2 for the count, 2 x 509 for the values and 4 closing bytes make 1028.
    ASSERT_EQ(full.size(), 1028u);
    EXPECT_EQ(full[4], 0xFE);  // 510 words from the count to the end word
    EXPECT_EQ(full[5], 0x01);
    EXPECT_EQ(Bytes(full.end() - 6, full.end()), (Bytes{0xEF, 0xBE, 0xA7, 0xA7, 0xA7, 0xA7}));

    values.push_back(0);
    // Created after the full-size packet is built, so the single expected error can come only from
    // the call with 510 values.
    LogCapture log;
    const DataPackets packets = GetGalvanometerPackets(values, 1);
    ASSERT_EQ(packets.size(), 2u);
    // An oversized table leaves an empty packet in its place, and the motor speed packet is still
    // built. The failure shows in the empty entry, not in the length of the list.
    EXPECT_TRUE(packets[0].empty());
    EXPECT_FALSE(packets[1].empty());
    ExpectSingleError(log, "Error building galvano packet : oversized");
}

TEST(GalvanometerPackets, EmptyTableFails) {
    LogCapture log;
    EXPECT_TRUE(GenerateGalvanometerPacket({}).empty());
    ExpectSingleError(log, "Error building galvano packet : no data");
}

// One call of IsValid and the state it leaves behind. A set refused before the speed is computed
// keeps speed 0, while one refused for being too fast keeps the computed speed.
struct IntervalCase {
    const char* name;
    int32_t frame;
    std::array<int32_t, 4> steps;
    std::array<int32_t, 5> codes;
    int32_t max_step;
    int32_t max_speed;
    int32_t min_single_angle;
    bool valid;
    int32_t speed;                       ///< speed afterwards
    std::array<int32_t, 5> codes_after;  ///< codes afterwards (checked for valid sets)
    int32_t zero_position;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

class IntervalValidation : public ::testing::TestWithParam<IntervalCase> {};

// Centring subtracts the midpoint of the first and last code: 100 to 500 has its midpoint at 300,
// so the codes become -200 to 200 and zero_position 300. A set already centred on 0 is left as it
// is.
TEST_P(IntervalValidation, ChecksLimitsAndCentresCodes) {
    const auto& c = GetParam();
    IntervalSetParameter set;
    set.steps = c.steps;
    set.parameters = c.codes;
    // Has to come before the other checks, as this call changes the set.
    EXPECT_EQ(set.IsValid(c.frame, c.max_step, c.max_speed, c.min_single_angle), c.valid);
    EXPECT_EQ(set.speed, c.speed);
    // For a refused set the codes and the zero position are left unchecked, so nothing here
    // promises their values.
    if (c.valid) {
        EXPECT_EQ(set.parameters, c.codes_after);
        EXPECT_EQ(set.zero_position, c.zero_position);
    }
}

// 200 steps in total, which at 10 frames gives a speed of 10 x 200 x 12 = 24000. The limits 199
// and 23999 in the cases below sit one under these totals.
constexpr std::array<int32_t, 4> k50{50, 50, 50, 50};
constexpr std::array<int32_t, 4> k10{10, 10, 10, 10};
// Gaps of 500 codes over 50 steps are 10 codes per step, so a minimum of 10 passes and 11 fails.
constexpr std::array<int32_t, 5> kCentred{-1000, -500, 0, 500, 1000};
// Serves as both frame and speed limit in the overflow case. The reported speed is held at this
// value, which equals the limit, yet the set must be refused, so the decision has to rest on the
// unclipped product.
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, IntervalValidation, ::testing::Values(
    IntervalCase{"CentredSetKeepsCodes", 10, k50, kCentred, 1000, 100000, 5, true, 24000, kCentred, 0},
    IntervalCase{"FullRangeIsUnshifted", 10, k10, {-2046, -1000, 0, 1000, 2046}, 1000, 100000, 5, true, 4800,
                 {-2046, -1000, 0, 1000, 2046}, 0},
    IntervalCase{"PositiveSetShiftsDown", 10, k10, {100, 200, 300, 400, 500}, 1000, 100000, 5, true, 4800,
                 {-200, -100, 0, 100, 200}, 300},
    IntervalCase{"NegativeSetShiftsUp", 10, k10, {-500, -400, -300, -200, -100}, 1000, 100000, 5, true, 4800,
                 {-200, -100, 0, 100, 200}, -300},
    IntervalCase{"EndingAtZeroIsShifted", 10, k10, {-400, -300, -200, -100, 0}, 1000, 100000, 5, true, 4800,
                 {-200, -100, 0, 100, 200}, -200},
    IntervalCase{"GapPerStepAtMinimum", 10, k50, kCentred, 1000, 100000, 10, true, 24000, kCentred, 0},
    IntervalCase{"GapPerStepOneBelowMinimum", 10, k50, kCentred, 1000, 100000, 11, false, 0, {}, 0},
    IntervalCase{"FrameZero", 0, k50, kCentred, 1000, 100000, 5, false, 0, {}, 0},
    IntervalCase{"FirstCodeBelowRange", 10, k50, {-2047, -500, 0, 500, 1000}, 1000, 100000, 5, false, 0, {}, 0},
    IntervalCase{"LastCodeAboveRange", 10, k50, {-1000, -500, 0, 500, 2047}, 1000, 100000, 5, false, 0, {}, 0},
    IntervalCase{"EqualCodes", 10, k50, {-1000, -500, -500, 500, 1000}, 1000, 100000, 5, false, 0, {}, 0},
    IntervalCase{"StepZeroFailsWithoutDividing", 10, {50, 0, 50, 50}, kCentred, 1000, 100000, 5, false, 0, {}, 0},
    IntervalCase{"TooManySteps", 10, k50, kCentred, 199, 100000, 5, false, 0, {}, 0},
    IntervalCase{"TooFastKeepsComputedSpeed", 10, k50, kCentred, 1000, 23999, 5, false, 24000, {}, 0},
    // frame x steps x 12 beyond 32 bits must not wrap into an acceptable speed.
    IntervalCase{"SpeedOverflowIsTooFast", kIntMax, {1, 1, 1, 1}, kCentred, 1000, kIntMax, 5, false, kIntMax,
                 {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace tovan::lidar
