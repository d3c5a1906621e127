/*
 * Checks the .bin point cloud format from both sides. The writer's output is compared byte for
 * byte or by file size, and the reader is given files made by the writer or from raw floats, its
 * points being compared bit for bit. Each test works in the fixture's own temporary directory. The
 * failure tests pin the exception type together with its exact message, so a reworded message
 * breaks them.
 */
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <rangix/Exceptions.h>
#include <rangix/io/BinFile.h>

#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::ReadFile;
using rangix::test::TempDir;
using rangix::test::WriteFile;

PointCloud<PointXYZI> TwoPoints() {
    return {PointXYZI(1.5f, -2.0f, 3.25f, 0.5f), PointXYZI(-0.1f, 7.0f, 1e-30f, 1.0f)};
}

std::string FloatBytes(std::initializer_list<float> values) {
    std::string bytes;
    for (float v : values) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    return bytes;
}

// Comparing the 16 bytes of the four floats instead of their values lets a NaN match itself and
// tells 0 from -0. The size check returns from this helper alone; the calling test goes on.
void ExpectSameBits(const PointCloud<PointXYZI>& a, const PointCloud<PointXYZI>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::memcmp(a[i].data(), b[i].data(), 16), 0) << i;
}

class BinFile : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(BinFile, RecordsAreFourFloatsThenPaddingZeros) {
    WritePointCloudToBin(dir / "plain", TwoPoints(), 0);
    EXPECT_EQ(ReadFile(dir / "plain.bin"), FloatBytes({1.5f, -2.0f, 3.25f, 0.5f, -0.1f, 7.0f, 1e-30f, 1.0f}));

    WritePointCloudToBin(dir / "padded.bin", TwoPoints(), 4);
    // Padding counts floats, not bytes: 4 adds 16 zero bytes behind each 16-byte point, also
    // behind the last one.
    EXPECT_EQ(ReadFile(dir / "padded.bin"), FloatBytes({1.5f, -2.0f, 3.25f, 0.5f, 0, 0, 0, 0,  //
                                                        -0.1f, 7.0f, 1e-30f, 1.0f, 0, 0, 0, 0}));
}

TEST_F(BinFile, RoundTripKeepsEveryBitForAnyPadding) {
    PointCloud<PointXYZI> cloud;
    // More points than one staging block holds, with a NaN and an infinity among them.
    for (int i = 0; i < 200000; ++i)
        cloud.emplace_back(i * 0.001f, -i * 1.5f, 1.0f / (i + 1), i % 256 / 255.0f);
    cloud[7] =
        PointXYZI(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0, 0);
    for (uint32_t padding : {0u, 1u, 5u}) {
        WritePointCloudToBin(dir / "cloud.bin", cloud, padding);
        // With padding 5 a record takes (4 + 5) * 4 = 36 bytes, so 200000 points make 7,200,000
        // bytes.
        EXPECT_EQ(std::filesystem::file_size(dir / "cloud.bin"), cloud.size() * (4 + padding) * 4);
        // Three points are there beforehand, so a reader that appended instead of replacing would
        // fail the size check.
        PointCloud<PointXYZI> back(3);
        ReadPointCloudFromBin(dir / "cloud.bin", back, padding);
        ExpectSameBits(back, cloud);
    }
}

TEST_F(BinFile, RecordLargerThanAStagingBlockRoundTrips) {
    const uint32_t padding = 300000;  // 1.2 MB records
    WritePointCloudToBin(dir / "huge.bin", TwoPoints(), padding);
    const std::string bytes = ReadFile(dir / "huge.bin");
    ASSERT_EQ(bytes.size(), 2u * (4 + padding) * 4);
    // The first non-zero byte after the first point has to be the start of the second record, at
    // (4 + 300000) * 4 = 1,200,016. This works because no byte of -0.1f, the second point's x, is
    // zero.
    EXPECT_EQ(bytes.find_first_not_of('\0', 16), (4 + padding) * 4);
    PointCloud<PointXYZI> back;
    ReadPointCloudFromBin(dir / "huge.bin", back, padding);
    ExpectSameBits(back, TwoPoints());
}

TEST_F(BinFile, ReaderIgnoresTrailingPartialRecordAndPaddingContent) {
    // Ten floats are 40 bytes. Without padding that is two 16-byte records and 8 bytes left over;
    // with padding 1 it is two 20-byte records, whose fifth floats, 5 and 10, are dropped.
    WriteFile(dir / "forty.bin", FloatBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    PointCloud<PointXYZI> cloud;
    ReadPointCloudFromBin(dir / "forty.bin", cloud, 0);
    ExpectSameBits(cloud, {PointXYZI(1, 2, 3, 4), PointXYZI(5, 6, 7, 8)});
    ReadPointCloudFromBin(dir / "forty.bin", cloud, 1);
    ExpectSameBits(cloud, {PointXYZI(1, 2, 3, 4), PointXYZI(6, 7, 8, 9)});
}

TEST_F(BinFile, PaddedFileReadWithoutPaddingGivesZeroPointsBetween) {
    WritePointCloudToBin(dir / "p4.bin", TwoPoints(), 4);
    PointCloud<PointXYZI> cloud;
    ReadPointCloudFromBin(dir / "p4.bin", cloud, 0);
    const auto two = TwoPoints();
    ExpectSameBits(cloud, {two[0], PointXYZI(), two[1], PointXYZI()});
}

TEST_F(BinFile, EmptyCloudAndEmptyFile) {
    WritePointCloudToBin(dir / "empty", {}, 3);
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.bin"), 0u);
    // The cloud starts with two points, so finding it empty shows that the reader clears it even
    // when the file holds nothing.
    PointCloud<PointXYZI> cloud = TwoPoints();
    ReadPointCloudFromBin(dir / "empty.bin", cloud, 0);
    EXPECT_TRUE(cloud.empty());
}

TEST_F(BinFile, WriterForcesTheBinExtension) {
    for (const char* name : {"frame", "frame.pcd", "frame.txt"}) {
        // Without this removal the file from the previous name would satisfy the check for the
        // next one.
        std::filesystem::remove(dir / "frame.bin");
        WritePointCloudToBin(dir / name, TwoPoints(), 0);
        EXPECT_TRUE(std::filesystem::exists(dir / "frame.bin")) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "frame.pcd"));
    EXPECT_FALSE(std::filesystem::exists(dir / "frame.txt"));
}

TEST_F(BinFile, WriterTruncatesAnExistingFile) {
    WriteFile(dir / "old.bin", std::string(1000, 'x'));
    WritePointCloudToBin(dir / "old.bin", TwoPoints(), 0);
    EXPECT_EQ(std::filesystem::file_size(dir / "old.bin"), 32u);
}

// Also accepts exceptions derived from E. One of another type leaves this helper and fails the
// test through GoogleTest's own handler.
template <class E>
void ExpectThrows(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST_F(BinFile, WriteFailures) {
    const auto cloud = TwoPoints();
    ExpectThrows<NonexistentFile>([&] { WritePointCloudToBin("", cloud, 0); },
                                  "WritePointCloudToBin: the file name is empty");
    // The directory does not exist, so opening fails. The expected message holds the name as the
    // caller gave it, with .txt.
    const std::string missing = dir / "no/such/frame.txt";
    ExpectThrows<BadFile>([&] { WritePointCloudToBin(missing, cloud, 0); },
                          "WritePointCloudToBin: failed to open " + missing);
}

TEST_F(BinFile, WriteToAFullDeviceIsAnError) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // /dev/full has no extension, so the writer would aim at /dev/full.bin; a link named .bin reaches it.
    std::filesystem::create_symlink("/dev/full", dir / "full.bin");
    ExpectThrows<BadFile>([&] { WritePointCloudToBin(dir / "full.bin", TwoPoints(), 0); },
                          "WritePointCloudToBin: error occurred while writing file " + dir / "full.bin");
}

TEST_F(BinFile, ReadFailures) {
    PointCloud<PointXYZI> cloud;
    ExpectThrows<NonexistentFile>([&] { ReadPointCloudFromBin("", cloud, 0); },
                                  "ReadPointCloudsFromBin: the file name is empty");
    // The file exists and holds a whole record, so its upper-case extension is the one reason left
    // to refuse it.
    WriteFile(dir / "frame.BIN", FloatBytes({1, 2, 3, 4}));
    ExpectThrows<UnsupportedFile>(
        [&] { ReadPointCloudFromBin(dir / "frame.BIN", cloud, 0); },
        "ReadPointCloudsFromBin: the file extension is not '.bin': " + dir / "frame.BIN");
    ExpectThrows<NonexistentFile>(
        [&] { ReadPointCloudFromBin(dir / "missing.bin", cloud, 0); },
        "ReadPointCloudsFromBin: the source file doesn't exist: " + dir / "missing.bin");
    // A directory passes the checks of extension and existence, which leaves the failure to the
    // opening step.
    std::filesystem::create_directory(dir / "folder.bin");
    ExpectThrows<BadFile>([&] { ReadPointCloudFromBin(dir / "folder.bin", cloud, 0); },
                          "ReadPointCloudsFromBin: the source file can't be opened: " + dir / "folder.bin");
}

}  // namespace
}  // namespace tovan::lidar
