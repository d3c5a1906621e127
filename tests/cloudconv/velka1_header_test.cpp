#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "TextFile.h"
#include "Velka1Header.h"
#include "support/TempDir.h"

namespace cloudconv {
namespace {

using tovan::lidar::VelkaFileHeader;

TEST(Velka1Header, MetaDataCodesGoToTheirFields) {
    FileHeader old;
    old.meta_data = 0xFF321A41;  // the top byte is not used
    const uint8_t steps[4] = {10, 20, 250, 255};
    std::memcpy(old.steps, steps, sizeof steps);
    for (int i = 0; i < 5; ++i) old.angles[i] = -10.0f + 5.0f * i;
    const VelkaFileHeader h = old.GetNewHeader();
    EXPECT_EQ(h.file_type, 1u);
    EXPECT_EQ(h.lazer_type, 4u);
    EXPECT_EQ(h.factor_number, 10u);
    EXPECT_EQ(h.pulse_width, 1u);
    EXPECT_EQ(h.echo_number, 2u);
    EXPECT_EQ(h.frame_number, 3u);
    EXPECT_EQ(h.step3, 250u);
    EXPECT_EQ(h.step4, 255u);
    EXPECT_EQ(h.angle1, -10.0f);
    EXPECT_EQ(h.angle5, 10.0f);
}

TEST(Velka1Header, ZeroMetaDataGivesAnAllZeroHeader) {
    FileHeader old;
    old.steps[0] = 7;
    old.angles[2] = 3.0f;
    const VelkaFileHeader h = old.GetNewHeader();
    const VelkaFileHeader zero;
    EXPECT_EQ(std::memcmp(&h, &zero, sizeof h), 0);
}

TEST(Velka1Header, EqualityComparesEveryFieldAndNaNEqualsNothing) {
    VelkaFileHeader a, b;
    EXPECT_TRUE(a == b);
    b.step4 = 1;
    EXPECT_FALSE(a == b);
    b = a;
    b.angle5 = -0.0f;  // equal as floats
    EXPECT_TRUE(a == b);
    a.angle3 = b.angle3 = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(a == b);
}

FileHeader ZeroHeader() { return FileHeader(); }

// Each failure names the side that failed: the disk that is full, or the source that cannot be read.
TEST(Velka1Rewrite, SaysWhichSideFailed) {
    rangix::test::TempDir dir;
    const std::string source = dir / "Source000001.vk";
    const FileHeader old = ZeroHeader();
    rangix::test::WriteFile(
        source, std::string(reinterpret_cast<const char*>(&old), sizeof old) + std::string(3 << 20, '\x5a'));
    const VelkaFileHeader header = old.GetNewHeader();

    auto outcome = RewriteVelka1Recording(source, dir / "rewritten.vk", header);
    EXPECT_EQ(outcome.kind, RewriteOutcome::Done) << outcome.reason;
    EXPECT_EQ(rangix::test::ReadFile(dir / "rewritten.vk").size(), (3u << 20) + sizeof header);

    // Every write to the device fails for want of space; a failed rewrite removes its target, here the
    // link and not the device.
    std::filesystem::create_symlink("/dev/full", dir / "full.vk");
    outcome = RewriteVelka1Recording(source, dir / "full.vk", header);
    EXPECT_EQ(outcome.kind, RewriteOutcome::Failed);
    EXPECT_EQ(outcome.reason, "the new source file cannot be written: No space left on device");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "full.vk")));

    const std::string directory = dir / "dir.vk";
    std::filesystem::create_directory(directory);
    outcome = RewriteVelka1Recording(directory, dir / "from_dir.vk", header);
    EXPECT_EQ(outcome.kind, RewriteOutcome::Failed);
    EXPECT_EQ(outcome.reason, "the source file cannot be read: Is a directory");

    outcome = RewriteVelka1Recording(source, dir / "missing/rewritten.vk", header);
    EXPECT_EQ(outcome.kind, RewriteOutcome::CannotCreate);
    EXPECT_EQ(outcome.reason, "No such file or directory");
}

// Coordinates keep a tenth of a millimetre at any range (six significant digits would round 123.45678 m
// to 123.457 m); the intensity keeps six significant digits.
TEST(TextFile, LinesOfFourNumbersCoordinatesToATenthOfAMillimetre) {
    rangix::test::TempDir dir;
    save_point_cloud_txt(dir / "f.txt", {{1.5f, -0.1f, 1234567.0f, 0.0f},
                                         {1e-5f, 2.0f, 3.0f, 1.0f},
                                         {123.45678f, -0.00012f, 2047.5f, 0.123456789f}});
    EXPECT_EQ(rangix::test::ReadFile(dir / "f.txt"),
              "1.5000 -0.1000 1234567.0000 0\n0.0000 2.0000 3.0000 1\n123.4568 -0.0001 2047.5000 0.123457\n");
    EXPECT_THROW(save_point_cloud_txt(dir / "missing/f.txt", {}), std::runtime_error);
}

}  // namespace
}  // namespace cloudconv
