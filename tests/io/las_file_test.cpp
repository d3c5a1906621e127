// LAS files read back field by field at the offsets of the LAS 1.4 header and point format 6.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <rangix/Exceptions.h>
#include <rangix/io/LasFile.h>

#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::ReadFile;
using rangix::test::TempDir;

// Reads a field by copying its bytes, because many LAS fields are unaligned (a 16-bit one at 105,
// doubles from 131) and a pointer cast would not be valid there. The bytes are taken in the host's
// order, so the checks assume a little-endian machine, as LAS files are little-endian.
template <class T>
T At(const std::string& bytes, std::size_t offset) {
    T v{};
    EXPECT_LE(offset + sizeof v, bytes.size());
    // EXPECT_LE records a failure but does not return, so the bound is tested again before the
    // copy. A short file then yields zero instead of a read past the end.
    if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

/// A point as stored: integer coordinates, intensity and GPS time.
struct StoredPoint {
    int32_t x, y, z;
    uint16_t intensity;
    // Return number and number of returns packed in one byte, four bits each in point format 6:
    // 0x11 is return 1 of 1.
    uint8_t returns;
    double gps_time;
};

StoredPoint PointAt(const std::string& bytes, std::size_t i) {
    // Holds only for a 1.4 file with no variable-length record, where the points follow the
    // 375-byte header directly: point 2 starts at 375 + 60 = 435. A coordinate system record moves
    // the points, and version 1.2 has another header and point size.
    const std::size_t base = 375 + 30 * i;
    return {At<int32_t>(bytes, base),       At<int32_t>(bytes, base + 4),  At<int32_t>(bytes, base + 8),
            At<uint16_t>(bytes, base + 12), At<uint8_t>(bytes, base + 14), At<double>(bytes, base + 22)};
}

class LasFile : public ::testing::Test {
  protected:
    // Must stay declared before path, whose initializer uses it. Each test gets its own fixture
    // object, so no test sees another's file.
    TempDir dir;
    std::string path = dir / "0000.las";
};

// 2024-02-29T12:00:00.250Z: day 60 of 2024; GPS time runs 18 leap seconds ahead of UTC.
constexpr uint64_t kCaptureNs = 1'709'208'000'250'000'000;

// Checks the 1.4 header against a cloud whose minima, maxima and offsets all differ, so that
// swapped axes or a swapped maximum and minimum show up.
TEST_F(LasFile, HeaderDescribesTheFrame) {
    const PointCloud<PointXYZI> cloud{PointXYZI(1.25f, -3.5f, 0.75f, 0.5f),
                                      PointXYZI(-2.0f, 4.0f, 10.5f, 1.0f),
                                      PointXYZI(0.0f, 0.0f, -0.25f, 0.0f)};
    LasFrameInfo info;
    info.capture_time_ns = kCaptureNs;
    // Sixteen different bytes, 0xA0 to 0xAF, so that a reordered or shifted identifier fails the
    // comparison.
    for (uint8_t i = 0; i < 16; ++i) info.project_guid[i] = static_cast<uint8_t>(0xA0 + i);
    WritePointCloudToLas(path, cloud, info);
    const std::string b = ReadFile(path);
    ASSERT_EQ(b.size(), 375u + 3 * 30);
    EXPECT_EQ(b.substr(0, 4), "LASF");
    EXPECT_EQ(At<uint16_t>(b, 6), 0x11);  // adjusted standard GPS time, WKT
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(At<uint8_t>(b, 8 + i), 0xA0 + i);
    EXPECT_EQ(At<uint8_t>(b, 24), 1);
    EXPECT_EQ(At<uint8_t>(b, 25), 4);
    // Building the string from a pointer stops at the first zero byte, so this also requires the
    // text to be terminated inside its field.
    EXPECT_EQ(std::string(b.data() + 26), "Velka");
    EXPECT_EQ(std::string(b.data() + 58).rfind("Rangix ", 0), 0u);
    // Day of the year counted from 1: 31 days of January plus 29 of February make 60.
    EXPECT_EQ(At<uint16_t>(b, 90), 60);
    EXPECT_EQ(At<uint16_t>(b, 92), 2024);
    EXPECT_EQ(At<uint16_t>(b, 94), 375);
    // Points start where the header ends, because the record count at 100 is zero.
    EXPECT_EQ(At<uint32_t>(b, 96), 375u);
    EXPECT_EQ(At<uint32_t>(b, 100), 0u);
    EXPECT_EQ(At<uint8_t>(b, 104), 6);
    EXPECT_EQ(At<uint16_t>(b, 105), 30);
    EXPECT_EQ(At<uint32_t>(b, 107), 0u);  // legacy count: zero for point formats 6 to 10
    for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(At<double>(b, 131 + 8 * axis), 0.0001);
    // Rounding is towards minus infinity, not towards zero: -3.5 gives -4 and -0.25 gives -1. No
    // stored coordinate is therefore negative in this cloud.
    EXPECT_EQ(At<double>(b, 155), -2.0);  // offsets: minima rounded down to a metre
    EXPECT_EQ(At<double>(b, 163), -4.0);
    EXPECT_EQ(At<double>(b, 171), -1.0);
    EXPECT_EQ(At<double>(b, 179), 1.25);  // max x, min x, max y, min y, max z, min z
    EXPECT_EQ(At<double>(b, 187), -2.0);
    EXPECT_EQ(At<double>(b, 195), 4.0);
    EXPECT_EQ(At<double>(b, 203), -3.5);
    EXPECT_EQ(At<double>(b, 211), 10.5);
    EXPECT_EQ(At<double>(b, 219), -0.25);
    EXPECT_EQ(At<uint64_t>(b, 247), 3u);
    EXPECT_EQ(At<uint64_t>(b, 255), 3u);  // all first returns
    // Fifteen 64-bit counters, one per return number, run from 255 to the header's end at 375.
    // Those after the first must be zero.
    for (int r = 1; r < 15; ++r) EXPECT_EQ(At<uint64_t>(b, 255 + 8 * r), 0u);

    const StoredPoint p = PointAt(b, 0);
    EXPECT_EQ(p.x, 32500);  // (1.25 - -2) / 0.0001
    // (-3.5 - -4) / 0.0001 = 5000, and for z (0.75 - -1) / 0.0001 = 17500.
    EXPECT_EQ(p.y, 5000);
    EXPECT_EQ(p.z, 17500);
    // 0.5 * 65535 = 32767.5, rounded up rather than cut off.
    EXPECT_EQ(p.intensity, 32768);
    EXPECT_EQ(p.returns, 0x11);
    // Unix seconds minus the GPS epoch, plus 18 leap seconds, minus the 1e9 shift of adjusted
    // time: 393'243'218.25.
    EXPECT_DOUBLE_EQ(p.gps_time, 1'709'208'000.25 - 315'964'800 + 18 - 1e9);
}

TEST_F(LasFile, NoCoordinateMovesByMoreThanHalfTheGrid) {
    // A fixed seed keeps the cloud the same from run to run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-300.0f, 300.0f);
    PointCloud<PointXYZI> cloud;
    for (int i = 0; i < 20000; ++i)
        cloud.emplace_back(coordinate(random), coordinate(random), coordinate(random), 0.0f);
    WritePointCloudToLas(path, cloud);
    const std::string b = ReadFile(path);
    double worst = 0;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        const StoredPoint p = PointAt(b, i);
        const int32_t stored[3] = {p.x, p.y, p.z};
        for (int axis = 0; axis < 3; ++axis) {
            // Decodes as a LAS reader does, with the scale and offset taken from the file itself.
            // A header that disagrees with the stored integers fails here even if both look
            // plausible alone.
            const double back = stored[axis] * At<double>(b, 131 + 8 * axis) + At<double>(b, 155 + 8 * axis);
            worst = std::max(worst, std::abs(back - static_cast<double>(cloud[i][axis])));
        }
    }
    // Rounding to the nearest step of 0.0001 errs by at most 0.00005; the tiny factor leaves room
    // for rounding in the double arithmetic. With 60000 coordinates the largest error should come
    // close to that limit, whereas a step of 0.00005 could not exceed 0.000025 and would fail the
    // lower bound.
    EXPECT_LE(worst, 0.00005 * (1 + 1e-9));
    EXPECT_GT(worst, 0.00004);  // the grid is 0.1 mm, not finer
}

TEST_F(LasFile, IntensityIsScaledToSixteenBits) {
    // The scale is 65535 with rounding: 0.25 gives 16383.75, stored as 16384, and 1e-6 gives about
    // 0.07, stored as 0. Values outside 0 to 1 are clamped. NaN needs its own rule, since
    // converting it to an integer is undefined in C++.
    const struct {
        float intensity;
        uint16_t stored;
    } cases[] = {{0.0f, 0},  {1.0f, 65535}, {0.5f, 32768}, {0.25f, 16384},
                 {1e-6f, 0}, {-0.5f, 0},    {2.0f, 65535}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    PointCloud<PointXYZI> cloud;
    for (const auto& c : cases) cloud.emplace_back(0.0f, 0.0f, 0.0f, c.intensity);
    WritePointCloudToLas(path, cloud);
    const std::string b = ReadFile(path);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(PointAt(b, i).intensity, cases[i].stored) << cases[i].intensity;
    }
}

// Tests both sides of two leap second boundaries. From 1981-06-30T23:59:59 to the next Unix second
// the result moves by two seconds, from 46'828'799 to 46'828'801 before the 1e9 shift, because the
// count of leap seconds rises from 0 to 1.
TEST(LasGpsTime, LeapSecondsSeparateGpsTimeFromUtc) {
    const struct {
        const char* when;
        uint64_t unix_ns;
        double adjusted_gps;
    } cases[] = {
        {"GPS epoch 1980-01-06", 315'964'800'000'000'000, -1e9},
        {"before the first leap second, 1981-06-30T23:59:59", 362'793'599'000'000'000,
         362'793'599.0 - 315'964'800 - 1e9},
        {"after it, 1981-07-01", 362'793'600'000'000'000, 362'793'600.0 - 315'964'800 + 1 - 1e9},
        {"2016-12-31T23:59:59.5, 17 leap seconds", 1'483'228'799'500'000'000,
         1'483'228'799.5 - 315'964'800 + 17 - 1e9},
        {"2017-01-01, 18 leap seconds", 1'483'228'800'000'000'000, 1'483'228'800.0 - 315'964'800 + 18 - 1e9},
        {"2026", 1'790'000'000'000'000'000, 1'790'000'000.0 - 315'964'800 + 18 - 1e9},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(UnixNanosecondsToAdjustedGpsTime(c.unix_ns), c.adjusted_gps) << c.when;
}

// An empty cloud is valid input, although it has no minimum or maximum to derive the bounds from.
TEST_F(LasFile, EmptyFrameIsAHeaderWithoutPoints) {
    WritePointCloudToLas(path, {});
    const std::string b = ReadFile(path);
    ASSERT_EQ(b.size(), 375u);
    EXPECT_EQ(At<uint64_t>(b, 247), 0u);
}

TEST_F(LasFile, NameGetsTheLasExtension) {
    WritePointCloudToLas(dir / "frame.bin", {PointXYZI(1, 2, 3, 0)});
    EXPECT_TRUE(std::filesystem::exists(dir / "frame.las"));
    EXPECT_FALSE(std::filesystem::exists(dir / "frame.bin"));
}

TEST_F(LasFile, RefusedCloudsLeaveNoFile) {
    // The last case spans 400000 m, which is 4'000'000'000 steps of 0.0001. A signed 32-bit
    // coordinate ends at 2'147'483'647, about 214748 m from the offset.
    const struct {
        const char* why;
        PointCloud<PointXYZI> cloud;
    } cases[] = {
        {"a coordinate that is not a number",
         {PointXYZI(1, 2, 3, 0), PointXYZI(std::numeric_limits<float>::quiet_NaN(), 0, 0, 0)}},
        {"an infinite coordinate", {PointXYZI(0, std::numeric_limits<float>::infinity(), 0, 0)}},
        {"points farther apart than the grid reaches",
         {PointXYZI(-200000, 0, 0, 0), PointXYZI(200000, 0, 0, 0)}},
    };
    for (const auto& c : cases) {
        try {
            WritePointCloudToLas(path, c.cloud);
            ADD_FAILURE() << c.why << " was written";
        } catch (const BadFile& e) {
            // The message must name the file, so that a failure among many frames can be traced.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << c.why;
    }
    // An empty name and a missing folder are refused even for an empty cloud, with different
    // exception types. The folder is not created on the caller's behalf.
    EXPECT_THROW(WritePointCloudToLas("", {}), NonexistentFile);
    EXPECT_THROW(WritePointCloudToLas(dir / "missing/0000.las", {}), BadFile);
}

TEST_F(LasFile, Version12IsPointFormat3WithGpsTimeAndNoColour) {
    const PointCloud<PointXYZI> cloud{PointXYZI(1.25f, -3.5f, 0.75f, 0.5f),
                                      PointXYZI(-2.0f, 4.0f, 10.5f, 1.0f)};
    LasFrameInfo info;
    info.capture_time_ns = kCaptureNs;
    info.version = LasVersion::V1_2;
    WritePointCloudToLas(path, cloud, info);
    const std::string b = ReadFile(path);
    // Version 1.2 has a 227-byte header and 34-byte points, so PointAt does not apply and the
    // fields are read at their own offsets below.
    ASSERT_EQ(b.size(), 227u + 2 * 34);
    EXPECT_EQ(At<uint16_t>(b, 6), 0x01);  // adjusted standard GPS time; no WKT bit before 1.4
    EXPECT_EQ(At<uint8_t>(b, 25), 2);
    EXPECT_EQ(At<uint16_t>(b, 94), 227);
    EXPECT_EQ(At<uint32_t>(b, 96), 227u);
    EXPECT_EQ(At<uint32_t>(b, 100), 0u);
    EXPECT_EQ(At<uint8_t>(b, 104), 3);
    EXPECT_EQ(At<uint16_t>(b, 105), 34);
    // Version 1.2 keeps its count in this 32-bit field, the one that a 1.4 file with point format
    // 6 leaves at zero.
    EXPECT_EQ(At<uint32_t>(b, 107), 2u);  // point count
    EXPECT_EQ(At<uint32_t>(b, 111), 2u);  // first returns
    EXPECT_EQ(At<double>(b, 155), -2.0);
    EXPECT_EQ(At<double>(b, 179), 1.25);  // max x
    EXPECT_EQ(At<double>(b, 219), 0.75);  // min z
    const double gps = UnixNanosecondsToAdjustedGpsTime(kCaptureNs);
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t base = 227 + 34 * i;
        EXPECT_EQ(At<int32_t>(b, base), std::lround((cloud[i].x() - -2.0) / LAS_COORDINATE_SCALE));
        EXPECT_EQ(At<uint16_t>(b, base + 12), i == 0 ? 32768 : 65535);
        // Format 3 packs the return number and the number of returns in three bits each: 1 + (1 <<
        // 3) = 0x09, where format 6 has 0x11.
        EXPECT_EQ(At<uint8_t>(b, base + 14), 0x09);  // return 1 of 1
        // GPS time sits at byte 20 in this format, not at 22 as in format 6.
        EXPECT_EQ(At<double>(b, base + 20), gps);
        EXPECT_EQ(b.substr(base + 28, 6), std::string(6, '\0'));  // red, green, blue
    }
}

TEST_F(LasFile, EachPointHasTheTimeOfItsOwnPacket) {
    PointCloud<PointXYZI> cloud;
    for (int i = 0; i < 7; ++i) cloud.emplace_back(static_cast<float>(i), 0.0f, 0.0f, 0.5f);
    LasFrameInfo info;
    info.capture_time_ns = kCaptureNs;
    // Packets of 3, 0 and 2 points, then two points no packet covers: they keep the frame's time.
    info.packet_times = {
        {3, kCaptureNs + 1'000'000}, {3, kCaptureNs + 2'000'000}, {5, kCaptureNs + 3'000'000}};
    // The first member of each packet entry is a running end index, not a size: ends 3, 3, 5 give
    // points 0 to 2 the first time, nothing the second, and points 3 and 4 the third. Points 5 and
    // 6 fall back to the capture time.
    const uint64_t expected_ns[] = {kCaptureNs + 1'000'000,
                                    kCaptureNs + 1'000'000,
                                    kCaptureNs + 1'000'000,
                                    kCaptureNs + 3'000'000,
                                    kCaptureNs + 3'000'000,
                                    kCaptureNs,
                                    kCaptureNs};
    for (const LasVersion version : {LasVersion::V1_4, LasVersion::V1_2}) {
        info.version = version;
        WritePointCloudToLas(path, cloud, info);
        const std::string b = ReadFile(path);
        const bool v12 = version == LasVersion::V1_2;
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            SCOPED_TRACE(std::to_string(v12) + " point " + std::to_string(i));
            const double stored = v12 ? At<double>(b, 227 + 34 * i + 20) : PointAt(b, i).gps_time;
            // Exact equality is fair here, since the stored double should be the result of the
            // same conversion of the same nanoseconds.
            EXPECT_EQ(stored, UnixNanosecondsToAdjustedGpsTime(expected_ns[i]));
        }
    }
}

/// The variable-length record after a header of `header_size` bytes: record id and payload.
std::pair<uint16_t, std::string> OnlyRecord(const std::string& b, std::size_t header_size) {
    // The record's own header takes 54 bytes: 2 reserved, 16 of user id, 2 of record id, 2 of
    // payload length and 32 of description. The points must begin right after the payload, which
    // the check at offset 96 verifies.
    EXPECT_EQ(At<uint32_t>(b, 100), 1u);
    EXPECT_EQ(std::string(b.data() + header_size + 2), "LASF_Projection");
    const auto id = At<uint16_t>(b, header_size + 18);
    const auto length = At<uint16_t>(b, header_size + 20);
    EXPECT_EQ(At<uint32_t>(b, 96), header_size + 54 + length);
    return {id, b.substr(header_size + 54, length)};
}

TEST_F(LasFile, CoordinateSystemIsWktIn14AndGeoKeysIn12) {
    const PointCloud<PointXYZI> cloud{PointXYZI(1.0f, 2.0f, 3.0f, 0.5f)};
    LasFrameInfo info;
    info.crs = ParseLasCoordinateSystem("EPSG:32633");  // WGS 84 / UTM zone 33N
    EXPECT_EQ(info.crs->epsg, 32633);
    EXPECT_EQ(info.crs->kind, LasCrsKind::Projected);
    WritePointCloudToLas(path, cloud, info);
    std::string b = ReadFile(path);
    EXPECT_EQ(At<uint16_t>(b, 6), 0x11);
    const auto [wkt_id, wkt] = OnlyRecord(b, 375);
    EXPECT_EQ(wkt_id, 2112);
    ASSERT_FALSE(wkt.empty());
    // The terminating zero is part of the payload and counts in its length.
    EXPECT_EQ(wkt.back(), '\0');
    EXPECT_EQ(wkt.rfind("PROJCS[\"WGS 84 / UTM zone 33N\"", 0), 0u) << wkt;
    EXPECT_NE(wkt.find("AUTHORITY[\"EPSG\",\"32633\"]]"), std::string::npos);
    EXPECT_EQ(b.size(), At<uint32_t>(b, 96) + 30u);

    info.version = LasVersion::V1_2;
    WritePointCloudToLas(path, cloud, info);
    b = ReadFile(path);
    const auto [keys_id, keys] = OnlyRecord(b, 227);
    EXPECT_EQ(keys_id, 34735);
    // A GeoTIFF key directory: a header of four values ending in the key count 3, then four values
    // per key, namely id, 0 for a value held in place, count 1 and the value. Key 3072 carries the
    // projected system's code.
    const uint16_t expected[] = {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633};
    ASSERT_EQ(keys.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(keys.data(), expected, sizeof expected), 0);

    // The prefix is accepted in lower case. A geographic system changes two entries: the model
    // type under 1024 becomes 2, and the code moves from key 3072 to 2048.
    info.crs = ParseLasCoordinateSystem("epsg:4326");
    WritePointCloudToLas(path, cloud, info);
    const uint16_t geographic[] = {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326};
    EXPECT_EQ(OnlyRecord(ReadFile(path), 227).second,
              std::string(reinterpret_cast<const char*>(geographic), sizeof geographic));
}

TEST(LasCoordinateSystemTest, TextIsAnEpsgCodeOrWkt) {
    const LasCoordinateSystem utm = ParseLasCoordinateSystem("EPSG:32633");
    // Its own WKT reads back as the same system, code included.
    const LasCoordinateSystem again = ParseLasCoordinateSystem(utm.wkt);
    EXPECT_EQ(again.epsg, 32633);
    EXPECT_EQ(again.wkt, utm.wkt);
    // A WKT without an authority has no code: LAS 1.4 takes it, LAS 1.2 cannot name it.
    const std::string local =
        "LOCAL_CS[\"scanner\",LOCAL_DATUM[\"none\",0],UNIT[\"metre\",1],"
        "AXIS[\"X\",EAST],AXIS[\"Y\",NORTH]]";
    const LasCoordinateSystem site = ParseLasCoordinateSystem(local);
    EXPECT_EQ(site.epsg, 0);
    // An empty text means that the version can carry the system; otherwise the text tells why not.
    EXPECT_TRUE(LasCoordinateSystemProblem(site, LasVersion::V1_4).empty());
    EXPECT_NE(LasCoordinateSystemProblem(site, LasVersion::V1_2).find("EPSG"), std::string::npos);
    EXPECT_TRUE(LasCoordinateSystemProblem(utm, LasVersion::V1_2).empty());
    // A compound system (projected + height) has a code but no GeoTIFF form of our three keys.
    EXPECT_FALSE(LasCoordinateSystemProblem(ParseLasCoordinateSystem("EPSG:5972"), LasVersion::V1_2).empty());
    // A PROJ string and an OGC URN are refused although they can name real systems: only the EPSG
    // prefix with a code, or WKT, is understood. The code must also exist and belong to a
    // coordinate system.
    for (const char* bad :
         {"", "EPSG:", "EPSG:99999999", "EPSG:12x", "EPSG:1234567890", "+proj=utm +zone=33", "/etc/passwd",
          "PROJCS[\"broken\"", "urn:ogc:def:crs:EPSG::4326", "EPSG:9122" /* a unit, not a system */}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ParseLasCoordinateSystem(bad), std::invalid_argument);
    }
    const PointCloud<PointXYZI> cloud{PointXYZI(1.0f, 2.0f, 3.0f, 0.5f)};
    TempDir dir;
    LasFrameInfo info;
    info.version = LasVersion::V1_2;
    info.crs = site;
    // The writer refuses the same combination that LasCoordinateSystemProblem reports, and leaves
    // no file behind.
    EXPECT_THROW(WritePointCloudToLas(dir / "0000.las", cloud, info), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(dir / "0000.las"));
}

}  // namespace
}  // namespace tovan::lidar
