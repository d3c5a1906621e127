// Auxiliary geometry: single measurements, theoretical and measured box counts, galvanometer tables.
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/processing/Calibration.h>
#include <rangix/processing/Decoding.h>
#include <rangix/processing/Geometry.h>

#include "support/Calibration.h"
#include "support/Packets.h"

namespace tovan::lidar::processing {
namespace {

using rangix::test::GroupFields;
using rangix::test::MakePacket;
using rangix::test::SetGroup;

// Turns degrees into the radians that the box functions take, so kPi / 180 is a box edge at one
// degree.
constexpr float kPi = 3.14159265358979f;
// Offset between the packet's elevation field and the code: the field holds 5000 minus the code.
// Code 1000 goes in as 4000, and 4096, which is out of range, as 904.
constexpr uint16_t kElevationBase = 5000;

// ---------------------------------------------------------------------------------------------------------
// CalculatePointCloud

class SingleMeasurement : public ::testing::Test {
  protected:
    void SetUp() override {
        m_param = rangix::test::RealisticCalibration();
        // Without the decoder's pulse-width term both computations must agree to the bit.
        m_param->distance_left.pulsewidth_coeff = 0.0f;
        m_param->distance_right.pulsewidth_coeff = 0.0f;
        // Runs after the coefficients are zeroed, so whatever it derives from them sees the zeros.
        // A fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(InitDeviceParams(m_param.get()));
    }

    std::shared_ptr<VelkaDeviceParameter> m_param;
};

// Takes the decoder's output as the reference: the azimuth, elevation and distance codes that a
// decoded point carries in raw_data go back through CalculatePointCloud, and the coordinates and
// the facet in raw_data[0] must come out the same. Groups that yield no point are not compared.
TEST_F(SingleMeasurement, MatchesDecodedPointsBitForBit) {
    for (uint16_t channel : {0, 1}) {
        VelkaFPGAData packet = MakePacket(channel, {});
        // The sweep keeps the codes in range: azimuth ends at 14207, below 14401, elevation at
        // 1000 + 142 x 17 = 3414, below 4096, and distance at 446142, below 2^20.
        for (int g = 0; g < 143; ++g) {
            GroupFields group;
            group.azimuth = static_cast<uint16_t>(g * 100 + 7);  // across all five facets
            group.raw_elevation = static_cast<uint16_t>(kElevationBase - (1000 + g * 17));
            group.distance = static_cast<uint32_t>(20000 + g * 3001);  // 20-bit codes, every correction slot
            group.pulse_width = 300;
            SetGroup(packet, g, group);
        }
        PointCloud<PointRawData> decoded;
        uint32_t idx = 0;
        ProcessFPGARawDataEvaluation(*m_param, packet, idx, decoded);
        // Guards the loop below, which would pass without comparing anything if nothing were
        // decoded.
        ASSERT_GT(decoded.size(), 50u) << "channel " << channel;
        for (const auto& p : decoded) {
            uint32_t mirror_idx = 0;
            // The fourth component starts at 0.5 and must survive the call, as the result goes
            // into x, y and z.
            Eigen::Vector4f point(0.0f, 0.0f, 0.0f, 0.5f);
            CalculatePointCloud(*m_param, channel == 0, mirror_idx, p.raw_data[1], p.raw_data[2],
                                p.raw_data[3], point);
            // Plain equality, no tolerance: a difference in the last digit between the two paths
            // already fails.
            EXPECT_EQ(point.x(), p.x()) << "azimuth code " << p.raw_data[1];
            EXPECT_EQ(point.y(), p.y());
            EXPECT_EQ(point.z(), p.z());
            EXPECT_EQ(point[3], 0.5f);
            EXPECT_EQ(static_cast<int>(mirror_idx), p.raw_data[0]);
        }
    }
}

// One azimuth code is 0.025 degrees, and five facets share the circle at 72 degrees apiece, so 150
// / 72 = 2.08 falls in facet 2. The identity calibration stands in for m_param here and needs its
// own InitDeviceParams call.
TEST_F(SingleMeasurement, ReportsFacetOfAzimuth) {
    auto identity = rangix::test::IdentityCalibration();
    ASSERT_TRUE(InitDeviceParams(identity.get()));
    uint32_t mirror_idx = 0;
    Eigen::Vector4f point = Eigen::Vector4f::Zero();
    CalculatePointCloud(*identity, true, mirror_idx, 6000, 2500, 1000, point);  // 150 degrees
    EXPECT_EQ(mirror_idx, 2u);
}

TEST_F(SingleMeasurement, OutsideAzimuthWindowLandsAtOrigin) {
    // 1.5 + 1260 x 0.025 = 33 degrees, beyond the left window's 31.
    uint32_t mirror_idx = 0;
    Eigen::Vector4f point(1.0f, 2.0f, 3.0f, 4.0f);
    CalculatePointCloud(*m_param, true, mirror_idx, 1260, 2500, 50000, point);
    // A valid code outside the window clears x, y and z, unlike an out-of-range code, which leaves
    // the point as it was.
    EXPECT_EQ(point, Eigen::Vector4f(0.0f, 0.0f, 0.0f, 4.0f));
    EXPECT_EQ(mirror_idx, 0u);
}

// Codes for one call, with a single one out of range so that a failing case points at one check.
// The fields are signed so that -1 can be passed as such.
struct BadCodes {
    const char* name;
    int32_t azimuth;
    int32_t elevation;
    int32_t distance;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages in place of the struct's raw bytes.
void PrintTo(const BadCodes& c, std::ostream* os) { *os << c.name; }

// Combines the fixture with the parameter interface, so the cases reuse SetUp and m_param.
class SingleMeasurementIgnores : public SingleMeasurement, public ::testing::WithParamInterface<BadCodes> {};

TEST_P(SingleMeasurementIgnores, LeavesPointAndFacetUnchanged) {
    const auto& c = GetParam();
    // Nonzero start values tell "not touched" from "written as zero": a point at the origin would
    // mean that the codes were taken as valid but outside the window.
    uint32_t mirror_idx = 3;
    Eigen::Vector4f point(1.0f, 2.0f, 3.0f, 4.0f);
    CalculatePointCloud(*m_param, true, mirror_idx, c.azimuth, c.elevation, c.distance, point);
    EXPECT_EQ(point, Eigen::Vector4f(1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_EQ(mirror_idx, 3u);
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, SingleMeasurementIgnores,
                         ::testing::Values(BadCodes{"AzimuthAbove14400", 14401, 2500, 1000},
                                           BadCodes{"ElevationAbove4095", 1000, 4096, 1000},
                                           BadCodes{"NegativeAzimuth", -1, 2500, 1000},
                                           BadCodes{"NegativeElevation", 1000, -1, 1000},
                                           BadCodes{"NegativeDistance", 1000, 2500, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// CalculateTheoreticalPointsInBox

class TheoreticalCount : public ::testing::Test {
  protected:
    void SetUp() override {
        m_param = std::make_shared<VelkaDeviceParameter>();
        auto& view = m_param->lidar_param.view;
        for (int i = 0; i < 5; ++i) view.perspectives[i] = static_cast<float>(i);
        view.steps[0] = 2;  // lines at 0 and 0.5 degrees, companions at 1.26 and 1.76
        m_param->lidar_param.laser.factor = 5;
    }

    // The start value 12345 shows that the function overwrites n, where the UsingData variant adds
    // to it. EXPECT_TRUE is used because a fatal assertion cannot stand in a function that returns
    // a value.
    uint32_t Count(float up, float down, float left, float right) const {
        uint32_t n = 12345;
        EXPECT_TRUE(CalculateTheoreticalPointsInBox(*m_param, up, down, left, right, n));
        return n;
    }

    std::shared_ptr<VelkaDeviceParameter> m_param;
};

// The line at exactly 0 degrees lies on the lower edge and is one of the two expected, so that
// edge belongs to the box.
TEST_F(TheoreticalCount, LinesInBoxTimesPointsPerLine) {
    // Two lines below 1 degree, three points across 0.01 rad at a spacing of about 0.0036 rad.
    EXPECT_EQ(Count(kPi / 180.0f, 0.0f, 0.01f, 0.0f), 6u);
    // Up to 2 degrees all four lines count.
    EXPECT_EQ(Count(2.0f * kPi / 180.0f, 0.0f, 0.01f, 0.0f), 12u);
}

// Left and right are swapped here: a width of -0.01 must count like 0.01, two lines of three
// points.
TEST_F(TheoreticalCount, BoxWidthIsTakenAsMagnitude) {
    EXPECT_EQ(Count(kPi / 180.0f, 0.0f, 0.0f, 0.01f), 6u);
}

// A factor of 0 is not an error: the call still returns true, which Count checks, and reports no
// points.
TEST_F(TheoreticalCount, LaserFactorZeroCountsNothing) {
    m_param->lidar_param.laser.factor = 0;
    EXPECT_EQ(Count(kPi / 180.0f, 0.0f, 0.01f, 0.0f), 0u);
}

// C++ leaves the conversion of NaN or 1e30 to a 32-bit integer undefined, so both need a fixed
// answer: 0 for NaN, the largest count for the oversized width.
TEST_F(TheoreticalCount, DegenerateBoxWidthGivesDefinedCount) {
    EXPECT_EQ(Count(kPi / 180.0f, 0.0f, NAN, 0.0f), 0u);
    EXPECT_EQ(Count(kPi / 180.0f, 0.0f, 1e30f, 0.0f), UINT32_MAX);
}

/// The count line by line, straight from its definition: for every interval, every step j gives the angle
/// perspectives[i] + j x difference and its companion 1.26 degrees above.
uint64_t LinesInBoxOneByOne(const ViewParameter& view, float up, float down) {
    uint64_t count = 0;
    auto in_box = [&](float degrees) {
        // The edges are inclusive, so a line exactly on one counts. A NaN angle or edge makes the
        // comparison false and the line is left out.
        const float radians = static_cast<float>(static_cast<double>(degrees) * 3.141592653589793 / 180.0);
        return down <= radians && radians <= up;
    };
    for (int i = 0; i < 4; ++i) {
        // Skipping an interval without steps also avoids the division by 0 below.
        if (view.steps[i] == 0) continue;
        // This can leave the finite range: from -3e38 to 3e38 the difference is 6e38, which
        // overflows to infinity. Step 0 then gives 0 x infinity = NaN and is not counted, and the
        // function under test has to agree.
        const float difference =
            (view.perspectives[i + 1] - view.perspectives[i]) / static_cast<float>(view.steps[i]);
        for (uint32_t j = 0; j < view.steps[i]; ++j) {
            const float angle = view.perspectives[i] + static_cast<float>(j) * difference;
            count += in_box(angle) + in_box(angle + 1.26f);
        }
    }
    return count;
}

// The count no longer walks the lines; it must still give what walking them gives, to the line, over
// rising, falling, flat and degenerate intervals and boxes that cut them anywhere.
TEST_F(TheoreticalCount, EqualsTheLineByLineCount) {
    const float inf = INFINITY;
    // In the flat set the lines all sit at 3 and 4.26 degrees, so a box takes a whole interval's
    // steps or none of them at each angle.
    const std::vector<std::array<float, 5>> perspectives = {
        {-20.0f, -10.0f, 0.0f, 10.0f, 20.0f}, {20.0f, 10.0f, 0.0f, -10.0f, -20.0f},
        {3.0f, 3.0f, 3.0f, 3.0f, 3.0f},       {-1e-6f, 1e-6f, 0.5f, -0.5f, 7.25f},
        {0.0f, inf, -inf, 5.0f, NAN},         {-3e38f, 3e38f, -inf, inf, 1.0f},
        {inf, 1e38f, -1e38f, -inf, 0.0f}};
    const std::vector<std::array<uint32_t, 4>> steps = {{1, 2, 3, 4}, {997, 1000, 0, 4093}, {0, 0, 0, 65536}};
    // Pairs hold down, then up, the reverse of the argument order. {0.1, -0.1} is upside down and
    // must hold nothing, as must a box with a NaN edge.
    std::vector<std::pair<float, float>> boxes = {{-1.0f, 1.0f}, {0.0f, 0.0f}, {-inf, inf}, {0.1f, -0.1f},
                                                  {NAN, 1.0f},   {-1.0f, NAN}, {inf, inf},  {-inf, -inf}};
    // Adds overlapping boxes 0.05 rad high, about 2.9 degrees, moved by 0.0137 rad so that their
    // edges cut the intervals at many different places.
    for (float down = -0.4f; down < 0.4f; down += 0.0137f) boxes.emplace_back(down, down + 0.05f);

    for (const auto& p : perspectives) {
        for (const auto& st : steps) {
            auto& view = m_param->lidar_param.view;
            for (int i = 0; i < 5; ++i) view.perspectives[i] = p[i];
            for (int i = 0; i < 4; ++i) view.steps[i] = st[i];
            for (const auto& [down, up] : boxes) {
                // The largest possible count here is 2 x 65536 = 131072, so the 32-bit result is
                // not clipped and can be compared with the 64-bit reference.
                const uint64_t lines = LinesInBoxOneByOne(view, up, down);
                // A box 0 wide holds one point per line.
                uint32_t n = 0;
                ASSERT_TRUE(CalculateTheoreticalPointsInBox(*m_param, up, down, 0.0f, 0.0f, n));
                ASSERT_EQ(n, lines) << p[0] << " " << p[1] << " " << p[2] << " " << p[3] << " " << p[4]
                                    << ", steps " << st[0] << " " << st[1] << " " << st[2] << " " << st[3]
                                    << ", box " << down << " to " << up;
            }
        }
    }
}

// 2^32 - 1 steps in one interval: twice as many lines (with their companions) as 32 bits can count.
// Before, this walked every line (some 15 s) and the line count wrapped to 2^32 - 2.
TEST_F(TheoreticalCount, CountsTheLargestIntervalsWithoutWalkingThem) {
    auto& view = m_param->lidar_param.view;
    view.perspectives[1] = 4.0f;
    view.steps[0] = UINT32_MAX;
    EXPECT_EQ(Count(1.0f, -1.0f, 0.0f, 0.0f), UINT32_MAX) << "8589934590 lines, held within range";
    // Lines from 0 to 1 degree fill a quarter of the interval from 0 to 4; their companions start at
    // 1.26 degrees.
    const uint32_t below_one_degree = Count(kPi / 180.0f, -1.0f, 0.0f, 0.0f);
    // The lines are 4 / 2^32 = 9.3e-10 degrees apart, but neighbouring floats just below 1 are
    // 6e-8 apart. Some 64 lines therefore share one float value, and rounding at the edge moves
    // the count in blocks, hence the tolerance.
    EXPECT_NEAR(below_one_degree, UINT32_MAX / 4.0, 2000.0);
}

// ---------------------------------------------------------------------------------------------------------
// CalculateTheoreticalPointsInBoxUsingData

TEST(MeasuredCount, CountsValidDirectionsInBoxAndAccumulates) {
    auto param = rangix::test::IdentityCalibration();
    ASSERT_TRUE(InitDeviceParams(param.get()));
    GroupFields group;
    group.azimuth = 400;
    group.raw_elevation = kElevationBase - 2600;
    group.distance = 1000;
    // Gives the packet's 143 groups the same direction. Groups 5 and 6 are then replaced by ones
    // with an out-of-range code, which leaves the 141 expected below.
    VelkaFPGAData packet = MakePacket(0, group);
    GroupFields bad_azimuth = group;
    bad_azimuth.azimuth = 14401;
    SetGroup(packet, 5, bad_azimuth);
    GroupFields bad_elevation = group;
    bad_elevation.raw_elevation = kElevationBase - 4096;
    SetGroup(packet, 6, bad_elevation);

    // The group's direction, from the single-measurement path.
    uint32_t mirror_idx = 0;
    Eigen::Vector4f p = Eigen::Vector4f::Zero();
    CalculatePointCloud(*param, true, mirror_idx, group.azimuth, 2600, 1000, p);
    // A direction outside the azimuth window would land at the origin, where atan2 gives angles of
    // 0 and the boxes below would be centred on nothing.
    ASSERT_GT(p.head<3>().norm(), 0.0f);
    const float vertical = std::atan2(p.z(), std::hypot(p.x(), p.y()));
    // Measured against the x-z plane, hence hypot(x, z). It is not the plain heading atan2(y, x),
    // which differs as soon as z is not 0.
    const float horizontal = std::atan2(p.y(), std::hypot(p.x(), p.z()));
    const float margin = 0.01f;

    // Must start at 0, as the function adds to it: a second call with the same packet gives 282.
    uint32_t n = 0;
    EXPECT_TRUE(CalculateTheoreticalPointsInBoxUsingData(*param, packet, vertical + margin, vertical - margin,
                                                         horizontal + margin, horizontal - margin, n));
    EXPECT_EQ(n, 141u);
    EXPECT_TRUE(CalculateTheoreticalPointsInBoxUsingData(*param, packet, vertical + margin, vertical - margin,
                                                         horizontal + margin, horizontal - margin, n));
    EXPECT_EQ(n, 282u);

    // The next two boxes miss the direction by one margin along a single axis, so the vertical and
    // the horizontal check are tested apart.
    uint32_t above = 0;
    CalculateTheoreticalPointsInBoxUsingData(*param, packet, vertical + 2 * margin, vertical + margin,
                                             horizontal + margin, horizontal - margin, above);
    EXPECT_EQ(above, 0u);
    uint32_t beside = 0;
    CalculateTheoreticalPointsInBoxUsingData(*param, packet, vertical + margin, vertical - margin,
                                             horizontal - margin, horizontal - 2 * margin, beside);
    EXPECT_EQ(beside, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// GetGalvanometerParameter

class GalvanometerTable : public ::testing::Test {
  protected:
    void SetUp() override {
        m_param = std::make_shared<VelkaDeviceParameter>();
        m_param->lidar_param.view.frame = 10;
        m_param->limit_param.max_speed = 100000;
        // 99 marks the steps as untouched, so a test can see whether a rejected table changed
        // them.
        for (auto& s : m_param->lidar_param.view.steps) s = 99;
    }

    std::vector<uint32_t> Steps() const {
        const auto& s = m_param->lidar_param.view.steps;
        return {s[0], s[1], s[2], s[3]};
    }

    std::shared_ptr<VelkaDeviceParameter> m_param;
};

TEST_F(GalvanometerTable, KeepsCodesWithinDacRangeSorted) {
    std::vector<uint16_t> out{7, 7, 7};
    // The expected codes fit (3500 - value) x 4096 / 2000: 3500 gives 0, 2000 gives 3072 and 1500
    // gives 4096. 1499 and 3501 would fall outside 0 to 4096 and are dropped. The order is
    // ascending by code, and the old 7s are gone.
    ASSERT_TRUE(GetGalvanometerParameter({1500, 1499, 2000, 3500, 3501}, out, m_param.get()));
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 3072, 4096}));
    EXPECT_EQ(Steps(), (std::vector<uint32_t>{0, 0, 0, 3}));
}

TEST_F(GalvanometerTable, SpreadsStepsOverFourIntervals) {
    std::vector<uint16_t> out;
    ASSERT_TRUE(GetGalvanometerParameter({1500, 1600, 1700, 1800, 2000}, out, m_param.get()));
    // Five values over four intervals: 5 / 4 = 1 for each, and the remainder goes to the last one.
    EXPECT_EQ(Steps(), (std::vector<uint32_t>{1, 1, 1, 2}));
}

TEST_F(GalvanometerTable, SpeedLimitIsInclusive) {
    const std::vector<uint16_t> five{1500, 1600, 1700, 1800, 2000};  // 12 x 10 x 5 = 600
    std::vector<uint16_t> out;
    m_param->limit_param.max_speed = 599;
    EXPECT_FALSE(GetGalvanometerParameter(five, out, m_param.get()));
    // On a speed failure the output already holds the converted codes while the steps keep their
    // old values, so the return value has to be checked before the output is used.
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(Steps(), (std::vector<uint32_t>{99, 99, 99, 99}));
    m_param->limit_param.max_speed = 600;
    EXPECT_TRUE(GetGalvanometerParameter(five, out, m_param.get()));
}

TEST_F(GalvanometerTable, SpeedBeyond32BitsIsTooFast) {
    m_param->lidar_param.view.frame = 0x80000000u;  // 12 x frame x 1 wraps to 0 in 32 bits
    m_param->limit_param.max_speed = 100;
    std::vector<uint16_t> out;
    // A product wrapped to 0 would pass the limit of 100, so the speed has to be compared in more
    // than 32 bits.
    EXPECT_FALSE(GetGalvanometerParameter({2000}, out, m_param.get()));
    EXPECT_EQ(Steps(), (std::vector<uint32_t>{99, 99, 99, 99}));
}

// With one vector as both arguments, the input has to be read before the output is cleared, or the
// table would come out empty.
TEST_F(GalvanometerTable, InputMayAlsoBeTheOutput) {
    std::vector<uint16_t> table{2000, 1500};
    ASSERT_TRUE(GetGalvanometerParameter(table, table, m_param.get()));
    EXPECT_EQ(table, (std::vector<uint16_t>{3072, 4096}));
}

}  // namespace
}  // namespace tovan::lidar::processing
