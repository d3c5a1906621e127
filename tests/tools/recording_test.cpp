// A recording made by the simulator must decode, with the library's own reader and calibration, to points
// on the simulated scene.
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>
#include <velkasim/Calibration.h>
#include <velkasim/ParameterFiles.h>
#include <velkasim/Recording.h>
#include <velkasim/ScanGenerator.h>
#include <velkasim/Scene.h>

#include "support/TempDir.h"

namespace {

using tovan::lidar::PointCloud;
using tovan::lidar::PointRawData;
using tovan::lidar::VelkaFileHeader;

constexpr float kSurfaceTolerance = 0.03f;  // metres

// Gives each test its own directory and an initialised copy of the built-in calibration. A test
// that replaces params has to run InitDeviceParams again before it calls Decode.
class RecordingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        params = velkasim::BuiltInDeviceParameter();
        ASSERT_TRUE(tovan::lidar::processing::InitDeviceParams(params.get()));
    }

    // Uses whatever calibration params holds at the time of the call, so the order of loading and
    // decoding matters. The file header is read but not handed back.
    std::vector<PointCloud<PointRawData>> Decode(const std::string& file) {
        std::vector<PointCloud<PointRawData>> clouds;
        VelkaFileHeader header;
        tovan::lidar::ReadPointCloudsFromSource<PointRawData>(file, *params, header, clouds, {});
        return clouds;
    }

    rangix::test::TempDir dir;
    std::shared_ptr<tovan::lidar::VelkaDeviceParameter> params;
};

TEST_F(RecordingTest, DecodesToPointsOnTheSceneInEveryFrameAndBothChannels) {
    // The fields are directory, frames, the older format or not, and seed: three frames in the
    // newer format with seed 7.
    const auto summary = velkasim::Record({dir.path(), 3, false, 7});
    // As a host would: the calibration from the recording's configuration directory.
    params = velkasim::ReadParameterFiles(summary.config_dir);
    ASSERT_TRUE(tovan::lidar::processing::InitDeviceParams(params.get()));
    const auto clouds = Decode(summary.source_file.string());

    // Three completed frames and the frame that had just begun.
    ASSERT_EQ(clouds.size(), 4u);
    const velkasim::Scene scene;
    // The fourth cloud belongs to the frame that had just begun, so it is left out; it could not
    // be expected to reach the point counts below.
    for (std::size_t f = 0; f < 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        std::size_t per_channel[2] = {0, 0};
        std::set<int> facets;
        std::set<velkasim::Surface> surfaces;
        for (const auto& p : clouds[f]) {
            const Eigen::Vector3f xyz = p.head<3>();
            const auto [surface, distance] = scene.Nearest(xyz);
            surfaces.insert(surface);
            ASSERT_LT(distance, kSurfaceTolerance)
                << "point (" << xyz.transpose() << ") of channel " << p.section_num << " lies off the scene";
            ASSERT_GT(xyz.norm(), 1.0f) << "a point at the origin: a group outside its azimuth window";
            ++per_channel[p.section_num];
            // The first raw value of each point is collected, and a whole frame must show five
            // different ones.
            facets.insert(p.raw_data[0]);
        }
        EXPECT_GT(per_channel[0], 20000u);
        EXPECT_GT(per_channel[1], 20000u);
        EXPECT_EQ(facets.size(), 5u);
        EXPECT_EQ(surfaces.size(), 4u) << "floor, walls, box and pillar all seen";
    }
}

template <class T>
bool SameBytes(const T& a, const T& b) {
    // Compares the stored bytes, padding included, so floats must agree bit for bit: 0.0f and
    // -0.0f count as different here although == calls them equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// `serve` streams at this rate unless told otherwise, so a second of it must be ten whole frames of the
// view field, for the built-in one and for one the host narrows with a coarser factor.
TEST_F(RecordingTest, NominalRateIsTenWholeFramesASecond) {
    struct Case {
        const char* name;
        ViewParameter view;
        uint32_t factor;
    };
    const Case cases[] = {
        {"built-in view field", params->lidar_param.view, params->lidar_param.laser.factor},
        {"narrow field, factor 10", {10, {5, 5, 5, 5}, {-4.0f, -2.0f, 0.0f, 2.0f, 4.0f}}, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result can be empty as well as present but unusable, and both are ruled out before
        // it is dereferenced.
        const auto schedule = velkasim::ScheduleFromView(*params, c.view, c.factor);
        ASSERT_TRUE(schedule && schedule->IsUsable());
        const uint32_t pps = velkasim::NominalPacketsPerSecond(*params, *schedule);
        velkasim::ScanGenerator generator(*params, *schedule, 3);
        // Draws exactly one second's worth of packets. Ten frames started would also be true
        // partway through the tenth, so the check for a frame end is what shows that the rate
        // comes out even.
        for (uint32_t i = 0; i < pps; ++i) generator.NextPacket();
        EXPECT_EQ(generator.FramesStarted(), 10u);
        EXPECT_TRUE(generator.AtFrameEnd());
    }
}

TEST_F(RecordingTest, ParameterFilesReadBackExactlyThroughTheLibrary) {
    const auto summary = velkasim::Record({dir.path(), 1, false, 1});
    const auto read = velkasim::ReadParameterFiles(summary.config_dir);
    // A fresh copy is taken because the fixture's params have already been through
    // InitDeviceParams, whereas the files are compared with the values as built in.
    const auto built_in = velkasim::BuiltInDeviceParameter();
    EXPECT_TRUE(SameBytes(read->check_param, built_in->check_param));
    EXPECT_TRUE(SameBytes(read->limit_param, built_in->limit_param));
    EXPECT_TRUE(SameBytes(read->distance_left, built_in->distance_left));
    EXPECT_TRUE(SameBytes(read->distance_right, built_in->distance_right));
    EXPECT_TRUE(SameBytes(read->lidar_param, built_in->lidar_param));
}

TEST_F(RecordingTest, MissingParameterFileIsReported) {
    const auto summary = velkasim::Record({dir.path(), 1, false, 1});
    // The set of files is complete before this one is removed, so its absence is the one thing
    // that can cause the exception.
    std::filesystem::remove(summary.config_dir / "LimitParameter.xml");
    EXPECT_THROW(velkasim::ReadParameterFiles(summary.config_dir), std::runtime_error);
}

TEST_F(RecordingTest, SameSeedGivesTheSameBytesAndAnotherSeedDoesNot) {
    rangix::test::TempDir other;
    rangix::test::TempDir third;
    // Each recording gets a directory of its own, so none overwrites another before the files are
    // compared.
    const auto a = velkasim::Record({dir.path(), 1, false, 5});
    const auto b = velkasim::Record({other.path(), 1, false, 5});
    const auto c = velkasim::Record({third.path(), 1, false, 6});
    EXPECT_EQ(rangix::test::ReadFile(a.source_file), rangix::test::ReadFile(b.source_file));
    EXPECT_NE(rangix::test::ReadFile(a.source_file), rangix::test::ReadFile(c.source_file));
}

TEST_F(RecordingTest, HeaderCarriesTheOperatingParameters) {
    const auto summary = velkasim::Record({dir.path(), 1, false, 1});
    const std::string bytes = rangix::test::ReadFile(summary.source_file);
    // A file shorter than the header would make the copy below read past the end of the string, so
    // the length has to stop the test first.
    ASSERT_GE(bytes.size(), sizeof(VelkaFileHeader));
    VelkaFileHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    const auto& o = params->lidar_param;
    EXPECT_EQ(header.frame_number, o.view.frame);
    EXPECT_EQ(header.factor_number, o.laser.factor);
    EXPECT_EQ(header.step1, o.view.steps[0]);
    EXPECT_EQ(header.angle5, o.view.perspectives[4]);
    // What follows the header must be whole records of 1484 bytes; a remainder would mean a record
    // cut short or a header of another size.
    EXPECT_EQ((bytes.size() - sizeof header) % 1484, 0u);
}

TEST_F(RecordingTest, Velka1RecordingHasTheOlderHeaderAndTheSameRecords) {
    rangix::test::TempDir other;
    const auto velka2 = velkasim::Record({dir.path(), 1, false, 3});
    const auto velka1 = velkasim::Record({other.path(), 1, true, 3});
    const std::string new_bytes = rangix::test::ReadFile(velka2.source_file);
    const std::string old_bytes = rangix::test::ReadFile(velka1.source_file);
    // With the same seed and frame count the files differ in their headers alone: 60 bytes in the
    // newer format, 28 in the older, hence the 32 bytes between them.
    ASSERT_EQ(old_bytes.size() + 32, new_bytes.size());
    EXPECT_EQ(old_bytes.substr(28), new_bytes.substr(60));

    const auto& o = params->lidar_param;
    uint32_t meta = 0;
    // The first word packs six settings at four bits each, from the type in bits 0 to 3 up to the
    // frame value in bits 20 to 23, so none can exceed 15.
    std::memcpy(&meta, old_bytes.data(), 4);
    EXPECT_EQ(meta & 0xF, static_cast<uint32_t>(o.type));
    EXPECT_EQ((meta >> 4) & 0xF, o.laser.level);
    EXPECT_EQ((meta >> 8) & 0xF, o.laser.factor);
    EXPECT_EQ((meta >> 12) & 0xF, o.laser.pulse_width);
    EXPECT_EQ((meta >> 16) & 0xF, o.echo_num);
    EXPECT_EQ((meta >> 20) & 0xF, o.view.frame);
    EXPECT_EQ(static_cast<uint8_t>(old_bytes[4]), o.view.steps[0]);
    float angles[5];
    // Five floats from byte 8 take 20 bytes and end at byte 28, where the records compared above
    // begin.
    std::memcpy(angles, old_bytes.data() + 8, sizeof angles);
    EXPECT_EQ(angles[0], o.view.perspectives[0]);
    EXPECT_EQ(angles[4], o.view.perspectives[4]);
    EXPECT_TRUE(std::filesystem::exists(other.path() / "config" / "LidarParameter.xml"));
}

TEST_F(RecordingTest, UnwritableDirectoryThrows) {
    const auto file = dir.path() / "a-file";
    // A regular file stands where a parent directory would be needed, so creating "sub" fails even
    // for a user whom permission bits would not stop.
    rangix::test::WriteFile(file, "x");
    EXPECT_THROW(velkasim::Record({file / "sub", 1, false, 1}), std::runtime_error);
}

}  // namespace
