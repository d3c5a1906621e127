/*
 * Checks the packet decoders and the frame-boundary detector against results worked out
 * independently. A plain step-by-step decoder turns a packet into expected points, and generated
 * packets go through both it and the library, whose output must agree bit for bit, for each
 * selectable group-loop kernel and for two point types. Fixture tests then use an identity
 * calibration, where a distance comes out directly as x, to pin down single rules such as field
 * layout, valid ranges, clamping and buffer growth. In all of them the calibration is initialised
 * first and altered afterwards, so the changes act on parameters that are already set up.
 */
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/processing/Calibration.h>
#include <rangix/processing/Decoding.h>
#include <rangix/processing/detail/DecodeKernels.h>
#include <rangix/processing/detail/Geometry.h>

#include "support/Calibration.h"
#include "support/Packets.h"

namespace tovan::lidar::processing {
namespace {

using rangix::test::GroupFields;
using rangix::test::MakePacket;
using rangix::test::SetGroup;

// The decoder step by step, as the distance model states it, with no tables beyond RrNr and Nb. The
// library's decoder must agree with it to the bit.
std::vector<PointRawData> ReferenceDecode(const VelkaDeviceParameter& p, const VelkaFPGAData& data) {
    // Channel 0 selects the left half of the calibration and any other value the right half. Every
    // side-dependent value below follows this one flag, so the two sides never mix.
    const bool left = data.packet_info[0] == 0;
    const auto& table = left ? p.param_table_left : p.param_table_right;
    const auto window = left ? p.zero_range_left : p.zero_range_right;
    const auto& dist = left ? p.distance_left : p.distance_right;
    const float coeff2 = left ? p.check_param.coeff2_left : p.check_param.coeff2_right;
    const float coeff = left ? p.check_param.coeff_left : p.check_param.coeff_right;
    const float coeff_distance = left ? p.check_param.distance_left : p.check_param.distance_right;
    float correction[64];
    for (int j = 0; j < 64; ++j) {
        // The step is pi/32, so 64 entries cover exactly one sine period and distance % 64 can
        // index them. The sine is evaluated in double and narrowed to float only at the end;
        // narrowing earlier could change the last bit.
        correction[j] =
            static_cast<float>(dist.coeff * std::sin(dist.offset + j * 0.03125 * 3.141592653589793));
    }
    std::vector<PointRawData> points;
    for (int g = 0; g < 143; ++g) {
        // A group is five 16-bit words: azimuth, elevation with a flag in its top bit, the low 16
        // bits of the distance, a packed word, and the pulse width.
        const uint16_t* w = &data.angle_data[5 * g];
        const int azimuth = w[0];
        // The mask drops the flag bit, and the index runs against the raw code: raw 905 gives
        // 4095, raw 5000 gives 0, raw 5001 gives -1. An all-zero group therefore gives 5000, which
        // the range check rejects.
        const int elevation = 5000 - (w[1] & 0x7FFF);
        // Bits 4 to 7 of the packed word are distance bits 16 to 19. With w[3] = 0xABCD and w[2] =
        // 0x1234 the nibble is 0xC and the distance 0xC1234.
        const int distance = ((w[3] >> 4) & 0xF) * 65536 + w[2];
        const int reflectivity = w[3] >> 8;
        const float intensity = reflectivity >= 255 ? 1.0f : static_cast<float>(reflectivity) / 255.0f;
        // Must come before the table reads below, since both codes are used there as indices.
        // Azimuth 14400 passes, so that table needs 14401 rows. A rejected group leaves no point
        // at all.
        if (azimuth > 14400 || elevation < 0 || elevation > 4095) continue;
        float azimuth_local = p.check_param.azimuth + static_cast<float>(azimuth) * 0.025f;
        uint32_t mirror = 0;
        // Rewrites both arguments in place: the angle becomes relative to a facet and mirror
        // receives the facet number. With the identity calibration, code 2520 is 63 degrees and
        // becomes -9 on facet 1.
        NormalizeAzimuth(azimuth_local, mirror);
        // Clamped for the distance term only; the point stores the raw word further down.
        const float pw = static_cast<float>(std::min(std::max(static_cast<int>(w[4]), 100), 900));
        float distance_local = 0.0f;
        // Both ends are inclusive. Outside the window the distance stays 0, so the group still
        // yields a point, at the origin, provided its table rows are finite.
        if (window.min <= azimuth_local && azimuth_local <= window.max) {
            // A 20-bit distance squared needs up to 40 bits, too many for int but exact in double,
            // so the value is rounded only once, on conversion to float.
            const float sq = static_cast<float>(static_cast<double>(distance) * distance);
            // The parentheses fix the order of the float additions. Regrouping them is equal on
            // paper but can change the last bit, which the comparisons would report.
            distance_local = pw * dist.pulsewidth_coeff +
                             (((static_cast<float>(distance) * coeff + sq * coeff2) + coeff_distance) +
                              correction[distance % 64]);
        }
        const Eigen::Vector3f& nb = table.Nb[elevation];
        const Eigen::Vector3f& rr = table.RrNr[azimuth];
        // Together with the lines below this computes nb - 2(nb·rr)rr, a reflection when rr has
        // unit length. The order of the sum is part of the expected result too.
        const float d = (nb.x() * rr.x() + nb.y() * rr.y()) + nb.z() * rr.z();
        const float x = (nb.x() - 2 * d * rr.x()) * distance_local;
        // Written as a negated comparison so that NaN is dropped along with negative x; x < 0
        // would let NaN through. Zero and negative zero are kept, which keeps the origin points.
        if (!(x >= 0.0f)) continue;
        PointRawData point;
        point.x() = x;
        point.y() = (nb.y() - 2 * d * rr.y()) * distance_local;
        point.z() = (nb.z() - 2 * d * rr.z()) * distance_local;
        point[3] = intensity;
        point.section_num = left ? 0 : 1;
        point.pulse_width = w[4];
        point.echo_number = w[3] & 0xF;
        point.raw_data = Eigen::Vector4i(static_cast<int>(mirror), azimuth, elevation, distance);
        points.push_back(point);
    }
    return points;
}

// The ranges overshoot the valid ones on purpose: azimuth goes past 14400, raw elevation 850 to
// 5050 gives indices 4150 down to -50, and pulse widths fall on both sides of the 100 to 900
// clamp.
VelkaFPGAData RandomPacket(std::mt19937& rng, uint16_t channel) {
    VelkaFPGAData packet = MakePacket(channel, {});
    std::uniform_int_distribution<int> azimuth(0, 14500), elevation(850, 5050), distance(0, (1 << 20) - 1),
        byte(0, 255), pulse(0, 1200);
    for (int g = 0; g < 143; ++g) {
        GroupFields f;
        f.azimuth = static_cast<uint16_t>(azimuth(rng));
        f.raw_elevation = static_cast<uint16_t>(elevation(rng));
        // A shift by 0 to 11 bits spreads the distances over many magnitudes; unshifted uniform
        // draws would almost all be large.
        f.distance = static_cast<uint32_t>(distance(rng)) >> (byte(rng) % 12);
        f.echo = static_cast<uint8_t>(byte(rng) & 0xF);
        f.reflectivity = static_cast<uint8_t>(byte(rng));
        f.pulse_width = static_cast<uint16_t>(pulse(rng));
        SetGroup(packet, g, f);
    }
    return packet;
}

// Compares x, y, z and intensity as bytes, because == treats 0 and -0 as equal and a NaN as
// different from itself. A failed assertion leaves only this helper, so the caller's loop carries
// on.
void ExpectSameBits(const PointRawData& a, const PointRawData& b, std::size_t i) {
    ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * 4), 0)
        << "point " << i << ": " << a.transpose() << " vs " << b.transpose();
    ASSERT_EQ(a.raw_data, b.raw_data) << "point " << i;
    ASSERT_EQ(a.section_num, b.section_num);
    ASSERT_EQ(a.pulse_width, b.pulse_width);
    ASSERT_EQ(a.echo_number, b.echo_number);
}

class DecoderAgainstReference : public ::testing::TestWithParam<bool> {};

// Run with the precomputed facet/window table (false) and with a window changed after initialisation,
// which forces the group-by-group reduction (true): both must give the reference's bits.
TEST_P(DecoderAgainstReference, EveryOutputBitMatches) {
    auto p = rangix::test::RealisticCalibration();
    ASSERT_TRUE(InitDeviceParams(p.get()));
    // Only the right window changes, so the odd packets, sent on channel 3, meet it while the
    // channel 0 packets still use the untouched left window.
    if (GetParam()) p->zero_range_right.max = 25.0f;
    std::mt19937 rng(7);
    for (int n = 0; n < 200; ++n) {
        const auto packet = RandomPacket(rng, n % 2 ? 3 : 0);
        const auto expected = ReferenceDecode(*p, packet);
        PointCloud<PointRawData> raw;
        PointCloud<PointXYZI> xyzi;
        raw.emplace_back();  // decoding appends; earlier points stay
        // The counters start at 0 although raw already holds a point: they count the points a call
        // adds, not the size of the cloud.
        uint32_t raw_idx = 0;
        uint32_t xyzi_idx = 0;
        ProcessFPGARawDataEvaluation(*p, packet, raw_idx, raw);
        ProcessFPGARawDataEvaluation(*p, packet, xyzi_idx, xyzi);
        ASSERT_EQ(raw.size(), expected.size() + 1);
        ASSERT_EQ(raw_idx, expected.size());
        ASSERT_EQ(xyzi.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ExpectSameBits(raw[i + 1], expected[i], i);
            ASSERT_EQ(std::memcmp(xyzi[i].data(), expected[i].data(), 16), 0) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TableAndReduction, DecoderAgainstReference, ::testing::Bool());

// Codes at and around the edges of every field, mixed with random ones.
class EdgeCodes {
  public:
    explicit EdgeCodes(unsigned seed) : m_rng(seed) {}

    // Each group draws its codes independently, so valid and rejected groups alternate irregularly
    // within one packet and the surviving points have to be packed together.
    VelkaFPGAData Packet(uint16_t channel) {
        VelkaFPGAData packet = MakePacket(channel, {});
        for (int g = 0; g < 143; ++g) SetGroup(packet, g, Group());
        return packet;
    }

  private:
    GroupFields Group() {
        GroupFields f;
        f.azimuth = Pick<uint16_t>({0, 1, 14399, 14400, 14401, 65535}, 0, 14401);
        // raw 905 and 904 are elevation indices 4095 and 4096; above 5000 they are negative
        f.raw_elevation = Pick<uint16_t>({0, 904, 905, 906, 4999, 5000, 5001, 0x7FFF}, 850, 5050);
        // The reference masks this flag out, so flipping it at random must leave the points
        // unchanged.
        f.direction = Uniform(0, 1) == 1;
        // every correction index, the 20-bit limits and the carry into bit 16
        f.distance = Pick<uint32_t>({0, 63, 64, 65535, 65536, 70000, (1u << 20) - 1}, 0, (1 << 20) - 1) >>
                     (Uniform(0, 3) == 0 ? Uniform(0, 19) : 0);
        f.echo = static_cast<uint8_t>(Uniform(0, 15));
        f.reflectivity = Pick<uint8_t>({0, 1, 254, 255}, 0, 255);
        f.pulse_width = Pick<uint16_t>({0, 99, 100, 101, 899, 900, 901, 32768, 65535}, 0, 1200);
        return f;
    }

    // Both bounds are inclusive, hence the size() - 1 in Pick. The distribution is rebuilt on each
    // call, so the generator carries all the state and the seed determines the packets.
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

    /// One of `edges` a third of the time, otherwise uniform in [lo, hi].
    template <class V>
    V Pick(std::initializer_list<V> edges, int lo, int hi) {
        if (Uniform(0, 2) == 0) return *(edges.begin() + Uniform(0, static_cast<int>(edges.size()) - 1));
        return static_cast<V>(Uniform(lo, hi));
    }

    std::mt19937 m_rng;
};

/// Table entries the edge codes reach, set to values that exercise the arithmetic: NaNs of different
/// payloads, infinities, a negative zero, a huge component, and the rows on both sides of the seam
/// between the two tables.
void PlantSpecialValues(VelkaParameterTable& t) {
    // Different payloads and signs let the byte comparison tell which NaN operand survived an
    // operation, so swapping operands in a kernel can show up as a mismatch.
    const float nan_a = std::nanf("1");
    const float nan_b = -std::nanf("2");
    const float inf = std::numeric_limits<float>::infinity();
    t.RrNr[0] = Eigen::Vector3f(0.6f, -0.0f, 0.8f);
    t.RrNr[1] = Eigen::Vector3f(nan_a, 0.5f, 0.5f);
    t.RrNr[14399] = Eigen::Vector3f(0.1f, nan_b, inf);
    t.RrNr[14400] = Eigen::Vector3f(0.2f, 0.3f, -inf);
    t.Nb[0] = Eigen::Vector3f(nan_b, 1.0f, 2.0f);
    t.Nb[4095] = Eigen::Vector3f(-1e30f, inf, 1.0f);
    t.Nb[4094] = Eigen::Vector3f(1.0f, nan_a, -0.0f);
    t.Nb[4905 - 905] = Eigen::Vector3f(inf, 0.0f, 0.0f);  // raw elevation 905 + 95: index 4000
}

// change is a plain function pointer, so a scenario's lambda cannot capture; it may only alter the
// parameters passed to it.
struct KernelScenario {
    const char* what;
    void (*change)(VelkaDeviceParameter&);
};

// Each kernel of the group loop that this processor runs, forced in turn, against the reference: random
// and edge codes on both channels, tables and coefficients with NaN and infinity, both point types,
// decoded in place (room for a whole packet) and through the scratch block (less room).
TEST(DecoderKernels, EveryKernelGivesTheReferenceBits) {
    const KernelScenario scenarios[] = {
        {"realistic calibration", [](VelkaDeviceParameter&) {}},
        {"special table entries",
         [](VelkaDeviceParameter& p) {
             PlantSpecialValues(p.param_table_left);
             PlantSpecialValues(p.param_table_right);
         }},
        {"NaN and infinite coefficients",
         [](VelkaDeviceParameter& p) {
             // On the left, a zero distance gives 0 * inf and any other gives inf - inf once the
             // pulse term is added, so both end as NaN. On the right the NaN offset does the same,
             // while even the smallest clamped pulse, 100 * 1e38, overflows float to infinity.
             // Points inside their window must therefore be dropped.
             p.check_param.coeff2_left = std::numeric_limits<float>::infinity();
             p.check_param.distance_right = std::nanf("3");
             p.distance_left.pulsewidth_coeff = -std::numeric_limits<float>::infinity();
             p.distance_right.pulsewidth_coeff = 1e38f;
         }},
    };
    const auto kernels = detail::AvailableDecodeKernels();
    ASSERT_EQ(kernels.front(), detail::DecodeKernel::SCALAR);
    // Read before the loop switches kernels, so the last line of the test can select it again for
    // the tests that follow.
    const detail::DecodeKernel chosen = detail::ActiveDecodeKernel();
    for (const auto& scenario : scenarios) {
        // A fresh calibration for each scenario keeps one scenario's planted values out of the
        // next.
        auto p = rangix::test::RealisticCalibration();
        ASSERT_TRUE(InitDeviceParams(p.get()));
        scenario.change(*p);
        for (const detail::DecodeKernel kernel : kernels) {
            ASSERT_TRUE(detail::UseDecodeKernel(kernel));
            SCOPED_TRACE(std::string(scenario.what) + ", kernel " + std::to_string(static_cast<int>(kernel)));
            // Seeded again for each kernel, so all kernels decode the same packets.
            EdgeCodes codes(11);
            for (int n = 0; n < 120; ++n) {
                // Channels cycle through 0, 1 and 2, which gives one left packet for every two
                // right ones.
                const auto packet = codes.Packet(n % 3 == 0 ? 0 : static_cast<uint16_t>(n % 3));
                const auto expected = ReferenceDecode(*p, packet);
                // Room for 143 points after the earlier ones, or only for 20.
                for (const std::size_t room : {std::size_t{143}, std::size_t{20}}) {
                    // Three points already present show that decoding appends after them; results
                    // are compared from index 3 on.
                    PointCloud<PointRawData> raw(3);
                    PointCloud<PointXYZI> xyzi(3);
                    raw.reserve(raw.size() + room);
                    xyzi.reserve(xyzi.size() + room);
                    uint32_t raw_idx = 0;
                    uint32_t xyzi_idx = 0;
                    ProcessFPGARawDataEvaluation(*p, packet, raw_idx, raw);
                    ProcessFPGARawDataEvaluation(*p, packet, xyzi_idx, xyzi);
                    ASSERT_EQ(raw.size(), expected.size() + 3) << "packet " << n << ", room " << room;
                    ASSERT_EQ(xyzi.size(), expected.size() + 3) << "packet " << n << ", room " << room;
                    ASSERT_EQ(raw_idx, expected.size());
                    ASSERT_EQ(xyzi_idx, expected.size());
                    for (std::size_t i = 0; i < expected.size(); ++i) {
                        ExpectSameBits(raw[i + 3], expected[i], i);
                        ASSERT_EQ(std::memcmp(xyzi[i + 3].data(), expected[i].data(), 16), 0)
                            << "packet " << n << ", point " << i;
                    }
                }
            }
        }
    }
    ASSERT_TRUE(detail::UseDecodeKernel(chosen));
}

class Decoding : public ::testing::Test {
  protected:
    void SetUp() override {
        params = rangix::test::IdentityCalibration();
        ASSERT_TRUE(InitDeviceParams(params.get()));
    }
    // Resets point_idx before decoding, so afterwards it holds the count for this packet alone.
    PointCloud<PointRawData> Decode(const VelkaFPGAData& packet) {
        PointCloud<PointRawData> cloud;
        point_idx = 0;
        ProcessFPGARawDataEvaluation(*params, packet, point_idx, cloud);
        return cloud;
    }
    // Identity geometry: code 2520 on facet 1 and elevation index 2500 leave along +x.
    static GroupFields AlongX(uint32_t distance) {
        GroupFields g;
        g.azimuth = 2520;
        // 5000 - 2500 is 2500 again, so here the raw code and the index happen to be the same
        // number.
        g.raw_elevation = 2500;
        g.distance = distance;
        g.pulse_width = 100;
        return g;
    }
    std::shared_ptr<VelkaDeviceParameter> params;
    uint32_t point_idx = 0;
};

TEST_F(Decoding, IdentityModelPlacesDistanceAlongX) {
    const auto cloud = Decode(MakePacket(0, AlongX(1000)));
    ASSERT_EQ(cloud.size(), 143u);
    EXPECT_EQ(point_idx, 143u);
    EXPECT_NEAR(cloud[0].x(), 1000.0f, 0.01f);
    EXPECT_NEAR(cloud[0].y(), 0.0f, 0.01f);
    EXPECT_NEAR(cloud[0].z(), 0.0f, 0.01f);
    EXPECT_EQ(cloud[0].raw_data, Eigen::Vector4i(1, 2520, 2500, 1000));
}

struct ValidityCase {
    const char* why;
    uint16_t azimuth;
    uint16_t raw_elevation;
    bool yields_point;
};

TEST_F(Decoding, ValidRangesOfTheCodes) {
    const ValidityCase cases[] = {
        {"all-zero group: elevation index 5000", 0, 0, false},
        {"azimuth 14400 is the last valid code", 14400, 2500, true},
        {"azimuth 14401 is past one turn", 14401, 2500, false},
        {"raw elevation 905 is index 4095", 2520, 905, true},
        {"raw elevation 904 is index 4096", 2520, 904, false},
        {"raw elevation 5001 is a negative index", 2520, 5001, false},
    };
    for (const auto& c : cases) {
        // Starting from a group known to decode leaves the two codes under test as the only reason
        // a point can be missing.
        GroupFields g = AlongX(1000);
        g.azimuth = c.azimuth;
        g.raw_elevation = c.raw_elevation;
        const auto cloud = Decode(MakePacket(0, g));
        EXPECT_EQ(cloud.empty(), !c.yields_point) << c.why;
        EXPECT_EQ(point_idx, cloud.size()) << c.why;
    }
}

TEST_F(Decoding, OutsideTheWindowGivesAnOriginPointWithItsFields) {
    params->zero_range_left = {-5.0f, 5.0f};  // code 2520 sits at -9 degrees on its facet
    GroupFields g = AlongX(1000);
    g.reflectivity = 128;
    g.echo = 13;
    // Below the clamp's lower bound of 100, yet the point must report 50.
    g.pulse_width = 50;
    const auto cloud = Decode(MakePacket(0, g));
    ASSERT_EQ(cloud.size(), 143u);
    EXPECT_EQ(cloud[0].head<3>(), Eigen::Vector3f::Zero());
    EXPECT_EQ(cloud[0][3], 128.0f / 255.0f);
    EXPECT_EQ(cloud[0].echo_number, 13);
    EXPECT_EQ(cloud[0].pulse_width, 50);
    EXPECT_EQ(cloud[0].raw_data, Eigen::Vector4i(1, 2520, 2500, 1000));
}

TEST_F(Decoding, FieldsOfTheGroupWords) {
    auto packet = MakePacket(7, AlongX(0));
    // Overwrites two words of group 0 directly. 0xABCD splits into reflectivity 0xAB (171),
    // distance nibble 0xC and echo 0xD.
    packet.angle_data[2] = 0x1234;
    packet.angle_data[3] = 0xABCD;
    const auto cloud = Decode(packet);
    ASSERT_FALSE(cloud.empty());
    EXPECT_EQ(cloud[0].raw_data[3], 0xC1234);
    EXPECT_EQ(cloud[0].echo_number, 0xD);
    EXPECT_EQ(cloud[0][3], 171.0f / 255.0f);
    EXPECT_EQ(cloud[0].section_num, 1);  // any non-zero channel identifier is the right channel
    GroupFields bright = AlongX(10);
    bright.reflectivity = 255;
    EXPECT_EQ(Decode(MakePacket(0, bright))[0][3], 1.0f);
}

TEST_F(Decoding, PulseWidthIsClampedInTheDistanceOnly) {
    // A coefficient of 1 adds the clamped width straight to the distance: a word of 50 gives 1000
    // + 100, and 1000 gives 1000 + 900.
    params->distance_left.pulsewidth_coeff = 1.0f;
    const struct {
        uint16_t word;
        float term;
    } cases[] = {{50, 100.0f}, {1000, 900.0f}, {500, 500.0f}};
    for (const auto& c : cases) {
        GroupFields g = AlongX(1000);
        g.pulse_width = c.word;
        const auto cloud = Decode(MakePacket(0, g));
        ASSERT_FALSE(cloud.empty());
        EXPECT_NEAR(cloud[0].x(), 1000.0f + c.term, 0.05f) << c.word;
        EXPECT_EQ(cloud[0].pulse_width, c.word);
    }
}

TEST_F(Decoding, QuadraticTermUsesTheExactSquare) {
    // With the linear term off, x is the quadratic term alone: 4.9e9 * 1e-9 = 4.9. A square
    // wrapped to 32 bits would give about 0.6.
    params->check_param.coeff_left = 0.0f;
    params->check_param.coeff2_left = 1e-9f;
    const auto cloud = Decode(MakePacket(0, AlongX(70000)));
    ASSERT_FALSE(cloud.empty());
    EXPECT_NEAR(cloud[0].x(), 4.9f, 1e-4f);  // 70000^2 = 4.9e9, beyond int32
}

TEST_F(Decoding, PointsBehindTheScannerAreDropped) {
    // Turns the distance into about -1000 along +x, so x is negative and all groups are dropped.
    params->check_param.coeff_left = -1.0f;
    EXPECT_TRUE(Decode(MakePacket(0, AlongX(1000))).empty());
}

// Invalid groups take no room: a cloud whose reserved capacity holds the packet's valid points keeps its
// storage, one with too little room grows, and either way the points are those decoded into an empty cloud.
TEST_F(Decoding, ReservedRoomForTheValidPointsIsEnough) {
    auto packet = MakePacket(0, AlongX(1000));
    for (int g = 10; g < 143; ++g) SetGroup(packet, g, GroupFields{});  // elevation index 5000: invalid
    const auto alone = Decode(packet);
    ASSERT_EQ(alone.size(), 10u);
    auto check = [&](auto cloud, std::size_t room) {
        constexpr std::size_t kCapacity = 1000;
        cloud.reserve(kCapacity);
        // Resizing below the reserved capacity keeps the buffer and leaves exactly room free
        // slots, so a changed data pointer later means that decoding itself reallocated.
        cloud.resize(kCapacity - room);
        const auto* storage = cloud.data();
        uint32_t idx = 0;
        ProcessFPGARawDataEvaluation(*params, packet, idx, cloud);
        ASSERT_EQ(cloud.size(), kCapacity - room + alone.size());
        EXPECT_EQ(idx, alone.size());
        EXPECT_EQ(cloud.data() == storage, room >= alone.size()) << "room for " << room << " points";
        for (std::size_t i = 0; i < alone.size(); ++i) {
            ASSERT_EQ(std::memcmp(cloud[kCapacity - room + i].data(), alone[i].data(), 16), 0) << i;
        }
    };
    // Ten points are valid, so 10, 11 and 142 free slots must keep the storage although 142 is
    // less than a whole packet, while 9 and 0 must make it grow.
    for (const std::size_t room : {10, 11, 142, 9, 0}) {
        check(PointCloud<PointRawData>(), room);
        check(PointCloud<PointXYZI>(), room);
    }
}

TEST_F(Decoding, BatchVariantAppendsEveryGroup) {
    GroupFields g = AlongX(1000);
    auto packet = MakePacket(0, g);
    SetGroup(packet, 5, GroupFields{});  // invalid: elevation index 5000
    params->check_param.coeff_left = 1.0f;
    PointCloud<PointRawData> cloud;
    uint32_t idx = 0;
    ProcessFPGARawData(*params, packet, idx, cloud);
    ASSERT_EQ(cloud.size(), 143u);
    // Unlike the evaluation variant, the cloud keeps a slot for the invalid group, so point i
    // still belongs to group i. The counter skips that group and is no longer the number of points
    // appended.
    EXPECT_EQ(idx, 142u);
    EXPECT_EQ(cloud[5].head<3>(), Eigen::Vector3f::Zero());
    EXPECT_EQ(cloud[5].raw_data, Eigen::Vector4i(0, 0, 5000, 0));
    EXPECT_NEAR(cloud[0].x(), 1000.0f, 0.01f);

    PointCloud<PointXYZI> none;
    idx = 0;
    ProcessFPGARawData(*params, MakePacket(0, GroupFields{}), idx, none);
    EXPECT_EQ(none.size(), 143u);
    EXPECT_EQ(idx, 0u);
}

TEST(CheckFrame, FlagFlipsOnTheReferenceChannelEndFrames) {
    // The first packet makes channel 0 the reference. After that only a flag change on channel 0
    // ends a frame, at the third and sixth packets; the channel 1 packets carry the opposite flag
    // and must neither end a frame nor disturb the remembered one.
    const struct {
        uint16_t channel;
        bool flag;
        bool ends_frame;
    } stream[] = {
        {0, false, false}, {0, false, false}, {0, true, true},  {1, false, false},  // other channel
        {0, true, false},  {0, false, true},  {1, true, false}, {0, false, false},
    };
    // -1 means no reference yet. Both variables carry the state between calls, so they must live
    // outside the loop.
    int32_t direction = -1;
    int32_t channel = -1;
    int i = 0;
    for (const auto& s : stream) {
        auto packet = MakePacket(s.channel, {});
        rangix::test::SetDirection(packet, s.flag);
        EXPECT_EQ(CheckFrame(packet, direction, channel), s.ends_frame) << "packet " << i++;
    }
    EXPECT_EQ(channel, 0);
}

TEST(CheckFrame, FirstPacketSetsTheReferenceAndNeverEndsAFrame) {
    auto packet = MakePacket(1, {});
    rangix::test::SetDirection(packet, true);
    int32_t direction = -1;
    int32_t channel = -1;
    EXPECT_FALSE(CheckFrame(packet, direction, channel));
    // The remembered direction is the masked flag bit itself, 0x8000, not 1.
    EXPECT_EQ(direction, 0x8000);
    EXPECT_EQ(channel, 1);
}

}  // namespace
}  // namespace tovan::lidar::processing
