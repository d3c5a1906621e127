// Damaged and foreign source files. A recording cut off inside its last record (a power loss) reads
// silently; damage with records after it is passed over and reported, and the records after it are read;
// a file that is not a recording at all is refused. Each damaged case is compared with the reading of a
// file made of just the records that survived the damage.

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/Exceptions.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "support/Calibration.h"
#include "support/LogCapture.h"
#include "support/Packets.h"
#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::RecordBytes;
using rangix::test::SourceFileBytes;
using rangix::test::TempDir;
using rangix::test::WriteFile;

constexpr std::size_t kHeader = 60;
constexpr std::size_t kRecord = 1484;
constexpr std::size_t kPackets = 12;

/// Packet i of the test recording: every packet decodes, and the frame flag turns every second packet,
/// so the twelve packets make six frames.
VelkaFPGAData Packet(std::size_t i) {
    rangix::test::GroupFields g;
    g.azimuth = static_cast<uint16_t>(2500 + i);
    g.raw_elevation = 2500;
    g.distance = 1000;
    auto packet = rangix::test::MakePacket(0, g);
    rangix::test::SetDirection(packet, (i / 2) % 2 == 1);
    return packet;
}

VelkaFileHeader Header() {
    VelkaFileHeader h;
    h.frame_number = 10;
    h.echo_number = 1;
    h.factor_number = 5;
    h.step1 = h.step2 = h.step3 = h.step4 = 10;
    return h;
}

/// The recording made of the packets whose indices are listed.
std::string Recording(const std::vector<std::size_t>& indices) {
    std::vector<VelkaFPGAData> packets;
    for (std::size_t i : indices) packets.push_back(Packet(i));
    return SourceFileBytes(Header(), packets);
}

std::vector<std::size_t> AllBut(std::vector<std::size_t> gone) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < kPackets; ++i) {
        if (std::find(gone.begin(), gone.end(), i) == gone.end()) kept.push_back(i);
    }
    return kept;
}

std::string PseudoRandomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator() & 0xFF);
    return bytes;
}

/// The beginning of a PNG picture: signature, header chunk of a 640 × 480 RGBA image, then image data.
std::string RenamedPicture() {
    const std::string signature("\x89PNG\r\n\x1a\n", 8);
    const std::string ihdr("\0\0\0\x0dIHDR\0\0\x02\x80\0\0\x01\xe0\x08\x06\0\0\0\x91\x5d\xe4\x3a", 25);
    const std::string idat =
        std::string("\0\0\x10\0IDAT", 8) + PseudoRandomBytes(4096, 7) + "\x12\x34\x56\x78";
    return signature + ihdr + idat + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
}

struct Damage {
    const char* why;
    std::string bytes;                   ///< the damaged file
    std::vector<std::size_t> surviving;  ///< packets that must be read, in order
    std::vector<SkippedRegion> skipped;  ///< the damaged places reported
    uint64_t truncated;                  ///< bytes of a last record cut off
    std::string error;                   ///< the start of the error after "<path>: ", or empty
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.why; }

std::vector<Damage> Cases() {
    const std::string intact = Recording(AllBut({}));
    std::vector<Damage> cases;

    cases.push_back({"power loss inside the last record reads silently",
                     intact.substr(0, intact.size() - 700),
                     AllBut({11}),
                     {},
                     kRecord - 700,
                     ""});
    cases.push_back({"power loss inside the last record header reads silently",
                     intact.substr(0, intact.size() - kRecord + 10),
                     AllBut({11}),
                     {},
                     10,
                     ""});

    std::string flipped = intact;
    const std::size_t fifth = kHeader + 5 * kRecord;
    flipped[fifth + 8 + 1] ^= 0x10;  // capture_len of record 5: 1468 becomes 5564
    cases.push_back({"a bit flipped in a record length skips that record only",
                     flipped,
                     AllBut({5}),
                     {{fifth, kRecord}},
                     0,
                     ""});

    std::string junk = intact;
    const std::size_t inside_fourth = kHeader + 4 * kRecord + 700;
    junk.insert(inside_fourth, PseudoRandomBytes(3000, 1));
    cases.push_back({"a junk block inside a record skips the record and the junk",
                     junk,
                     AllBut({4}),
                     {{kHeader + 4 * kRecord, kRecord + 3000}},
                     0,
                     ""});

    std::string two = intact;
    two[kHeader + 2 * kRecord + 16] = 0;         // start marker of packet 2
    two[kHeader + 9 * kRecord + 16 + 1462] = 0;  // end marker of packet 9
    cases.push_back({"two packets without their markers are two damaged places",
                     two,
                     AllBut({2, 9}),
                     {{kHeader + 2 * kRecord, kRecord}, {kHeader + 9 * kRecord, kRecord}},
                     0,
                     ""});

    cases.push_back({"zeros in place of the first records",
                     std::string(intact).replace(kHeader, 3 * kRecord, 3 * kRecord, '\0'),
                     AllBut({0, 1, 2}),
                     {{kHeader, 3 * kRecord}},
                     0,
                     ""});

    const std::string random = PseudoRandomBytes(3 << 20, 42);
    cases.push_back({"three megabytes of random bytes are not a recording",
                     random,
                     {},
                     {},
                     0,
                     "its header's data type "});
    cases.push_back({"a picture renamed .vk is not a recording",
                     RenamedPicture(),
                     {},
                     {},
                     0,
                     "its header's data type 1196314761 is neither FPGA (0) nor DSP (1) and no record "
                     "follows the header"});
    return cases;
}

class DamagedSourceFile : public ::testing::TestWithParam<Damage> {
  protected:
    void SetUp() override {
        params = rangix::test::IdentityCalibration();
        ASSERT_TRUE(processing::InitDeviceParams(params.get()));
    }

    std::vector<std::size_t> Sizes(const std::string& path, SourceReadStatus* status = nullptr) {
        VelkaFileHeader header;
        std::vector<PointCloud<PointXYZI>> clouds;
        if (status) {
            ReadPointCloudsFromSource<PointXYZI>(path, *params, header, clouds, {}, *status);
        } else {
            ReadPointCloudsFromSource<PointXYZI>(path, *params, header, clouds, {});
        }
        std::vector<std::size_t> sizes;
        for (const auto& cloud : clouds) sizes.push_back(cloud.size());
        return sizes;
    }

    std::shared_ptr<VelkaDeviceParameter> params;
    TempDir dir;
};

TEST_P(DamagedSourceFile, RecoversTheSurvivingRecordsAndReportsTheRest) {
    const Damage& c = GetParam();
    const std::string path = dir / "Source000001.vk";
    WriteFile(path, c.bytes);
    SourceReadStatus status;
    status.skipped_bytes = 99;  // a status is filled afresh by every reading

    if (!c.error.empty()) {
        try {
            Sizes(path, &status);
            FAIL() << "read a file that is not a recording";
        } catch (const BadFile& e) {
            const std::string prefix =
                "ReadPointCloudsFromSource: the file is not a recording: " + path + ": ";
            EXPECT_EQ(std::string(e.what()).rfind(prefix + c.error, 0), 0u) << e.what();
        }
        return;
    }

    const std::string reference = dir / "Reference.vk";
    WriteFile(reference, Recording(c.surviving));
    const auto sizes = Sizes(path, &status);
    EXPECT_EQ(sizes, Sizes(reference));
    EXPECT_EQ(status.skipped_regions, c.skipped.size());
    uint64_t total = 0;
    ASSERT_EQ(status.regions.size(), c.skipped.size());
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
        EXPECT_EQ(status.regions[i].offset, c.skipped[i].offset) << i;
        EXPECT_EQ(status.regions[i].bytes, c.skipped[i].bytes) << i;
        total += c.skipped[i].bytes;
    }
    EXPECT_EQ(status.skipped_bytes, total);
    EXPECT_EQ(status.truncated_bytes, c.truncated);
    EXPECT_TRUE(status.header_problem.empty()) << status.header_problem;

    // The streaming reader meets the same damage.
    SourceReadStatus streamed;
    VelkaFileHeader header;
    const std::function<bool(PointCloud<PointXYZI>&, bool)> count = [](PointCloud<PointXYZI>&, bool) {
        return true;
    };
    // It passes the same frames, but for an empty open frame at the end.
    const std::size_t frames = !sizes.empty() && sizes.back() == 0 ? sizes.size() - 1 : sizes.size();
    EXPECT_EQ(StreamPointCloudsFromSource<PointXYZI>(path, *params, header, count, streamed), frames);
    EXPECT_EQ(streamed.skipped_bytes, status.skipped_bytes);
    EXPECT_EQ(streamed.truncated_bytes, status.truncated_bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedSourceFile, ::testing::ValuesIn(Cases()), [](const auto& info) {
    std::string name = info.param.why;
    for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

TEST_F(DamagedSourceFile, WithoutAStatusEachDamagedPlaceIsLoggedWithItsFile) {
    std::string flipped = Recording(AllBut({}));
    flipped[kHeader + 5 * kRecord + 9] ^= 0x10;
    const std::string path = dir / "Source000002.vk";
    WriteFile(path, flipped);
    rangix::test::LogCapture log;
    EXPECT_EQ(Sizes(path), Sizes([&] {
                  const std::string reference = dir / "Reference.vk";
                  WriteFile(reference, Recording(AllBut({5})));
                  return reference;
              }()));
    EXPECT_NE(
        log.Text().find("ReadPointCloudsFromSource: " + path + ": 1484 damaged bytes skipped at offset " +
                        std::to_string(kHeader + 5 * kRecord)),
        std::string::npos)
        << log.Text();
}

TEST_F(DamagedSourceFile, ADamagedHeaderBeforeWholeRecordsIsReadAndTold) {
    VelkaFileHeader h = Header();
    h.step2 = 0x01000000;  // a bit flip in the header
    const std::string path = dir / "Source000003.vk";
    WriteFile(path, SourceFileBytes(h, {Packet(0), Packet(1), Packet(2)}));
    SourceReadStatus status;
    EXPECT_EQ(Sizes(path, &status).size(), 2u);
    EXPECT_EQ(status.header_problem, "interval of 16777216 lines exceeds 4096");
    EXPECT_FALSE(status.Damaged());
}

TEST_F(DamagedSourceFile, AnAllZeroHeaderIsARecordingHeader) {
    const std::string path = dir / "Source000004.vk";
    WriteFile(path, std::string(kHeader, '\0'));
    SourceReadStatus status;
    EXPECT_EQ(Sizes(path, &status), std::vector<std::size_t>{0});
    EXPECT_TRUE(status.header_problem.empty());
}

}  // namespace
}  // namespace tovan::lidar
