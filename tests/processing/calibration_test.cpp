#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/processing/Calibration.h>
#include <rangix/processing/Decoding.h>
#include <rangix/processing/detail/Geometry.h>

#include "support/Calibration.h"
#include "support/Packets.h"

namespace tovan::lidar::processing {
namespace {

struct NormalizeCase {
    float in;
    float out;
    uint32_t facet;
};

TEST(NormalizeAzimuth, ReducesToFacetRelativeAngle) {
    const NormalizeCase cases[] = {
        {36.0f, 36.0f, 0},             // the upper edge still belongs to facet 0
        {36.01f, 36.01f - 72.0f, 1},   // just past it: facet 1
        {396.0f, 36.0f, 0},            // five subtractions, then the facet wraps from 5 to 0
        {-50.0f, -50.0f, 0},           // negative angles are left alone
        {180.0f, 180.0f - 144.0f, 2},  // two facets on
    };
    for (const auto& c : cases) {
        float azimuth = c.in;
        uint32_t facet = 0;
        NormalizeAzimuth(azimuth, facet);
        EXPECT_EQ(azimuth, c.out) << c.in;
        EXPECT_EQ(facet, c.facet) << c.in;
    }
}

TEST(NormalizeAzimuth, CorruptOffsetsDoNotHang) {
    for (float azimuth : {1e30f, INFINITY}) {
        uint32_t facet = 0;
        NormalizeAzimuth(azimuth, facet);
        EXPECT_LE(facet, 4u);
    }
}

TEST(CalculateRrNr, FacetFourUsesArrayPositionZero) {
    float alpha[5] = {10.0f, 20.0f, 0.0f, 0.0f, 0.0f};
    float theta[5] = {1.0f, 2.0f, 0.0f, 0.0f, 0.0f};
    const Eigen::Matrix3f identity = Eigen::Matrix3f::Identity();
    const Eigen::Vector3f on_four = CalculateRrNr(5.0f, radian_coeff, 4, alpha, theta, identity);
    const Eigen::Vector3f on_zero = CalculateRrNr(5.0f, radian_coeff, 0, alpha, theta, identity);
    // Facet 4 reads position 0 (alpha 10, theta 1), facet 0 reads position 1 (alpha 20, theta 2).
    const float ar4 = (36.0f - 5.0f - 10.0f) * radian_coeff;
    const float ar0 = (36.0f - 5.0f - 20.0f) * radian_coeff;
    EXPECT_NEAR(on_four.x(), std::cos(ar4) * std::cos(1.0f * radian_coeff), 1e-6);
    EXPECT_NEAR(on_zero.x(), std::cos(ar0) * std::cos(2.0f * radian_coeff), 1e-6);
    EXPECT_NEAR(on_four.z(), std::sin(1.0f * radian_coeff), 1e-7);
    EXPECT_NEAR(on_zero.z(), std::sin(2.0f * radian_coeff), 1e-7);
}

TEST(CalculateMatrix, ZeroAnglesGiveIdentity) {
    Eigen::Matrix3f m;
    CalculateMatrix(0.0f, 0.0f, 0.0f, m);
    EXPECT_EQ(m, Eigen::Matrix3f::Identity());
    // Yaw only: the transpose of Rz.
    CalculateMatrix(0.0f, 0.0f, 90.0f, m);
    EXPECT_NEAR(m(0, 1), 1.0f, 1e-6);
    EXPECT_NEAR(m(1, 0), -1.0f, 1e-6);
}

TEST(InitDeviceParams, RejectsNull) { EXPECT_FALSE(InitDeviceParams(nullptr)); }

// ---------------------------------------------------------------------------------------------------------
// The geometry against values worked out independently of the code under test: plain rotation matrices
// in double precision, and closed forms derived by hand for the untilted scanner.

using Matrix3d = Eigen::Matrix3d;
using Vector3d = Eigen::Vector3d;

double Radians(double degrees) { return degrees * 3.141592653589793 / 180.0; }

Matrix3d Rx(double degrees) {
    const double c = std::cos(Radians(degrees)), s = std::sin(Radians(degrees));
    return (Matrix3d() << 1, 0, 0, 0, c, -s, 0, s, c).finished();
}
Matrix3d Ry(double degrees) {
    const double c = std::cos(Radians(degrees)), s = std::sin(Radians(degrees));
    return (Matrix3d() << c, 0, s, 0, 1, 0, -s, 0, c).finished();
}
Matrix3d Rz(double degrees) {
    const double c = std::cos(Radians(degrees)), s = std::sin(Radians(degrees));
    return (Matrix3d() << c, -s, 0, s, c, 0, 0, 0, 1).finished();
}

/// A mounting: roll about x, then pitch about y, then yaw about z; the calibration stores its transpose.
Matrix3d Mounting(double roll, double pitch, double yaw) {
    return (Rz(yaw) * Ry(pitch) * Rx(roll)).transpose();
}

/// (cos a cos t, cos a sin t, sin a): the direction at elevation a and azimuth t.
Vector3d Direction(double elevation, double azimuth) {
    const double a = Radians(elevation), t = Radians(azimuth);
    return Vector3d(std::cos(a) * std::cos(t), std::cos(a) * std::sin(t), std::sin(a));
}

Vector3d Mirror(const Vector3d& v, const Vector3d& normal) { return v - 2.0 * v.dot(normal) * normal; }

void ExpectNear(const Eigen::Vector3f& actual, const Vector3d& expected, double tolerance) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
}

TEST(CalculateMatrix, IsTheTransposeOfYawPitchRollRotations) {
    const double triples[][3] = {{10, 20, 30},      {-45, 5, 170}, {0.3, -0.2, 0.1}, {90, 45, -90},
                                 {-120, -60, 33.3}, {7, 89, -1},   {179, -179, 0.5}};
    for (const auto& t : triples) {
        Eigen::Matrix3f m;
        CalculateMatrix(static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2]), m);
        const Matrix3d expected = Mounting(t[0], t[1], t[2]);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(m(r, c), expected(r, c), 2e-6)
                    << t[0] << " " << t[1] << " " << t[2] << " (" << r << ", " << c << ")";
    }
}

// Every mirror tilted about all three axes: the beam of each elevation index is the laser direction
// mirrored in the mounted galvanometer mirror, whose unmounted normal lies at the index's elevation and
// at the axis angle (the calibration's theta less 135 degrees); the facet normal is the mounted rotating
// mirror's normal at 36 degrees less the azimuth and the facet's own alpha, tilted by its theta.
TEST(InitDeviceParams, TablesMatchPlainMirrorGeometry) {
    auto p = rangix::test::RealisticCalibration();
    auto& c = p->check_param;
    c.roll_left = 2.5f, c.pitch_left = -1.75f, c.yaw_left = 3.25f;
    c.roll_right = -4.0f, c.pitch_right = 0.5f, c.yaw_right = -2.0f;
    c.rotator_roll = 1.5f, c.rotator_pitch = -0.75f, c.rotator_yaw = 0.25f;
    ASSERT_TRUE(InitDeviceParams(p.get()));

    for (int e : {0, 1000, 2500, 3333, 4095}) {
        SCOPED_TRACE(e);
        const double left = c.left_elevation + (e - 2500) * 0.01 * c.k;
        const Vector3d left_normal = Mounting(c.roll_left, c.pitch_left, c.yaw_left) *
                                     Direction(left, c.galvano_mirror_left_theta - 135.0);
        ExpectNear(p->param_table_left.Nb[e], Mirror(Direction(c.alpha_left, c.theta_left), left_normal),
                   2e-6);
        const double right = c.right_elevation + (e - 2500) * 0.01 * c.k;
        const Vector3d right_normal = Mounting(c.roll_right, c.pitch_right, c.yaw_right) *
                                      Direction(right, c.galvano_mirror_right_theta - 135.0);
        ExpectNear(p->param_table_right.Nb[e], Mirror(Direction(c.alpha_right, c.theta_right), right_normal),
                   2e-6);
    }

    const Matrix3d rotator = Mounting(c.rotator_roll, c.rotator_pitch, c.rotator_yaw);
    // Azimuth offset 1.5 degrees: code 0 lies on facet 0 (alpha/theta at position 1); code 4000 at 101.5
    // degrees on facet 1 (position 2), 29.5 degrees past its middle; code 10000 at 251.5 degrees on facet
    // 3 (position 4); code 14400 a full turn on, back on facet 0.
    const struct {
        int code;
        double facet_relative;
        int position;
    } facets[] = {{0, 1.5, 1}, {1380, 36.0, 1}, {4000, 29.5, 2}, {10000, 35.5, 4}, {14400, 1.5, 1}};
    for (const auto& f : facets) {
        SCOPED_TRACE(f.code);
        const double angle = 36.0 - f.facet_relative - c.rotator_mirror_alpha[f.position];
        const Vector3d normal = rotator * Direction(c.rotator_mirror_theta[f.position], angle);
        ExpectNear(p->param_table_left.RrNr[f.code], normal, 2e-6);
    }
}

// All angles 0: the laser runs along +x onto a galvanometer mirror whose normal lies at -135 degrees in the
// horizontal plane, tilted up by the elevation e. Mirroring (1, 0, 0) in (cos e cos a, cos e sin a, sin e)
// with cos a = sin a = -1/sqrt(2) gives (sin^2 e, -cos^2 e, sin(2e) / sqrt(2)).
TEST(InitDeviceParams, UntiltedBeamsFollowTheClosedForm) {
    auto p = rangix::test::IdentityCalibration();
    ASSERT_TRUE(InitDeviceParams(p.get()));
    EXPECT_EQ(p->zero_range_left.min, -36.0f);
    EXPECT_EQ(p->zero_range_left.max, 36.0f);
    const struct {
        int index;
        Vector3d beam;
    } cases[] = {{2500, {0.0, -1.0, 0.0}},  // index 2500 is elevation 0: the beam leaves along -y
                 {3500, {0.030153689607045803, -0.9698463103929541, 0.24184476264797522}},  // 10 degrees
                 {1000, {0.06698729810778066, -0.9330127018922194, -0.3535533905932737}},   // -15 degrees
                 {0, {0.17860619515673035, -0.8213938048432696, -0.5416752204197018}}};     // -25 degrees
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        ExpectNear(p->param_table_left.Nb[c.index], c.beam, 1e-6);
        ExpectNear(p->param_table_right.Nb[c.index], c.beam, 1e-6);
    }
}

// The untilted scanner with k = 1, a = 1, b = 2500: drive value v sets the elevation v / 100 degrees, so
// the travel of +-2030 reaches +-20.3 degrees. The facet normal at azimuth 0 (36 degrees, horizontal)
// leaves the vertical component alone, so the outgoing vertical angle is asin(sin(2e) / sqrt(2)):
// asin(sin(40.6 degrees) / sqrt(2)) = 27.397875 degrees.
TEST(InitDeviceParams, UntiltedReachableRangeFollowsTheClosedForm) {
    auto p = rangix::test::IdentityCalibration();
    ASSERT_TRUE(InitDeviceParams(p.get()));
    EXPECT_NEAR(p->zero_range_view.max, 27.397875, 1e-4);
    EXPECT_NEAR(p->zero_range_view.min, -27.397875, 1e-4);
}

// The same scanner searched backwards: the first elevation on the 0.01 degree grid from -30 whose
// outgoing angle asin(sin(2e) / sqrt(2)) lies within 0.01 degrees of the wanted one, as drive value 100 e.
TEST(GetLeftSource, UntiltedDriveValuesFollowTheClosedForm) {
    auto p = rangix::test::IdentityCalibration();
    ASSERT_TRUE(InitDeviceParams(p.get()));
    const struct {
        float angle;
        int32_t drive;  ///< 100 x the elevation found
    } cases[] = {{10.0f, 711}, {-5.0f, -354}, {20.0f, 1446}, {-17.5f, -1259}, {25.0f, 1835}, {0.0f, 0}};
    for (const auto& c : cases) {
        int32_t drive = 99999;
        ASSERT_TRUE(GetLeftSource(c.angle, drive, true, p.get())) << c.angle;
        EXPECT_EQ(drive, c.drive) << c.angle;
    }
    int32_t drive = 99999;
    // The grid ends at 29.99 degrees, whose outgoing angle is asin(sin(59.98 degrees) / sqrt(2)) = 37.75.
    EXPECT_FALSE(GetLeftSource(38.0f, drive, true, p.get()));
    EXPECT_EQ(drive, 99999);
    EXPECT_TRUE(GetLeftSource(37.7f, drive, true, p.get()));
}

TEST(InitDeviceParams, BothChannelsShareTheRotatingMirror) {
    auto p = rangix::test::RealisticCalibration();
    ASSERT_TRUE(InitDeviceParams(p.get()));
    for (int a = 0; a <= 14400; ++a)
        ASSERT_EQ(p->param_table_left.RrNr[a], p->param_table_right.RrNr[a]) << a;
    EXPECT_NE(p->param_table_left.Nb[100], p->param_table_right.Nb[100]);
    for (int e = 0; e < 4096; e += 512) EXPECT_NEAR(p->param_table_left.Nb[e].norm(), 1.0f, 1e-5);
    EXPECT_LT(p->zero_range_view.min, p->zero_range_view.max);
}

// The ends of the reachable vertical range are the angles of drive values -2030 and +2030; GetLeftSource
// inverts that transform, so it maps them back to those drive values (up to the 0.01 degree search step).
TEST(GetLeftSource, InvertsTheReachableRange) {
    auto p = rangix::test::RealisticCalibration();
    ASSERT_TRUE(InitDeviceParams(p.get()));
    int32_t top = 0;
    int32_t bottom = 0;
    ASSERT_TRUE(GetLeftSource(p->zero_range_view.max, top, true, p.get()));
    ASSERT_TRUE(GetLeftSource(p->zero_range_view.min, bottom, false, p.get()));
    EXPECT_NEAR(top, 2030, 3);
    EXPECT_NEAR(bottom, -2030, 3);
}

TEST(GetLeftSource, RefusesUnreachableAnglesAndSingularCalibrations) {
    auto p = rangix::test::RealisticCalibration();
    ASSERT_TRUE(InitDeviceParams(p.get()));
    int32_t source = 1234;
    EXPECT_FALSE(GetLeftSource(85.0f, source, true, p.get()));
    EXPECT_EQ(source, 1234);
    p->check_param.k = 0.0f;
    EXPECT_FALSE(GetLeftSource(5.0f, source, true, p.get()));
    p->check_param.k = 1.0f;
    p->check_param.a_left = 0.0f;
    EXPECT_FALSE(GetLeftSource(5.0f, source, true, p.get()));
    EXPECT_EQ(source, 1234);
    EXPECT_FALSE(GetLeftSource(5.0f, source, true, nullptr));
}

// A group with pulse width 100 (the clamp's floor) on a given channel, whose decoded x isolates the
// correction entry: identity geometry aims code 2520 / index 2500 along +x.
float DecodedX(const VelkaDeviceParameter& p, uint32_t distance) {
    rangix::test::GroupFields g;
    g.azimuth = 2520;
    g.raw_elevation = 2500;
    g.distance = distance;
    g.pulse_width = 100;
    const auto packet = rangix::test::MakePacket(0, g);
    PointCloud<PointXYZI> cloud;
    uint32_t idx = 0;
    ProcessFPGARawDataEvaluation(p, packet, idx, cloud);
    return cloud.empty() ? NAN : cloud.front().x();
}

TEST(InitDeviceParams, CorrectionTablesFollowTheLatestCallForTheirSet) {
    auto p = rangix::test::IdentityCalibration();
    p->distance_left = {5.0f, 0.0f, 0.0f};
    ASSERT_TRUE(InitDeviceParams(p.get()));
    const float with_correction = DecodedX(*p, 16);  // entry 16: 5 sin(pi/2) = 5
    p->distance_left = {0.0f, 0.0f, 0.0f};
    ASSERT_TRUE(InitDeviceParams(p.get()));
    const float without = DecodedX(*p, 16);
    EXPECT_NEAR(with_correction - without, 5.0f, 1e-3);
}

// Two parameter sets with different calibrations decode side by side, each with its own corrections;
// re-initialising one does not disturb the other.
TEST(InitDeviceParams, ParameterSetsKeepTheirOwnDerivedState) {
    auto a = rangix::test::IdentityCalibration();
    auto b = rangix::test::IdentityCalibration();
    a->distance_left = {3.0f, 0.0f, 0.0f};
    b->distance_left = {-7.0f, 0.0f, 0.0f};
    ASSERT_TRUE(InitDeviceParams(a.get()));
    ASSERT_TRUE(InitDeviceParams(b.get()));
    const float xa = DecodedX(*a, 16);
    const float xb = DecodedX(*b, 16);
    EXPECT_NEAR(xa - xb, 10.0f, 1e-3);

    auto other = rangix::test::RealisticCalibration();
    std::thread reinit([&] {
        for (int i = 0; i < 5; ++i) InitDeviceParams(other.get());
    });
    std::thread decode_a([&] {
        for (int i = 0; i < 200; ++i) ASSERT_EQ(DecodedX(*a, 16), xa);
    });
    std::thread decode_b([&] {
        for (int i = 0; i < 200; ++i) ASSERT_EQ(DecodedX(*b, 16), xb);
    });
    reinit.join();
    decode_a.join();
    decode_b.join();
}

// A set decodes with the calibration it holds, however it came by it. Before, the corrections and
// matrices were found by the set's address, so an assigned set kept its old ones and a set built where a
// freed one had lived inherited the dead set's: a point 16 away decoded 66 away.
TEST(InitDeviceParams, AssignedSetDecodesWithTheCalibrationItWasGiven) {
    auto dev = rangix::test::IdentityCalibration();
    dev->distance_left = {50.0f, 0.0f, 0.0f};  // entry 16: 50 sin(pi/2) = 50
    ASSERT_TRUE(InitDeviceParams(dev.get()));
    EXPECT_NEAR(DecodedX(*dev, 16), 66.0f, 1e-4);
    auto fresh = rangix::test::IdentityCalibration();
    ASSERT_TRUE(InitDeviceParams(fresh.get()));
    ASSERT_NEAR(DecodedX(*fresh, 16), 16.0f, 1e-4);

    *dev = *fresh;
    EXPECT_EQ(DecodedX(*dev, 16), DecodedX(*fresh, 16));

    // The mounting matrices too: the drive value for an angle follows the assigned calibration.
    auto tilted = rangix::test::RealisticCalibration();
    auto level = rangix::test::RealisticCalibration();
    tilted->check_param.roll_left = 4.0f;
    tilted->check_param.yaw_left = -3.0f;
    ASSERT_TRUE(InitDeviceParams(tilted.get()));
    ASSERT_TRUE(InitDeviceParams(level.get()));
    int32_t tilted_source = 0;
    int32_t level_source = 0;
    ASSERT_TRUE(GetLeftSource(5.0f, tilted_source, true, tilted.get()));
    ASSERT_TRUE(GetLeftSource(5.0f, level_source, true, level.get()));
    ASSERT_NE(tilted_source, level_source);
    *tilted = *level;
    int32_t assigned_source = 0;
    ASSERT_TRUE(GetLeftSource(5.0f, assigned_source, true, tilted.get()));
    EXPECT_EQ(assigned_source, level_source);
}

TEST(InitDeviceParams, SetBuiltWhereAFreedSetLivedUsesItsOwnCalibration) {
    auto storage = std::make_unique<
        std::aligned_storage_t<sizeof(VelkaDeviceParameter), alignof(VelkaDeviceParameter)>>();
    auto* dead = new (storage.get()) VelkaDeviceParameter(*rangix::test::IdentityCalibration());
    dead->distance_left = {50.0f, 0.0f, 0.0f};
    ASSERT_TRUE(InitDeviceParams(dead));
    EXPECT_NEAR(DecodedX(*dead, 16), 66.0f, 1e-4);
    dead->~VelkaDeviceParameter();

    auto fresh = rangix::test::IdentityCalibration();
    ASSERT_TRUE(InitDeviceParams(fresh.get()));
    // A copy of an initialised set, never initialised itself, at the dead set's address.
    auto* reborn = new (storage.get()) VelkaDeviceParameter(*fresh);
    ASSERT_EQ(static_cast<void*>(reborn), static_cast<void*>(dead));
    EXPECT_EQ(DecodedX(*reborn, 16), DecodedX(*fresh, 16));
    reborn->~VelkaDeviceParameter();
}

// More calibrations in turn than the state cache holds: each still decodes with its own corrections.
TEST(InitDeviceParams, ManyCalibrationsInTurnEachKeepTheirOwnCorrections) {
    std::vector<std::shared_ptr<VelkaDeviceParameter>> sets;
    for (int i = 0; i < 40; ++i) {
        auto p = rangix::test::IdentityCalibration();
        p->distance_left = {static_cast<float>(i), 0.0f, 0.0f};
        ASSERT_TRUE(InitDeviceParams(p.get()));
        sets.push_back(p);
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i) EXPECT_NEAR(DecodedX(*sets[i], 16), 16.0f + i, 1e-4) << i;
    }
}

// The live scanner's pattern: one set initialised once, its settings changed by the application while
// another thread decodes with it. The points do not change, and nothing races.
TEST(InitDeviceParams, SettingsChangeWhileAnotherThreadDecodes) {
    auto p = rangix::test::IdentityCalibration();
    p->distance_left = {5.0f, 0.0f, 0.0f};
    ASSERT_TRUE(InitDeviceParams(p.get()));
    const float expected = DecodedX(*p, 16);
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        while (!done.load())
            if (DecodedX(*p, 16) != expected) ADD_FAILURE() << "decoding changed with a setting";
    });
    for (uint32_t i = 0; i < 2000; ++i) {
        p->lidar_param.view.steps[0] = i;
        p->lidar_param.laser.factor = i % 10 + 1;
        p->echo_number = i % 3;
    }
    done.store(true);
    decoder.join();
}

}  // namespace
}  // namespace tovan::lidar::processing
