// Hostile source files: each case runs in a child process limited to 2 GiB of address space, and must end
// in the error the reader specifies (or in a quiet end of reading), never in a crash or an allocation
// failure.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "support/Calibration.h"
#include "support/Isolated.h"
#include "support/Packets.h"
#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::RecordBytes;
using rangix::test::SourceFileBytes;
using rangix::test::TempDir;
using rangix::test::WriteFile;

// "{path}" in an expected outcome stands for the path the case wrote.
const std::string kIncomplete = "BadFile: ReadPointCloudsFromSource: the source file is incomplete: {path}";
const std::string kCannotOpen = "BadFile: ReadPointCloudsFromSource: the source file can't be opened: {path}";

/// A packet whose groups all decode on the identity calibration, with the given frame flag.
VelkaFPGAData Packet(bool flag) {
    rangix::test::GroupFields g;
    g.azimuth = 2520;
    g.raw_elevation = 2500;
    g.distance = 1000;
    auto packet = rangix::test::MakePacket(0, g);
    rangix::test::SetDirection(packet, flag);
    return packet;
}

// Ten lines in each of four steps, one echo and factor 5 are modest settings, so a case built on
// this header gets its outcome from what it changes or appends, not from the header itself.
VelkaFileHeader PlainHeader() {
    VelkaFileHeader h;
    h.echo_number = 1;
    h.factor_number = 5;
    h.step1 = h.step2 = h.step3 = h.step4 = 10;
    return h;
}

// With no packets the file is just the 60-byte header, so substr(0, 59) in the table leaves it
// exactly one byte short.
std::string Header(const VelkaFileHeader& h) { return SourceFileBytes(h, {}); }

struct HostileSource {
    const char* why;
    std::function<std::string(const TempDir&)> make;  ///< writes the input, returns the path to read
    std::string expected;  ///< "N clouds, P points[, S bytes skipped]" or the error
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const HostileSource& c, std::ostream* os) { *os << c.why; }

std::string Written(const TempDir& dir, const std::string& bytes) {
    const std::string path = dir / "Source000000.vk";
    WriteFile(path, bytes);
    return path;
}

// Has to stay below kIncomplete and kCannotOpen: their text is copied in while this table is
// initialised, and globals of one source file are initialised from top to bottom.
const std::vector<HostileSource> kCases = {
    {"an empty file has no header", [](const TempDir& d) { return Written(d, ""); }, kIncomplete},
    {"a header cut at 59 bytes",
     [](const TempDir& d) { return Written(d, Header(PlainHeader()).substr(0, 59)); }, kIncomplete},
    {"a directory named like a recording",
     [](const TempDir& d) {
         // The path exists and its extension is accepted, so the error expected here comes from
         // the opening itself.
         std::filesystem::create_directory(d / "dir.vk");
         return d / "dir.vk";
     },
     kCannotOpen},
    {"factor 0, echo number 0 and four billion steps size no reservation beyond the file",
     [](const TempDir& d) {
         // Factor and echo number keep the header's defaults. The four steps add up to
         // 17179869180, more than 32 bits hold, while the file has a single packet.
         VelkaFileHeader h;
         h.step1 = h.step2 = h.step3 = h.step4 = 0xFFFFFFFF;
         return Written(d, SourceFileBytes(h, {Packet(false)}));
     },
     "1 clouds, 143 points"},
    {"a record announcing four gibibytes is skipped as damage",
     [](const TempDir& d) {
         // The second record is whole, 16 + 1468 = 1484 bytes, but lies about its length. If it
         // were read, its turned flag would close the frame and the outcome would be 2 clouds and
         // 286 points.
         return Written(
             d, SourceFileBytes(PlainHeader(), {Packet(false)}) + RecordBytes(Packet(true), 0xFFFFFFFF));
     },
     "1 clouds, 143 points, 1484 bytes skipped"},
    {"a packet cut short ends the reading",
     [](const TempDir& d) {
         // The last record keeps 1384 of its 1484 bytes. A cut tail is not damage, so the expected
         // text has no skipped bytes, unlike the case above.
         const std::string bytes = SourceFileBytes(PlainHeader(), {Packet(false), Packet(true)});
         return Written(d, bytes.substr(0, bytes.size() - 100));
     },
     "1 clouds, 143 points"},
    {"the DSP data type with records",
     [](const TempDir& d) {
         VelkaFileHeader h = PlainHeader();
         h.file_type = 1;
         return Written(d, SourceFileBytes(h, {Packet(false)}));
     },
     "BadFile: ReadPointCloudsFromSource: the data type in file is incorrect: {path}"},
    {"a frame boundary in every packet: thousands of one-packet frames",
     [](const TempDir& d) {
         // Each cloud holds one or two packets at most. If all 3000 clouds kept even a megabyte of
         // reserved space, the child would pass its 2 GiB limit.
         VelkaFileHeader h = PlainHeader();
         h.factor_number = 1;
         h.echo_number = 15;
         std::vector<VelkaFPGAData> packets;
         // The packet that turns the flag belongs to the frame it closes: the first frame takes
         // two packets, the other 2998 packets make a frame each, and an empty open frame ends the
         // list. That is 2999 + 1 = 3000 clouds and 3000 × 143 points.
         for (int i = 0; i < 3000; ++i) packets.push_back(Packet(i % 2 == 1));
         return Written(d, SourceFileBytes(h, packets));
     },
     "3000 clouds, 429000 points"},
    {"three gibibytes of zeros after the header are searched through and skipped",
     [](const TempDir& d) {
         const std::string path = Written(d, Header(PlainHeader()));
         // Growing the file fills it with zeros up to 3 GiB in total, header included, hence the
         // 60 subtracted from the expected count. It is larger than the child's address space, so
         // it can't be held in memory whole.
         std::filesystem::resize_file(path, std::uintmax_t{3} << 30);
         return path;
     },
     "1 clouds, 0 points, " + std::to_string((std::uintmax_t{3} << 30) - 60) + " bytes skipped"},
    {"an empty name", [](const TempDir&) { return std::string(); },
     "NonexistentFile: ReadPointCloudsFromSource: the file name is empty"},
    {"an extension beyond .vk", [](const TempDir& d) { return Written(d, "") + "/../Source000000.vkx"; },
     "UnsupportedFile: ReadPointCloudsFromSource: the file extension is not '.vk': {path}"},
};

template <class T>
std::string ReadInChild(const std::string& path, VelkaDeviceParameter& params) {
    const auto outcome = rangix::test::RunIsolated([&] {
        return rangix::test::ReaderOutcome([&] {
            VelkaFileHeader header;
            std::vector<PointCloud<T>> clouds;
            SourceReadStatus status;
            ReadPointCloudsFromSource<T>(path, params, header, clouds, {}, status);
            std::size_t points = 0;
            for (const auto& cloud : clouds) points += cloud.size();
            // Skipped bytes are added just when the status reports damage, so an expected text
            // without them also asserts that none was reported.
            return std::to_string(clouds.size()) + " clouds, " + std::to_string(points) + " points" +
                   (status.Damaged() ? ", " + std::to_string(status.skipped_bytes) + " bytes skipped" : "");
        });
    });
    // No expected outcome begins with this prefix, so a child that did not return fails the
    // comparison whatever text it left.
    return (outcome.returned ? "" : "CHILD FAILED: ") + outcome.text;
}

class HostileSourceFile : public ::testing::TestWithParam<HostileSource> {};

TEST_P(HostileSourceFile, EndsInTheSpecifiedOutcomeForBothPointTypes) {
    auto params = rangix::test::IdentityCalibration();
    ASSERT_TRUE(processing::InitDeviceParams(params.get()));
    TempDir dir;
    const std::string path = GetParam().make(dir);
    std::string expected = GetParam().expected;
    // The path is known once make has run, so it is filled in here. One replacement is enough
    // because no expected text holds the placeholder twice; 6 is its length.
    if (const auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    // Both point types must give the same text, since clouds and points are counted by packets and
    // not by what a point stores.
    EXPECT_EQ(ReadInChild<PointXYZI>(path, *params), expected);
    EXPECT_EQ(ReadInChild<PointRawData>(path, *params), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileSourceFile, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.why;
    // GoogleTest accepts letters, digits and underscores in a test name and refuses duplicates, so
    // two cases must differ in more than punctuation. The cast is needed because isalnum is
    // undefined for a negative char.
    for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

}  // namespace
}  // namespace tovan::lidar
