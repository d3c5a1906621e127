/*
 * Checks the PCD reader and writer by building file contents as strings, byte by byte, and
 * comparing the resulting clouds bit for bit. Small helpers assemble headers, raw records and LZF
 * data, and the fixture's Read puts such a string into a temporary file and loads it.
 * Parameterised tables cover where intensity comes from, the numeric types and the malformed
 * files, each of which must give a warning in the log and a BadFile. Later tests call the io
 * functions directly, without a file of their own.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <rangix/Exceptions.h>
#include <rangix/io/PCDFile.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::ReadFile;
using rangix::test::TempDir;
using rangix::test::WriteFile;

// The exact header text expected from the writer for three points. Only the name of the fourth
// field varies, so both layouts share the same sizes, types and records.
std::string HeaderOf3(const std::string& intensity_field) {
    return "# .PCD v0.7 - Point Cloud Data file format\n"
           "VERSION 0.7\n"
           "FIELDS x y z " +
           intensity_field +
           "\n"
           "SIZE 4 4 4 4\n"
           "TYPE F F F F\n"
           "COUNT 1 1 1 1\n"
           "WIDTH 3\n"
           "HEIGHT 1\n"
           "VIEWPOINT 0 0 0 1 0 0 0\n"
           "POINTS 3\n"
           "DATA binary\n";
}

const std::string kHeaderOf3 = HeaderOf3("intensity");
// Leaves out SIZE, TYPE and COUNT, so the reader falls back to one 4-byte float per field and a
// record takes 12 bytes. Several expected sizes further down depend on that.
const std::string kXYZ = "FIELDS x y z\n";

// Chosen for values that are easily lost on the way: 0.1, which has no exact binary form, a very
// small number, a NaN and a negative zero.
PointCloud<PointXYZI> ThreePoints() {
    return {PointXYZI(1.5f, -2.0f, 3.25f, 0.5f), PointXYZI(-0.1f, 7.0f, 1e-30f, 1.0f),
            PointXYZI(std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.0f, 0.25f)};
}

// Gives the bytes of a value as they lie in memory, so the type of the argument decides the width:
// Bytes(1.0) is 8 bytes, Bytes(-2.5f) is 4. It is meant for plain numbers; the bytes of an object
// holding pointers would be useless in a file.
template <class T>
std::string Bytes(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string FloatBytes(std::initializer_list<float> values) {
    std::string bytes;
    for (float v : values) bytes += Bytes(v);
    return bytes;
}

// Comparison with == would reject equal NaNs and accept 0.0 for -0.0, so the 16 bytes of each
// point are compared instead. The size check is fatal and returns first, which keeps the index
// within both clouds.
void ExpectSameBits(const PointCloud<PointXYZI>& a, const PointCloud<PointXYZI>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::memcmp(a[i].data(), b[i].data(), 16), 0) << i;
}

class PCDFile : public ::testing::Test {
  protected:
    // Reuses the same file name on each call, so a test may read several contents in turn.
    // Exceptions from the reader pass through to the test.
    PointCloud<PointXYZI> Read(const std::string& content) {
        WriteFile(dir / "in.pcd", content);
        PointCloud<PointXYZI> cloud;
        ReadPointCloudFromPCD(dir / "in.pcd", cloud, 0);
        return cloud;
    }

    TempDir dir;
};

std::string RecordsOf3() {
    std::string records;
    for (const auto& p : ThreePoints()) records += std::string(reinterpret_cast<const char*>(p.data()), 16);
    return records;
}

TEST_F(PCDFile, WrittenFileIsElevenHeaderLinesThenRawRecords) {
    // The name has no extension, yet the file appears as out.pcd. The call leaves the layout to
    // its default, which must equal the explicit intensity layout below, and the differing last
    // numbers 7 and 0 must not change a byte.
    WritePointCloudToPCD(dir / "out", ThreePoints(), 7);
    EXPECT_EQ(ReadFile(dir / "out.pcd"), kHeaderOf3 + RecordsOf3());
    WritePointCloudToPCD(dir / "explicit", ThreePoints(), 0, PCD_LAYOUT_INTENSITY);
    EXPECT_EQ(ReadFile(dir / "explicit.pcd"), kHeaderOf3 + RecordsOf3());
}

TEST_F(PCDFile, OlderRgbLayoutIsWrittenOnRequestAndReadsBackTheSame) {
    // Byte for byte the files of earlier releases: their readers and ours agree on them.
    const std::string older_file = HeaderOf3("rgb") + RecordsOf3();
    WritePointCloudToPCD(dir / "rgb", ThreePoints(), 0, PCD_LAYOUT_RGB);
    EXPECT_EQ(ReadFile(dir / "rgb.pcd"), older_file);
    // The records are the same in both layouts, so a file with a field called rgb must still
    // deliver its fourth float as intensity.
    ExpectSameBits(Read(older_file), ThreePoints());
}

TEST_F(PCDFile, RoundTripKeepsEveryBitIncludingIntensity) {
    PointCloud<PointXYZI> cloud = ThreePoints();
    for (int i = 0; i < 100000; ++i) cloud.emplace_back(i * 0.25f, -i * 0.001f, 1.0f / (i + 1), i / 1e5f);
    WritePointCloudToPCD(dir / "big.pcd", cloud, 0);
    // Starts with five points so that a reader that appended instead of replacing the contents
    // would return 100008 points rather than 100003.
    PointCloud<PointXYZI> back(5);
    ReadPointCloudFromPCD(dir / "big.pcd", back, 0);
    ExpectSameBits(back, cloud);
}

TEST_F(PCDFile, WriterForcesThePcdExtensionButQuotesTheGivenName) {
    WritePointCloudToPCD(dir / "frame.bin", ThreePoints(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "frame.pcd"));
    EXPECT_FALSE(std::filesystem::exists(dir / "frame.bin"));
    // The message must show the name as the caller wrote it, ending in .bin, although the file
    // actually opened would end in .pcd.
    const std::string name = dir / "missing/frame.bin";
    try {
        WritePointCloudToPCD(name, ThreePoints(), 0);
        ADD_FAILURE() << "no exception";
    } catch (const BadFile& e) {
        EXPECT_EQ(std::string(e.what()), "WritePointCloudToPCD: failed to open " + name);
    }
}

TEST_F(PCDFile, EmptyCloudThrowsBeforeTouchingTheFile) {
    // An existing file shows whether the writer opens its target before checking the cloud, since
    // opening for writing would truncate it. The last two checks cover the other half: no new file
    // may appear either.
    WriteFile(dir / "keep.pcd", "old content");
    try {
        WritePointCloudToPCD(dir / "keep.pcd", {}, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "WritePointCloudToPCD: unable to generate header");
    }
    EXPECT_EQ(ReadFile(dir / "keep.pcd"), "old content");
    EXPECT_THROW(WritePointCloudToPCD(dir / "new.pcd", {}, 0), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "new.pcd"));
}

TEST_F(PCDFile, NameFailures) {
    PointCloud<PointXYZI> cloud;
    EXPECT_THROW(WritePointCloudToPCD("", ThreePoints(), 0), NonexistentFile);
    EXPECT_THROW(ReadPointCloudFromPCD("", cloud, 0), NonexistentFile);
    // The content is a valid header with three records of 16 zero bytes, so only the upper-case
    // extension can be the reason for the refusal.
    WriteFile(dir / "cloud.PCD", kHeaderOf3 + std::string(48, '\0'));
    EXPECT_THROW(ReadPointCloudFromPCD(dir / "cloud.PCD", cloud, 0), UnsupportedFile);
    try {
        ReadPointCloudFromPCD(dir / "missing.pcd", cloud, 0);
        ADD_FAILURE() << "missing.pcd";
    } catch (const NonexistentFile& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ReadPointCloudsFromPCD: the source file doesn't exist: " + dir / "missing.pcd");
    }
    // A directory does exist, so it must be reported as a file that can't be opened and not as a
    // missing one.
    const std::string folder = dir / "sub.pcd";
    std::filesystem::create_directory(folder);
    try {
        ReadPointCloudFromPCD(folder, cloud, 0);
        ADD_FAILURE() << folder;
    } catch (const BadFile& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ReadPointCloudsFromPCD: the source file can't be opened: " + folder);
    }
}

TEST_F(PCDFile, WriteToAFullDeviceIsAnError) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The device opens normally and fails only when data reaches it. The few bytes of three points
    // can wait in the stream's buffer until it is flushed, so the error is seen only if the writer
    // checks its stream after that. The link supplies the .pcd name the writer insists on.
    std::filesystem::create_symlink("/dev/full", dir / "full.pcd");
    EXPECT_THROW(WritePointCloudToPCD(dir / "full.pcd", ThreePoints(), 0), BadFile);
}

// The shortest set of lines a binary file with explicit layout needs here: no comment line and no
// VIEWPOINT. WIDTH and POINTS agree because HEIGHT is 1.
std::string BinaryHeader(const std::string& fields, const std::string& size, const std::string& type,
                         const std::string& count, int points) {
    return "VERSION 0.7\nFIELDS " + fields + "\nSIZE " + size + "\nTYPE " + type + "\nCOUNT " + count +
           "\nWIDTH " + std::to_string(points) + "\nHEIGHT 1\nPOINTS " + std::to_string(points) +
           "\nDATA binary\n";
}

// A field's offset is the sum of size times count of the fields before it: rgb 0, z 4, pad 8, y
// 16, extra 20 and x 26, as extra takes 3 * 2 = 6 bytes. A record is thus 30 bytes, and x does not
// start at a multiple of 4.
TEST_F(PCDFile, BinaryFieldsAreFoundByNameAndOffset) {
    // rgb z y x, with an unused double and a 3-element field in front of x.
    const std::string content =
        BinaryHeader("rgb z pad y extra x", "4 4 8 4 2 4", "F F F F U F", "1 1 1 1 3 1", 2) +
        FloatBytes({0.5f, 3}) + Bytes(1.0) + FloatBytes({2}) + Bytes<uint16_t>(65535) + Bytes<uint16_t>(1) +
        Bytes<uint16_t>(2) + FloatBytes({1}) +  //
        FloatBytes({0.75f, 6}) + Bytes(1.0) + FloatBytes({5}) + std::string(6, '\0') + FloatBytes({4});
    ExpectSameBits(Read(content), {PointXYZI(1, 2, 3, 0.5f), PointXYZI(4, 5, 6, 0.75f)});
}

/// A record layout of some tool and the intensity our reader must take from it.
struct IntensityCase {
    const char* why;
    std::string fields;
    std::vector<float> record;  // one float per field
    float intensity;
};

// GoogleTest finds this overload through the namespace of the type and prints the case's
// description instead of a dump of its bytes.
void PrintTo(const IntensityCase& c, std::ostream* os) { *os << c.why; }

class PCDIntensity : public PCDFile, public ::testing::WithParamInterface<IntensityCase> {};

// Each case is turned into one binary and one ascii file with the same fields, and both must give
// the same point. All fields are single 4-byte floats, so the SIZE, TYPE and COUNT lines grow by
// one entry for each value of the record.
TEST_P(PCDIntensity, ComesFromTheIntensityFieldAndOnlyWithoutOneFromTheOlderLayout) {
    const auto& c = GetParam();
    const std::size_t n = c.record.size();
    std::string sizes;
    std::string types;
    std::string counts;
    std::string ascii;
    std::string bytes;
    for (float v : c.record) {
        sizes += " 4";
        types += " F";
        counts += " 1";
        // std::to_string prints six decimals, so a table value must be exact within them, such as
        // 0.125, for the ascii file to give the same bits as the binary one.
        ascii += std::to_string(v) + " ";
        bytes += Bytes(v);
    }
    // Guards the table itself: a record with more or fewer values than field names would produce a
    // header that fails for another reason.
    ASSERT_EQ(io::SplitString(c.fields, " ").size(), n);
    const std::string header =
        "FIELDS " + c.fields + "\nSIZE" + sizes + "\nTYPE" + types + "\nCOUNT" + counts + "\nPOINTS 1\nDATA ";
    // Expects the coordinates 1, 2 and 3 in every case, wherever the layout places them, so a new
    // row has to put these values under x, y and z.
    const PointXYZI expected(1, 2, 3, c.intensity);
    ExpectSameBits(Read(header + "binary\n" + bytes), {expected});
    ExpectSameBits(Read(header + "ascii\n" + ascii + "\n"), {expected});
}

INSTANTIATE_TEST_SUITE_P(
    Table, PCDIntensity,
    ::testing::Values(
        IntensityCase{"PointXYZI", "x y z intensity", {1, 2, 3, 9}, 9},
        IntensityCase{"PointXYZINormal",
                      "x y z intensity normal_x normal_y normal_z curvature",
                      {1, 2, 3, 9, 0.25f, 0.5f, 0.75f, 0.125f},
                      9},
        IntensityCase{"colour before intensity", "x y z rgb intensity", {1, 2, 3, 0.5f, 9}, 9},
        IntensityCase{"intensity before colour", "intensity x y z rgb", {9, 1, 2, 3, 0.5f}, 9},
        IntensityCase{"the older layout", "x y z rgb", {1, 2, 3, 0.5f}, 0.5f},
        IntensityCase{"the older layout with rgba", "x y z rgba", {1, 2, 3, 0.5f}, 0.5f},
        IntensityCase{"normals are never intensity", "x y z rgb normal_x", {1, 2, 3, 0.5f, 0.125f}, 0.5f},
        IntensityCase{"normals alone give none", "x y z normal_x normal_y normal_z", {1, 2, 3, 4, 5, 6}, 0},
        IntensityCase{"the last intensity of several", "x intensity y z intensity", {1, 8, 2, 3, 9}, 9}),
    [](const auto& info) {
        // Test names may contain only letters, digits and underscores, so "the older layout"
        // becomes the_older_layout. Two descriptions that differ only in punctuation would
        // collide. The cast is needed because std::isalnum is undefined for negative values.
        std::string name = info.param.why;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// The value 700 is taken as a number and converted to the float 700, not stored as the bit pattern
// of an integer. COUNT is left out and counts as 1.
TEST_F(PCDFile, IntegerIntensityIsConverted) {
    ExpectSameBits(
        Read("FIELDS x y z intensity\nSIZE 4 4 4 2\nTYPE F F F U\nPOINTS 1\nDATA ascii\n1 2 3 700\n"),
        {PointXYZI(1, 2, 3, 700)});
}

TEST_F(PCDFile, BinaryDataAfterTheLastRecordIsIgnored) {
    // The header announces 3 points of four floats, 12 in all; the file holds 14, so the last 8
    // bytes belong to no record.
    ExpectSameBits(Read(kHeaderOf3 + FloatBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})),
                   {PointXYZI(1, 2, 3, 4), PointXYZI(5, 6, 7, 8), PointXYZI(9, 10, 11, 12)});
}

TEST_F(PCDFile, AsciiWithBlankLinesAnyLayoutAndFewerLinesThanPoints) {
    // The first line reads y = 16 from hexadecimal, x = 1.5, intensity 255 and z = -3. In the next
    // line with data, 010 is octal and gives 8, and the carriage return after 4 counts as white
    // space. Blank lines use up no point, so the two points without values stay as constructed, at
    // the end of the cloud.
    const std::string content =
        "# comment\nVERSION .7\nFIELDS y x rgb z\nSIZE 4 4 4 4\nTYPE I F U F\nCOUNT 1 1 1 1\n"
        "WIDTH 4\nHEIGHT 1\nPOINTS 4\nDATA ascii\n"
        "0x10 1.5 255 -3\n\n   \n-2 2.5e3 010 4\r\n1 2\n";  // the short last line is skipped
    ExpectSameBits(Read(content),
                   {PointXYZI(1.5f, 16, -3, 255), PointXYZI(2500, -2, 4, 8), PointXYZI(), PointXYZI()});
}

TEST_F(PCDFile, KeywordsMatchByPrefixAndTheLastOfPointsAndHeightCounts) {
    // FIELDSX and DATA_ are accepted as FIELDS and DATA. POINTS first sets the number to 1, then
    // HEIGHT sets it again to WIDTH times HEIGHT, 2 * 1 = 2, so both data lines are read.
    const std::string content = "FIELDSX x y z\nWIDTH 2\nPOINTS 1\nHEIGHT 1\nDATA_ ascii\n1 2 3\n4 5 6\n";
    EXPECT_EQ(Read(content).size(), 2u);
}

TEST_F(PCDFile, AsciiWrittenWithTenSignificantDigitsReadsBack) {
    const PointCloud<PointXYZI> cloud{PointXYZI(1.5f, 0.1f, -123456.789f, 1e-7f)};
    PCDHeader header;
    // The first flag asks for ascii data, the second for compressed data. The header filled in
    // here then drives both write calls, which must run in this order on the same stream.
    ASSERT_TRUE(io::GenerateHeader(cloud, true, false, header));
    {
        std::ofstream ofs(dir / "ascii.pcd", std::ios::binary);
        ASSERT_TRUE(io::WritePCDHeader(ofs, header));
        ASSERT_TRUE(io::WritePCDData(ofs, header, cloud));
    }
    const std::string text = ReadFile(dir / "ascii.pcd");
    // Nine significant digits are enough to identify any float, so ten bring back the same bits.
    // The nearest float to 0.1 is therefore printed as 0.1000000015.
    EXPECT_NE(text.find("DATA ascii\n1.5 0.1000000015 -123456.7891 1.000000012e-07\n"), std::string::npos)
        << text;
    PointCloud<PointXYZI> back;
    ReadPointCloudFromPCD(dir / "ascii.pcd", back, 0);
    ExpectSameBits(back, cloud);
}

/// LZF data of literal runs only (at most 32 bytes each), as a compressor emits for data without repeats.
std::string LzfLiterals(const std::string& data) {
    std::string packed;
    for (std::size_t i = 0; i < data.size(); i += 32) {
        const std::string run = data.substr(i, 32);
        // A control byte below 32 announces a literal run of that value plus one bytes. For 40
        // input bytes the runs are 32 and 8 long, their control bytes are 31 and 7, and the result
        // takes 42 bytes. The substr call above shortens the last run by itself.
        packed += static_cast<char>(run.size() - 1);
        packed += run;
    }
    return packed;
}

/// "DATA binary_compressed" with its two sizes, as given, and the packed bytes.
std::string CompressedData(uint32_t packed_size, uint32_t unpacked_size, const std::string& packed) {
    // The sizes are written as given and not compared with the packed bytes, which lets the
    // malformed cases announce sizes that do not fit.
    return "DATA binary_compressed\n" + Bytes(packed_size) + Bytes(unpacked_size) + packed;
}

// Derives both sizes from the data, for files whose announcements are true.
std::string CompressedData(const std::string& unpacked) {
    const std::string packed = LzfLiterals(unpacked);
    return CompressedData(static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(unpacked.size()),
                          packed);
}

TEST_F(PCDFile, CompressedDataHoldsEachFieldOfAllPointsInTurn) {
    // Two points; an integer intensity and an unused three-byte field stand between x and y.
    const std::string unpacked = FloatBytes({1, 4}) + Bytes<uint16_t>(700) + Bytes<uint16_t>(65535) +
                                 "abcdef" + FloatBytes({2, 5, 3, 6});
    // A record would take 4 + 2 + 3 + 4 + 4 = 17 bytes, so two points unpack to 34. Stored field
    // by field, x starts at 0, intensity at 8, extra at 12, y at 18 and z at 26: each start is the
    // record offset times the number of points.
    const std::string header =
        "VERSION 0.7\nFIELDS x intensity extra y z\nSIZE 4 2 1 4 4\nTYPE F U U F F\nCOUNT 1 1 3 1 1\n"
        "WIDTH 2\nHEIGHT 1\nPOINTS 2\n";
    ExpectSameBits(Read(header + CompressedData(unpacked)),
                   {PointXYZI(1, 2, 3, 700), PointXYZI(4, 5, 6, 65535)});
}

TEST_F(PCDFile, CompressedDataRepeatsEarlierBytesByBackReference) {
    // One float 1.0 as a literal, then a back reference four bytes back copying twenty bytes.
    const std::string packed = '\x03' + FloatBytes({1}) + "\xE0\x0B\x03";
    // In the second instruction the top three bits of E0 are all set, so the length continues in
    // the next byte: 7 + 11 + 2 = 20 bytes. The distance is 3 + 1 = 4. Source and target overlap,
    // so the copy must run forwards byte by byte, repeating the one float until 24 bytes are
    // filled from 8 packed ones.
    ExpectSameBits(Read(kXYZ + "POINTS 2\n" + CompressedData(8, 24, packed)),
                   {PointXYZI(1, 1, 1, 0), PointXYZI(1, 1, 1, 0)});
}

TEST_F(PCDFile, CompressedDataIsNotWritten) {
    PCDHeader header;
    // The request for compression throws, but an empty cloud is turned down first with a plain
    // false, as the next line shows.
    EXPECT_THROW(io::GenerateHeader(ThreePoints(), false, true, header), std::runtime_error);
    EXPECT_FALSE(io::GenerateHeader({}, false, true, header));
}

struct MalformedCase {
    const char* why;
    std::string content;
    std::string exception;  // text of the BadFile, before the file name
    const char* warning;    // what the log must show first
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.why; }

// The reader wraps each failure in one of two texts, depending on whether the header or the data
// stage refused the file. The table names the stage along with the log message.
const std::string kBadHeader = "ReadPointCloudFromPCD: unable to read header";
const std::string kBadData = "ReadPointCloudFromPCD: unable to read data";

class MalformedPCD : public PCDFile, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedPCD, GivesBadFileAfterAWarning) {
    const auto& c = GetParam();
    WriteFile(dir / "bad.pcd", c.content);
    // Has to exist before the read, as the warning is logged during it. The cause is looked for in
    // the log because the exception text starts with just the stage and the file name.
    rangix::test::LogCapture log;
    PointCloud<PointXYZI> cloud;
    try {
        ReadPointCloudFromPCD(dir / "bad.pcd", cloud, 0);
        ADD_FAILURE() << "accepted";
    } catch (const BadFile& e) {
        // The reason follows the file's name where the reader gives one.
        EXPECT_EQ(std::string(e.what()).rfind(c.exception + (": " + dir / "bad.pcd"), 0), 0u) << e.what();
    }
    EXPECT_NE(log.Text().find(c.warning), std::string::npos) << log.Text();
}

// In "width times height overflows", 65536 * 65536 is 2^32, beyond a 32-bit int. The 24 bytes
// packed by LzfLiterals become 25, hence "only 25 follow". In the case that announces 1200 bytes,
// "\x01" stands apart from "ab" since a and b would otherwise be read as further hex digits. The
// bytes 20 00 are a back reference at the very start, with nothing unpacked yet to copy from, so 0
// bytes result.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedPCD,
    ::testing::Values(
        MalformedCase{"zero points", kXYZ + "POINTS 0\nDATA ascii\n", kBadHeader,
                      "CheckHeader: PCD has no data."},
        MalformedCase{"negative points", kXYZ + "POINTS -5\nDATA binary\n", kBadHeader, "PCD has no data."},
        MalformedCase{"no fields line gives records of no bytes", "POINTS 3\nDATA ascii\n1 2 3\n", kBadHeader,
                      "CheckHeader: PCD has no data."},
        MalformedCase{"no z field", "FIELDS x y rgb\nPOINTS 1\nDATA ascii\n1 2 3\n", kBadHeader,
                      "CheckHeader: Fields for point data are not complete."},
        MalformedCase{"field names are case-sensitive", "FIELDS X Y Z\nPOINTS 1\nDATA ascii\n1 2 3\n",
                      kBadHeader, "Fields for point data are not complete."},
        MalformedCase{"fields line without names", "FIELDS\nPOINTS 1\nDATA ascii\n", kBadHeader,
                      "ReadPCDHeader: Bad PCD file format."},
        MalformedCase{"two sizes for three fields", kXYZ + "SIZE 4 4\nPOINTS 1\nDATA ascii\n", kBadHeader,
                      "ReadPCDHeader: Bad PCD file format."},
        MalformedCase{"type values before fields", "TYPE F F F\n" + kXYZ + "POINTS 1\nDATA ascii\n",
                      kBadHeader, "ReadPCDHeader: Bad PCD file format."},
        MalformedCase{"four counts for three fields", kXYZ + "COUNT 1 1 1 1\nPOINTS 1\nDATA ascii\n",
                      kBadHeader, "ReadPCDHeader: Bad PCD file format."},
        MalformedCase{"size 0", kXYZ + "SIZE 4 0 4\nPOINTS 1\nDATA binary\n" + std::string(12, '\0'),
                      kBadHeader, "field 'y' has the invalid SIZE 0"},
        MalformedCase{"size 1000", kXYZ + "SIZE 4 4 1000\nPOINTS 1\nDATA binary\n" + std::string(2000, '\0'),
                      kBadHeader, "field 'z' has the invalid SIZE 1000"},
        MalformedCase{"negative size", kXYZ + "SIZE -4 4 4\nPOINTS 1\nDATA binary\n", kBadHeader,
                      "invalid SIZE -4"},
        MalformedCase{"count 0 would put z past the record",
                      kXYZ + "COUNT 1 1 0\nPOINTS 1\nDATA binary\n" + std::string(8, '\0'), kBadHeader,
                      "field 'z' has the invalid COUNT 0"},
        MalformedCase{"count too large for a record", kXYZ + "COUNT 1 1 2000000000\nPOINTS 1\nDATA binary\n",
                      kBadHeader, "too large"},
        MalformedCase{"size beyond int", kXYZ + "SIZE 4 4 99999999999\nPOINTS 1\nDATA binary\n", kBadHeader,
                      "ReadPCDHeader: Bad PCD file format."},
        MalformedCase{"width times height overflows", kXYZ + "WIDTH 65536\nHEIGHT 65536\nDATA binary\n",
                      kBadHeader, "WIDTH times HEIGHT is out of range"},
        MalformedCase{"header line over 1023 characters",
                      kXYZ + "# " + std::string(1100, 'c') + "\nPOINTS 1\nDATA ascii\n1 2 3\n", kBadHeader,
                      "longer than 1023 characters"},
        MalformedCase{"billions of binary points in a small file",
                      kXYZ + "POINTS 2000000000\nDATA binary\n" + std::string(24, '\0'), kBadData,
                      "ReadPCDData: Failed to read data record."},
        MalformedCase{"binary cut inside a record", kXYZ + "POINTS 2\nDATA binary\n" + std::string(20, '\0'),
                      kBadData, "ReadPCDData: Failed to read data record."},
        MalformedCase{"binary with no data at all", kXYZ + "POINTS 1\nDATA binary\n", kBadData,
                      "ReadPCDData: Failed to read data record."},
        MalformedCase{"billions of ascii points in a small file",
                      kXYZ + "POINTS 2000000000\nDATA ascii\n1 2 3\n", kBadData,
                      "more than the file can hold"},
        MalformedCase{"a half-precision x, which PCD does not define",
                      "FIELDS x y z\nSIZE 2 4 4\nTYPE F F F\nPOINTS 1\nDATA binary\n" + std::string(10, '\0'),
                      kBadData, "field 'x' has TYPE F SIZE 2, which is not a number PCD defines"},
        MalformedCase{"a three-byte integer z",
                      "FIELDS x y z\nSIZE 4 4 3\nTYPE F F I\nPOINTS 1\nDATA ascii\n1 2 3\n", kBadData,
                      "field 'z' has TYPE I SIZE 3"},
        MalformedCase{"an intensity of an unknown type",
                      "FIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE F F F Q\nPOINTS 1\nDATA ascii\n1 2 3 4\n",
                      kBadData, "field 'intensity' has TYPE Q SIZE 4"},
        MalformedCase{"compressed data without its sizes",
                      kXYZ + "POINTS 2\nDATA binary_compressed\n" + std::string(4, '\0'), kBadData,
                      "the compressed data ends before its two sizes"},
        MalformedCase{"compressed data of another size than the records",
                      kXYZ + "POINTS 2\n" + CompressedData(std::string(25, 'a')), kBadData,
                      "the compressed data unpacks to 25 bytes, but 2 points of 12 bytes are 24 bytes"},
        MalformedCase{"compressed data longer than the file",
                      kXYZ + "POINTS 2\n" + CompressedData(100, 24, LzfLiterals(std::string(24, 'a'))),
                      kBadData, "the compressed data announces 100 bytes, but only 25 follow"},
        MalformedCase{"compressed data too small for what it announces",
                      kXYZ + "POINTS 100\n" +
                          CompressedData(3, 1200,
                                         "\x01"
                                         "ab"),
                      kBadData, "3 compressed bytes cannot unpack to 1200 bytes"},
        MalformedCase{"LZF data that refers back before its start",
                      kXYZ + "POINTS 2\n" + CompressedData(2, 24, std::string("\x20\x00", 2)), kBadData,
                      "LZF unpacked 0 of the 24 bytes announced"},
        MalformedCase{"LZF data that ends early",
                      kXYZ + "POINTS 2\n" + CompressedData(13, 24, LzfLiterals(std::string(12, 'a'))),
                      kBadData, "LZF unpacked 12 of the 24 bytes announced"},
        MalformedCase{"ascii data line over 1023 characters",
                      kXYZ + "POINTS 2\nDATA ascii\n1 2 3\n1 2 3" + std::string(1100, ' ') + "\n", kBadData,
                      "longer than 1023 characters"}),
    [](const auto& info) {
        // The same naming rule as for the intensity table applies, so descriptions must remain
        // distinct once blanks, commas and hyphens have turned into underscores.
        std::string name = info.param.why;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST_F(PCDFile, FailedBinaryReadLeavesTheCloudEmpty) {
    // Three records of 12 bytes need 36 bytes and only 30 are present. The cloud starts with three
    // points, so neither the old contents nor the two complete records may remain after the
    // exception.
    WriteFile(dir / "short.pcd", kXYZ + "POINTS 3\nDATA binary\n" + std::string(30, '\0'));
    PointCloud<PointXYZI> cloud = ThreePoints();
    EXPECT_THROW(ReadPointCloudFromPCD(dir / "short.pcd", cloud, 0), BadFile);
    EXPECT_TRUE(cloud.empty());
}

TEST_F(PCDFile, HeaderWithoutDataLineReadsAsEmptyAsciiPoints) {
    // The header ends with the file: the announced points exist but no line gave them values.
    const auto cloud = Read(kXYZ + "POINTS 2\n");
    // Without a DATA line the file counts as ascii, and missing ascii lines are not an error,
    // unlike missing binary records.
    ExpectSameBits(cloud, {PointXYZI(), PointXYZI()});
}

TEST(PCDSplitString, Cases) {
    using V = std::vector<std::string>;
    // The second argument is a set of single separator characters. Runs of them count as one and
    // no empty parts are returned, also not at either end. The parentheses around V{...} keep the
    // macro from splitting its arguments at the commas.
    EXPECT_EQ(io::SplitString("  a\tb  c \r\n", " \t\r\n"), (V{"a", "b", "c"}));
    EXPECT_EQ(io::SplitString("a,,b,", ","), (V{"a", "b"}));
    EXPECT_EQ(io::SplitString("", " "), V{});
    // With no separators the result is empty, not the whole text as one part.
    EXPECT_EQ(io::SplitString("abc", ""), V{});
    EXPECT_EQ(io::SplitString("   ", " "), V{});
}

/// One numeric type of PCD in the x field of a file: its bytes and text, and the float it must give.
struct NumericType {
    const char* type;
    int size;
    std::string bytes;
    const char* text;
    float expected;
};

void PrintTo(const NumericType& t, std::ostream* os) { *os << t.type << t.size; }

class PCDNumericType : public PCDFile, public ::testing::WithParamInterface<NumericType> {};

TEST_P(PCDNumericType, ConvertsToTheFloatOfThePointInBinaryAndAscii) {
    const NumericType& t = GetParam();
    // The tested type is used for x and for rgb, so the conversion is checked for a coordinate and
    // for intensity. For a 1-byte type the record has 1 + 4 + 4 + 1 = 10 bytes and y starts at
    // byte 1, so offsets must follow the sizes in the header.
    const std::string header = "FIELDS x y z rgb\nSIZE " + std::to_string(t.size) + " 4 4 " +
                               std::to_string(t.size) + "\nTYPE " + t.type + " F F " + t.type +
                               "\nPOINTS 1\nDATA ";
    const PointXYZI expected(t.expected, 2, 3, t.expected);
    ExpectSameBits(Read(header + "binary\n" + t.bytes + FloatBytes({2, 3}) + t.bytes), {expected});
    ExpectSameBits(Read(header + "ascii\n" + t.text + " 2 3 " + t.text + "\n"), {expected});
}

// The values expose a wrong choice of type: 255, 65535, 4000000000 and 2^63 would turn negative if
// read as signed, and -2^40 does not fit in 32 bits. The integers are all exactly representable as
// floats, so a comparison of bits is possible.
INSTANTIATE_TEST_SUITE_P(
    Table, PCDNumericType,
    ::testing::Values(NumericType{"I", 1, Bytes<int8_t>(-128), "-128", -128.0f},
                      NumericType{"U", 1, Bytes<uint8_t>(255), "255", 255.0f},
                      NumericType{"I", 2, Bytes<int16_t>(-32768), "-32768", -32768.0f},
                      NumericType{"U", 2, Bytes<uint16_t>(65535), "65535", 65535.0f},
                      NumericType{"I", 4, Bytes<int32_t>(-70000), "-70000", -70000.0f},
                      NumericType{"U", 4, Bytes<uint32_t>(4000000000u), "4000000000", 4e9f},
                      NumericType{"I", 8, Bytes<int64_t>(-(int64_t{1} << 40)), "-1099511627776",
                                  -1099511627776.0f},
                      NumericType{"U", 8, Bytes<uint64_t>(uint64_t{1} << 63), "9223372036854775808",
                                  9223372036854775808.0f},
                      NumericType{"F", 4, Bytes(-2.5f), "-2.5", -2.5f},
                      // A double is rounded to the nearest float, not read as zero.
                      NumericType{"F", 8, Bytes(1234.5678901234), "1234.5678901234", 1234.5678901234f}),
    [](const auto& info) { return std::string(info.param.type) + std::to_string(info.param.size); });

TEST(PCDUnpack, BinaryElementsByTypeAndSize) {
    const int8_t i8 = -5;
    const uint16_t u16 = 65535;
    const int32_t i32 = -70000;
    const uint32_t u32 = 4000000000u;
    const float f = 2.5f;
    const double d = 2.5;
    // Takes its argument by reference so that the pointer refers to the variable of the test. With
    // a copy it would point to a parameter that is gone when the element is unpacked.
    auto raw = [](const auto& v) { return reinterpret_cast<const char*>(&v); };
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(i8), 'I', 1), -5.0f);
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(u16), 'U', 2), 65535.0f);
    // The same two bytes as in the line above, all bits set: 65535 as unsigned, -1 as signed. Only
    // the type letter decides.
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(u16), 'I', 2), -1.0f);
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(i32), 'I', 4), -70000.0f);
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(u32), 'U', 4), 4e9f);
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(f), 'F', 4), 2.5f);
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(d), 'F', 8), 2.5f);
    const int64_t i64 = -(int64_t{1} << 40);
    const uint64_t u64 = uint64_t{1} << 63;
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(i64), 'I', 8), -1099511627776.0f);
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(u64), 'U', 8), 9223372036854775808.0f);
    // Not numbers PCD defines: the reader refuses files whose point fields have them.
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(u16), 'F', 2), 0.0f);
    // A type letter that is not known gives 0 instead of an exception, so the function alone does
    // not reveal a bad type to its caller.
    EXPECT_EQ(io::UnpackBinaryPCDElement(raw(f), 'X', 4), 0.0f);
}

TEST(PCDUnpack, AsciiTokensByType) {
    // Integer tokens take their base from the prefix: 0x10 is 16, and the leading zero makes 010
    // octal, hence 8.
    EXPECT_EQ(io::UnpackASCIIPCDElement("0x10", 'I', 4), 16.0f);
    EXPECT_EQ(io::UnpackASCIIPCDElement("010", 'U', 4), 8.0f);
    EXPECT_EQ(io::UnpackASCIIPCDElement("-7", 'I', 1), -7.0f);
    EXPECT_EQ(io::UnpackASCIIPCDElement("1.25e2", 'F', 4), 125.0f);
    // With an integer type, parsing stops at the decimal point and drops the rest. Text that is
    // not a number and an unknown type both give 0, as the next two lines show.
    EXPECT_EQ(io::UnpackASCIIPCDElement("1.25", 'I', 4), 1.0f);
    EXPECT_EQ(io::UnpackASCIIPCDElement("abc", 'F', 4), 0.0f);
    EXPECT_EQ(io::UnpackASCIIPCDElement("3", 'X', 4), 0.0f);
}

}  // namespace
}  // namespace tovan::lidar
