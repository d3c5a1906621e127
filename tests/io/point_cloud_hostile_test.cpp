// Hostile .bin and PCD files: each case runs in a child process limited to 2 GiB of address space and
// must end in the error the reader specifies, never in a crash or an allocation failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/io/BinFile.h>
#include <rangix/io/PCDFile.h>

#include "support/Isolated.h"
#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::TempDir;
using rangix::test::WriteFile;

// Widened before the shift because 3 << 30 is 3221225472, more than a 32-bit int holds. The value
// has to stay above the 2 GiB given to the child process, or the cases about running out of memory
// could succeed.
constexpr std::uintmax_t kThreeGiB = std::uintmax_t{3} << 30;

// "{path}" in an expected outcome stands for the path the case wrote.
const std::string kPCDHeader = "BadFile: ReadPointCloudFromPCD: unable to read header: {path}";
// Expected once the header has been accepted and the records cannot be read. The compressed case
// spells its message out instead, because a reason follows the path there.
const std::string kPCDData = "BadFile: ReadPointCloudFromPCD: unable to read data: {path}";
// A std::string rather than a literal, so that the table can append header lines with +. Three
// fields at four bytes each make the 12-byte record that the sizes in the table are worked out
// from.
const std::string kXYZ = "FIELDS x y z\n";

/// The two sizes that begin compressed PCD data: packed, then unpacked.
std::string CompressedSizes(uint32_t packed, uint32_t unpacked) {
    std::string bytes(8, '\0');
    // Shifting writes the low byte first whatever the byte order of the host: 60 becomes 3C 00 00
    // 00, and 1200000000, which is 0x47868C00, becomes 00 8C 86 47.
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(packed >> (8 * i));
        bytes[4 + i] = static_cast<char>(unpacked >> (8 * i));
    }
    return bytes;
}

/// Writes `head` and extends the file with a hole to `size` bytes (no disk space is used).
std::string Sparse(const std::string& path, const std::string& head, std::uintmax_t size) {
    WriteFile(path, head);
    // The file has to exist before it can be resized, hence the write above. The added range reads
    // back as zero bytes, so after a binary header it looks like points at the origin.
    std::filesystem::resize_file(path, size);
    return path;
}

// One row of a table. Rows are filled by position, so the order of the fields matters, and `make`
// is a function because the directory it writes to exists only while the test runs.
struct HostileFile {
    const char* why;
    std::function<std::string(const TempDir&)> make;  ///< writes the input, returns the path to read
    uint32_t padding;                                 ///< .bin only
    std::string expected;                             ///< "N points" or the error
    bool needs_address_space_limit = false;           ///< the case is about running out of memory
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostileFile. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const HostileFile& c, std::ostream* os) { *os << c.why; }

// GoogleTest accepts only letters, digits and underscores in a parameter name, and names must be
// unique within a suite. "a directory named like a .bin file" becomes
// "a_directory_named_like_a__bin_file", so two rows must differ in more than punctuation.
std::string TestName(const ::testing::TestParamInfo<HostileFile>& info) {
    std::string name = info.param.why;
    // The cast matters where char is signed: passing a negative value other than EOF to isalnum is
    // undefined.
    for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

// Shared by both suites: builds the input here, runs `read` on it in the child, and compares the
// text that comes back with the expected outcome, character for character.
void ExpectOutcome(const HostileFile& c,
                   const std::function<void(const std::string&, PointCloud<PointXYZI>&)>& read) {
    // Checked before any file is made. GTEST_SKIP returns from this function only, which is enough
    // because the tests do nothing after calling it.
    if (c.needs_address_space_limit && rangix::test::kSanitizedBuild) {
        GTEST_SKIP()
            << "a sanitized build cannot limit its address space, and this case is about exhausting it";
    }
    // Owned by the parent and declared before the child is started, so the input stays in place
    // until the outcome has been compared.
    TempDir dir;
    const std::string path = c.make(dir);
    const auto outcome = rangix::test::RunIsolated([&] {
        return rangix::test::ReaderOutcome([&] {
            // The cloud lives and dies in the child. Only its size comes back, as text, in the
            // same form as the "N points" of the table.
            PointCloud<PointXYZI> cloud;
            read(path, cloud);
            return std::to_string(cloud.size()) + " points";
        });
    });
    // Not an ASSERT, so a child that ended abnormally also shows how its text differs from the
    // expected one.
    EXPECT_TRUE(outcome.returned) << outcome.text;
    std::string expected = c.expected;
    // The path is known only now that the directory exists. Outcomes such as "0 points" have no
    // placeholder, and replacing at npos would throw; 6 is the length of "{path}".
    if (const auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(outcome.text, expected);
}

auto File(const std::string& name, const std::string& bytes) {
    // Captured by value because the closure runs long after the strings passed to File are gone.
    // Zero bytes in the content survive, since std::string carries its length.
    return [name, bytes](const TempDir& d) {
        WriteFile(d / name, bytes);
        return d / name;
    };
}

class HostileBinFile : public ::testing::TestWithParam<HostileFile> {};

TEST_P(HostileBinFile, EndsInTheSpecifiedOutcome) {
    ExpectOutcome(GetParam(), [&](const std::string& path, PointCloud<PointXYZI>& cloud) {
        // The padding counts floats added to the four of a point. With 0xFFFFFFFF a record is
        // 4294967299 floats, about 17 GB, so even three gibibytes hold none; a sum wrapped to 32
        // bits would give 3 floats and find points.
        ReadPointCloudFromBin(path, cloud, GetParam().padding);
    });
}

// With no padding a record is 16 bytes, so 31 bytes give one point and leave 15 over. The last row
// would need 201326592 points, three gibibytes in memory, and is therefore marked as needing the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileBinFile,
    ::testing::Values(
        HostileFile{"an empty file is an empty cloud", File("e.bin", ""), 0, "0 points"},
        HostileFile{"a partial record is ignored", File("p.bin", std::string(31, '\1')), 0, "1 points"},
        HostileFile{"a padding of four billion floats makes every record longer than the file",
                    File("w.bin", std::string(100, '\1')), 0xFFFFFFFF, "0 points"},
        HostileFile{"a directory named like a .bin file",
                    [](const TempDir& d) {
                        // On POSIX systems a directory can be opened for reading and fails only
                        // when read, yet the outcome has to be the error for a file that can't be
                        // opened.
                        std::filesystem::create_directory(d / "d.bin");
                        return d / "d.bin";
                    },
                    0, "BadFile: ReadPointCloudsFromBin: the source file can't be opened: {path}"},
        HostileFile{"three gibibytes with a four-billion-float padding hold no record",
                    [](const TempDir& d) { return Sparse(d / "h.bin", "", kThreeGiB); }, 0xFFFFFFFF,
                    "0 points"},
        HostileFile{"three gibibytes of points do not fit in two",
                    [](const TempDir& d) { return Sparse(d / "big.bin", "", kThreeGiB); }, 0,
                    "BadFile: ReadPointCloudsFromBin: the file is corrupted: {path}", true}),
    TestName);

class HostilePCDFile : public ::testing::TestWithParam<HostileFile> {};

TEST_P(HostilePCDFile, EndsInTheSpecifiedOutcome) {
    ExpectOutcome(GetParam(), [](const std::string& path, PointCloud<PointXYZI>& cloud) {
        // The padding of the row is not used here; the PCD rows still give a 0 because the
        // expected outcome comes after it.
        ReadPointCloudFromPCD(path, cloud, 0);
    });
}

// Most rows announce far more than they hold: 2000000000 points of 12 bytes are 24 GB against 24
// bytes. The row with large records has 8 * 131000 + 4 + 4 = 1048008 bytes in each, just under a
// mebibyte, so a thousand come to about 1 GB, which would fit the limit and has to be refused for
// the missing data. In the compressed row 1200000000 is exactly 100000000 * 12, so the header and
// the sizes agree and only the ratio to 60 bytes is impossible.
INSTANTIATE_TEST_SUITE_P(Table, HostilePCDFile,
                         ::testing::Values(HostileFile{"two billion binary points announced by a small file",
                                                       File("a.pcd", kXYZ +
                                                                         "POINTS 2000000000\nDATA binary\n" +
                                                                         std::string(24, '\0')),
                                                       0, kPCDData},
                                           HostileFile{
                                               "two billion ascii points announced by a small file",
                                               File("b.pcd", kXYZ + "POINTS 2000000000\nDATA ascii\n1 2 3\n"),
                                               0, kPCDData},
                                           HostileFile{
                                               "sixty-five thousand ascii points may stand for missing lines",
                                               File("c.pcd", kXYZ + "POINTS 65536\nDATA ascii\n1 2 3\n"), 0,
                                               "65536 points"},
                                           HostileFile{
                                               "a count of two billion elements per record",
                                               File("d.pcd",
                                                    kXYZ + "COUNT 1 1 2000000000\nPOINTS 1\nDATA binary\n"),
                                               0, kPCDHeader},
                                           HostileFile{
                                               "width times height beyond any int",
                                               File("e.pcd",
                                                    kXYZ +
                                                        "WIDTH 2147483647\nHEIGHT 2147483647\nDATA binary\n"),
                                               0, kPCDHeader},
                                           HostileFile{
                                               "records of almost a mebibyte each, announced a thousand "
                                               "times by a small file",
                                               File("f.pcd", kXYZ +
                                                                 "SIZE 8 4 4\nCOUNT 131000 1 "
                                                                 "1\nPOINTS 1000\nDATA binary\n" +
                                                                 std::string(4096, '\0')),
                                               0, kPCDData},
                                           HostileFile{
                                               "a header line of a hundred thousand characters",
                                               File("g.pcd", "# " + std::string(100000, 'c') + "\n" + kXYZ +
                                                                 "POINTS 1\nDATA ascii\n1 2 3\n"),
                                               0, kPCDHeader},
                                           HostileFile{"a data line of a hundred thousand characters",
                                                       File("h.pcd", kXYZ + "POINTS 1\nDATA ascii\n1 2 3" +
                                                                         std::string(100000, ' ') + "\n"),
                                                       0, kPCDData},
                                           HostileFile{
                                               "a hundred million compressed points in sixty bytes",
                                               File("i.pcd",
                                                    kXYZ + "POINTS 100000000\nDATA binary_compressed\n" +
                                                        CompressedSizes(60, 1200000000) +
                                                        std::string(60, '\0')),
                                               0,
                                               "BadFile: ReadPointCloudFromPCD: unable to read data: {path}: "
                                               "60 "
                                               "compressed bytes cannot unpack to 1200000000 bytes"},
                                           HostileFile{"a directory named like a PCD file",
                                                       [](const TempDir& d) {
                                                           std::filesystem::create_directory(d / "d.pcd");
                                                           return d / "d.pcd";
                                                       },
                                                       0,
                                                       "BadFile: ReadPointCloudsFromPCD: the source file "
                                                       "can't be opened: {path}"},
                                           HostileFile{"a header without end: three gibibytes of zeros after "
                                                       "the fields",
                                                       [](const TempDir& d) {
                                                           // No DATA line follows, and the zeros contain no
                                                           // newline, so they form one line of nearly three
                                                           // gibibytes. The row is not marked as needing the
                                                           // limit: the header error is expected in a sanitized
                                                           // build too.
                                                           return Sparse(d / "z.pcd", kXYZ + "POINTS 1\n",
                                                                         kThreeGiB);
                                                       },
                                                       0, kPCDHeader},
                                           HostileFile{"two hundred million binary points that the file "
                                                       "holds but memory does not",
                                                       [](const TempDir& d) {
                                                           // The records take 200000000 * 12 = 2400000000
                                                           // bytes, less than the 3221225472 of the file but
                                                           // more than the 2147483648 the child may use.
                                                           // Comparing the announced size with the file
                                                           // therefore cannot reject it, and the failed
                                                           // allocation has to end in the data error.
                                                           return Sparse(
                                                               d / "big.pcd",
                                                               kXYZ + "POINTS 200000000\nDATA binary\n",
                                                               kThreeGiB);
                                                       },
                                                       0, kPCDData, true}),
                         TestName);

}  // namespace
}  // namespace tovan::lidar
