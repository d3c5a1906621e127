#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <rangix/Rangix.h>

#include "support/Calibration.h"
#include "support/Packets.h"
#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

namespace fs = std::filesystem;
using rangix::test::TempDir;

constexpr uint64_t kRecordSize = sizeof(VelkaPacketHeader) + sizeof(VelkaFPGAData);

/// A valid measurement packet carrying its sequence number in the reserved word.
std::shared_ptr<RawDataBase> NumberedPacket(uint32_t seq) {
    auto packet = std::make_shared<VelkaFPGAData>(rangix::test::MakePacket(0, {}));
    packet->reserved = seq;
    return packet;
}

LidarParameter SomeParameters(uint32_t variant) {
    LidarParameter p;
    p.echo_num = 1 + variant % 3;
    p.view.frame = 10 + variant;
    for (int i = 0; i < 4; ++i) p.view.steps[i] = 100 + variant + static_cast<uint32_t>(i);
    for (int i = 0; i < 5; ++i)
        p.view.perspectives[i] = -10.0f + 5.0f * static_cast<float>(i) + 0.5f * variant;
    p.laser = {3 + variant % 5, 1 + variant % 10, 7};
    return p;
}

bool SameHeader(const VelkaFileHeader& a, const VelkaFileHeader& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/// One recorded file, checked record by record.
struct RecordedFile {
    std::string name;
    VelkaFileHeader header;
    std::vector<uint32_t> sequence;           ///< sequence numbers of its packets, in file order
    std::vector<VelkaPacketHeader> captures;  ///< the capture header of each record
    uint64_t size = 0;
};

/// Parses a file the recorder wrote, failing the test on anything but a header and whole records.
RecordedFile ParseFile(const fs::path& path) {
    const std::string bytes = rangix::test::ReadFile(path);
    RecordedFile file;
    file.name = path.filename().string();
    file.size = bytes.size();
    EXPECT_GE(bytes.size(), sizeof(VelkaFileHeader)) << file.name;
    if (bytes.size() < sizeof(VelkaFileHeader)) return file;
    std::memcpy(&file.header, bytes.data(), sizeof file.header);
    EXPECT_EQ((bytes.size() - sizeof(VelkaFileHeader)) % kRecordSize, 0u) << file.name << ": split record";
    for (std::size_t at = sizeof(VelkaFileHeader); at + kRecordSize <= bytes.size(); at += kRecordSize) {
        VelkaPacketHeader capture;
        std::memcpy(&capture, bytes.data() + at, sizeof capture);
        VelkaFPGAData packet;
        std::memcpy(&packet, bytes.data() + at + sizeof capture, sizeof packet);
        EXPECT_EQ(capture.capture_len, 1468u);
        EXPECT_EQ(capture.len, 1468u);
        EXPECT_LT(capture.msec, 1000u);
        EXPECT_TRUE(IsVelkaFPGAPacket(&packet, sizeof packet)) << file.name << " at " << at;
        file.sequence.push_back(packet.reserved);
        file.captures.push_back(capture);
    }
    return file;
}

/// Every source file of the folder, in name order.
std::vector<RecordedFile> ParseFolder(const fs::path& folder) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".vk") paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<RecordedFile> files;
    for (const auto& p : paths) files.push_back(ParseFile(p));
    return files;
}

std::vector<uint32_t> AllSequences(const std::vector<RecordedFile>& files) {
    std::vector<uint32_t> all;
    for (const auto& f : files) all.insert(all.end(), f.sequence.begin(), f.sequence.end());
    return all;
}

std::vector<uint32_t> Iota(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

/// Lets the producer append a few hundred packets between two changes (so that changes and hand-offs
/// interleave instead of making thousands of tiny files); false once it has appended everything.
bool AwaitProgress(const std::atomic<uint32_t>& appended, uint32_t total) {
    const uint32_t target = std::min(total, appended.load() + 300);
    while (appended.load() < target) std::this_thread::yield();
    return target < total;
}

class RecorderTest : public ::testing::Test {
  protected:
    void AppendRange(uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) m_recorder.Append(NumberedPacket(i), 1468);
    }
    std::string Folder() const { return m_dir.path().string(); }

    /// Appends `total` numbered packets on a producer thread while this thread calls `between` every few
    /// hundred packets, until the producer has appended everything.
    template <class Between>
    void AppendRacing(uint32_t total, Between between) {
        std::atomic<uint32_t> appended{0};
        std::thread producer([&] {
            for (uint32_t i = 0; i < total; ++i) {
                m_recorder.Append(NumberedPacket(i), 1468);
                appended = i + 1;
            }
        });
        while (AwaitProgress(appended, total)) between();
        producer.join();
    }

    TempDir m_dir;
    LidarParameter m_param = SomeParameters(0);
    RawDataIO m_recorder{m_param};
};

TEST_F(RecorderTest, StopWritesEveryCachedPacketUnderTheHeaderInForce) {
    m_recorder.Start(Folder());
    EXPECT_TRUE(m_recorder.IsRunning());
    AppendRange(0, 5);
    m_recorder.Stop();
    EXPECT_FALSE(m_recorder.IsRunning());

    const auto files = ParseFolder(m_dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "Source000000.vk");
    EXPECT_TRUE(SameHeader(files[0].header, GenerateFileHeader(m_param)));
    EXPECT_EQ(files[0].sequence, Iota(0, 5));
    EXPECT_EQ(m_recorder.LostRecords(), 0u);
}

TEST_F(RecorderTest, CachedPacketsAreNotCarriedIntoTheNextRecording) {
    m_recorder.Start(Folder());
    AppendRange(0, 3);
    m_recorder.Stop();
    AppendRange(3, 5);  // not recording: belongs to no file
    m_recorder.Start(Folder());
    AppendRange(5, 7);
    m_recorder.Stop();

    const auto files = ParseFolder(m_dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].sequence, Iota(0, 3));
    EXPECT_EQ(files[1].name, "Source000001.vk");
    EXPECT_EQ(files[1].sequence, Iota(5, 7));
}

TEST_F(RecorderTest, ParameterChangedStartsTheNextFileWithTheNewHeader) {
    m_recorder.ParameterChanged();  // idle: nothing happens
    EXPECT_FALSE(m_recorder.IsRunning());
    EXPECT_TRUE(fs::is_empty(m_dir.path()));

    m_recorder.Start(Folder());
    AppendRange(0, 4);
    const LidarParameter before = m_param;
    m_param = SomeParameters(1);
    m_recorder.ParameterChanged();
    EXPECT_TRUE(m_recorder.IsRunning());
    AppendRange(4, 6);
    m_recorder.Stop();

    const auto files = ParseFolder(m_dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(m_recorder.Status().Ok());
    EXPECT_EQ(m_recorder.Status().records_written, 6u);
    EXPECT_TRUE(SameHeader(files[0].header, GenerateFileHeader(before)));
    EXPECT_EQ(files[0].sequence, Iota(0, 4));
    EXPECT_EQ(files[1].name, "Source000001.vk");
    EXPECT_TRUE(SameHeader(files[1].header, GenerateFileHeader(m_param)));
    EXPECT_EQ(files[1].sequence, Iota(4, 6));
}

/// Milliseconds since the Unix epoch on the wall clock.
uint64_t WallClockMilliseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Each record carries the wall-clock time of its Append: seconds since the epoch and the milliseconds
// within that second, between clock readings taken just before and just after the call.
TEST_F(RecorderTest, CaptureTimeIsTheTimeOfAppend) {
    m_recorder.Start(Folder());
    std::vector<std::pair<uint64_t, uint64_t>> brackets;
    for (uint32_t i = 0; i < 5; ++i) {
        const uint64_t before = WallClockMilliseconds();
        m_recorder.Append(NumberedPacket(i), 1468);
        brackets.emplace_back(before, WallClockMilliseconds());
        std::this_thread::sleep_for(
            std::chrono::milliseconds(3));  // spreads the stamps; not a synchronisation
    }
    m_recorder.Stop();
    const auto files = ParseFolder(m_dir.path());
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0].captures.size(), brackets.size());
    for (std::size_t i = 0; i < brackets.size(); ++i) {
        const VelkaPacketHeader& c = files[0].captures[i];
        const uint64_t stamp = uint64_t{c.sec} * 1000 + c.msec;
        EXPECT_LT(c.msec, 1000u);
        EXPECT_GE(stamp, brackets[i].first) << i;
        EXPECT_LE(stamp, brackets[i].second) << i;
    }
}

TEST_F(RecorderTest, StartWhileRunningKeepsTheFolder) {
    TempDir other;
    m_recorder.Start(Folder());
    m_recorder.Start(other.path().string());
    AppendRange(0, 2);
    m_recorder.Stop();
    EXPECT_TRUE(fs::is_empty(other.path()));
    EXPECT_EQ(AllSequences(ParseFolder(m_dir.path())), Iota(0, 2));
}

TEST_F(RecorderTest, SameFolderContinuesNumberingAnotherFolderRescans) {
    m_recorder.Start(Folder());
    m_recorder.Stop();
    fs::remove(m_dir.path() / "Source000000.vk");
    m_recorder.Start(Folder());  // no rescan: the deleted number is not reused
    m_recorder.Stop();
    EXPECT_TRUE(fs::exists(m_dir.path() / "Source000001.vk"));

    TempDir other;
    m_recorder.Start(other.path().string());
    m_recorder.Stop();
    EXPECT_TRUE(fs::exists(other.path() / "Source000000.vk"));
}

TEST_F(RecorderTest, EmptyFolderNameRecordsAfterTheWorkingDirectorysFiles) {
    const auto previous = fs::current_path();
    fs::current_path(m_dir.path());
    rangix::test::WriteFile(m_dir.path() / "Source000004.vk", "old");
    m_recorder.Start("");
    AppendRange(0, 1);
    m_recorder.Stop();
    fs::current_path(previous);
    EXPECT_EQ(rangix::test::ReadFile(m_dir.path() / "Source000004.vk"), "old");
    ASSERT_TRUE(fs::exists(m_dir.path() / "Source000005.vk"));
    EXPECT_EQ(ParseFile(m_dir.path() / "Source000005.vk").sequence, Iota(0, 1));
}

// A recording that cannot write its first file is refused, rather than accepting records it would lose.
TEST_F(RecorderTest, MissingFolderIsNotCreatedAndTheRecordingIsRefused) {
    const auto missing = m_dir.path() / "missing";
    EXPECT_FALSE(m_recorder.Start(missing.string()));
    EXPECT_FALSE(m_recorder.IsRunning());
    EXPECT_FALSE(m_recorder.Append(NumberedPacket(0), 1468, 0));
    EXPECT_TRUE(m_recorder.Stop());
    EXPECT_FALSE(fs::exists(missing));
    const RecordingStatus status = m_recorder.Status();
    EXPECT_NE(status.last_error.find("missing/Source000000.vk"), std::string::npos) << status.last_error;
    EXPECT_NE(status.last_error.find("No such file or directory"), std::string::npos) << status.last_error;
}

// Changes before the first record, or between two without a record, leave no header-only file behind: the
// empty file takes the newest header instead.
TEST_F(RecorderTest, ChangesWithoutRecordsBetweenThemLeaveNoHeaderOnlyFile) {
    m_recorder.Start(Folder());
    m_param = SomeParameters(1);
    m_recorder.ParameterChanged();
    m_param = SomeParameters(2);
    m_recorder.ParameterChanged();
    AppendRange(0, 2);
    m_param = SomeParameters(3);
    m_recorder.ParameterChanged();
    m_param = SomeParameters(4);
    m_recorder.ParameterChanged();
    AppendRange(2, 3);
    m_param = SomeParameters(5);
    m_recorder.ParameterChanged();  // nothing follows it
    EXPECT_TRUE(m_recorder.Stop());

    const auto files = ParseFolder(m_dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(SameHeader(files[0].header, GenerateFileHeader(SomeParameters(2))));
    EXPECT_EQ(files[0].sequence, Iota(0, 2));
    EXPECT_TRUE(SameHeader(files[1].header, GenerateFileHeader(SomeParameters(4))));
    EXPECT_EQ(files[1].sequence, Iota(2, 3));
}

TEST_F(RecorderTest, RecordLongerThanAPacketIsRefusedAndCounted) {
    m_recorder.Start(Folder());
    m_recorder.Append(NumberedPacket(0), 5000);
    m_recorder.Append(nullptr, 1468);
    AppendRange(1, 2);
    m_recorder.Stop();
    EXPECT_EQ(m_recorder.LostRecords(), 1u);
    EXPECT_EQ(AllSequences(ParseFolder(m_dir.path())), Iota(1, 2));
}

struct NumberingCase {
    const char* why;
    std::vector<std::string> files;
    std::vector<std::string> directories;
    const char* first_file;
};

void PrintTo(const NumberingCase& c, std::ostream* os) { *os << c.why; }

class RecorderNumbering : public ::testing::TestWithParam<NumberingCase> {};

TEST_P(RecorderNumbering, FirstFileFollowsTheHighestNumberPresent) {
    const auto& c = GetParam();
    TempDir dir;
    for (const auto& f : c.files) rangix::test::WriteFile(dir.path() / f, "old");
    for (const auto& d : c.directories) fs::create_directory(dir.path() / d);
    LidarParameter param;
    RawDataIO recorder(param);
    recorder.Start(dir.path().string());
    recorder.Stop();
    EXPECT_TRUE(fs::exists(dir.path() / c.first_file)) << c.why;
    for (const auto& f : c.files) EXPECT_EQ(rangix::test::ReadFile(dir.path() / f), "old") << f;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RecorderNumbering,
    ::testing::Values(
        NumberingCase{"empty folder", {}, {}, "Source000000.vk"},
        NumberingCase{"after the highest", {"Source000003.vk", "Source000007.vk"}, {}, "Source000008.vk"},
        NumberingCase{
            "name searched anywhere, dot is any character", {"xSource12.vk.bak"}, {}, "Source000013.vk"},
        NumberingCase{
            "digit run gives one back to the any-character", {"Source123vk"}, {}, "Source000013.vk"},
        NumberingCase{
            "no digits, or no character before vk", {"Source.vk", "Source5vk"}, {}, "Source000000.vk"},
        NumberingCase{"directories ignored", {"Source000001.vk"}, {"Source000050.vk"}, "Source000002.vk"},
        NumberingCase{"numbers go on past 32 bits",
                      {"Source000000.vk", "Source4294967295.vk"},
                      {},
                      "Source4294967296.vk"},
        NumberingCase{"a number without successor would wrap onto Source000000",
                      {"Source000000.vk", "Source18446744073709551615.vk"},
                      {},
                      "Source000001.vk"},
        NumberingCase{
            "names past 64 bits are no number", {"Source99999999999999999999.vk"}, {}, "Source000000.vk"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Before, the counter wrapped from 4294967295 to 0 and the next file truncated Source000000.vk.
TEST_F(RecorderTest, NumberingNeverWrapsOntoOldFiles) {
    rangix::test::WriteFile(m_dir.path() / "Source000000.vk", "old");
    rangix::test::WriteFile(m_dir.path() / "Source4294967294.vk", "old");
    m_recorder.Start(Folder());
    AppendRange(0, 1);
    m_recorder.ParameterChanged();
    AppendRange(1, 2);
    m_recorder.Stop();
    EXPECT_EQ(rangix::test::ReadFile(m_dir.path() / "Source000000.vk"), "old");
    EXPECT_EQ(ParseFile(m_dir.path() / "Source4294967295.vk").sequence, Iota(0, 1));
    EXPECT_EQ(ParseFile(m_dir.path() / "Source4294967296.vk").sequence, Iota(1, 2));
}

// The same folder is not scanned again; a file that appeared under the next number meanwhile is skipped,
// not truncated.
TEST_F(RecorderTest, NameTakenSinceTheScanIsSkipped) {
    m_recorder.Start(Folder());
    m_recorder.Stop();
    rangix::test::WriteFile(m_dir.path() / "Source000001.vk", "someone else's");
    fs::create_directory(m_dir.path() / "Source000002.vk");
    m_recorder.Start(Folder());
    AppendRange(0, 1);
    m_recorder.Stop();
    EXPECT_EQ(rangix::test::ReadFile(m_dir.path() / "Source000001.vk"), "someone else's");
    EXPECT_EQ(ParseFile(m_dir.path() / "Source000003.vk").sequence, Iota(0, 1));
    EXPECT_EQ(m_recorder.LostRecords(), 0u);
}

/// Record bytes the writer has put into the folder's files so far (headers not counted).
uint64_t RecordBytesOnDisk(const fs::path& folder) {
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto size = entry.file_size();
        if (size > sizeof(VelkaFileHeader)) total += size - sizeof(VelkaFileHeader);
    }
    return total;
}

// Appending one block at a time and letting the writer drain it makes every hand-off happen at exactly
// 2 MiB, so the files have their nominal size: 50 blocks of 1414 records.
TEST_F(RecorderTest, RotatesAfterOneHundredMiBWithoutSplittingRecords) {
    constexpr uint32_t kBlockRecords = 1414;  // first record count reaching 2 MiB
    constexpr uint32_t kBlocks = 52;
    m_recorder.Start(Folder());
    for (uint32_t block = 0; block < kBlocks; ++block) {
        AppendRange(block * kBlockRecords, (block + 1) * kBlockRecords);
        const uint64_t expected = uint64_t{block + 1} * kBlockRecords * kRecordSize;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // Wait until the writer is idle again, not merely until the bytes are visible: a hand-off only
        // happens while it is idle, and the blocks must stay separate for the rotation point to be exact.
        while (m_recorder.BlocksWritten() < block + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the writer's progress
        ASSERT_EQ(RecordBytesOnDisk(m_dir.path()), expected) << "block " << block;
    }
    m_recorder.Stop();

    const auto files = ParseFolder(m_dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].size, 104918860u);  // 60 + 70700 records of 1484 bytes
    EXPECT_EQ(files[1].name, "Source000001.vk");
    EXPECT_TRUE(SameHeader(files[1].header, GenerateFileHeader(m_param)));
    EXPECT_EQ(AllSequences(files), Iota(0, kBlocks * kBlockRecords));
    EXPECT_EQ(m_recorder.LostRecords(), 0u);
}

TEST_F(RecorderTest, RecordingReadsBackAsTheSamePacketsWould) {
    auto calibration = rangix::test::IdentityCalibration();
    ASSERT_TRUE(processing::InitDeviceParams(calibration.get()));
    std::vector<VelkaFPGAData> packets;
    for (int i = 0; i < 12; ++i) {
        rangix::test::GroupFields group;
        group.azimuth = static_cast<uint16_t>(100 * i);
        group.raw_elevation = 2500;
        group.distance = 4000 + static_cast<uint32_t>(i);
        group.echo = 1;
        group.reflectivity = 50;
        group.direction = (i / 4) % 2 == 1;
        packets.push_back(rangix::test::MakePacket(static_cast<uint16_t>(i % 2), group));
    }
    m_recorder.Start(Folder());
    for (const auto& p : packets) m_recorder.Append(std::make_shared<VelkaFPGAData>(p), 1468);
    m_recorder.Stop();

    const std::string expected_file = m_dir / "expected.vk";
    rangix::test::WriteFile(expected_file,
                            rangix::test::SourceFileBytes(GenerateFileHeader(m_param), packets));
    auto read = [&](const std::string& name) {
        VelkaFileHeader header;
        std::vector<PointCloud<PointXYZI>> clouds;
        ReadPointCloudsFromSource<PointXYZI>(name, *calibration, header, clouds, nullptr);
        return clouds;
    };
    const auto recorded = read(m_dir / "Source000000.vk");
    const auto expected = read(expected_file);
    ASSERT_EQ(recorded.size(), expected.size());
    ASSERT_GT(recorded.size(), 1u);
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        ASSERT_EQ(recorded[i].size(), expected[i].size()) << "frame " << i;
        for (std::size_t k = 0; k < recorded[i].size(); ++k) EXPECT_TRUE(recorded[i][k] == expected[i][k]);
    }
}

// The application changes settings and stops and starts recording while the producer appends: every
// packet appended while the recorder runs lands in exactly one file, whole and in order.
TEST_F(RecorderTest, AppendRacingParameterChangedAndStopLosesNothing) {
    constexpr uint32_t kPackets = 20000;
    m_recorder.Start(Folder());
    int changes = 0;
    AppendRacing(kPackets, [&] {
        m_param = SomeParameters(static_cast<uint32_t>(++changes));
        m_recorder.ParameterChanged();
        if (changes % 8 == 0) {
            m_recorder.Stop();
            m_recorder.Start(Folder());
        }
    });
    m_recorder.Stop();

    const auto files = ParseFolder(m_dir.path());
    const auto all = AllSequences(files);
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1], all[i]) << "duplicate or reordered";
    EXPECT_EQ(m_recorder.LostRecords(), 0u);
    // Numbers run without gaps, and every file but the first bears the parameters of one change.
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].name, fmt::format("Source{:06d}.vk", i));
        if (i == 0) continue;
        bool known = false;
        for (int v = 1; v <= changes && !known; ++v)
            known = SameHeader(files[i].header, GenerateFileHeader(SomeParameters(v)));
        EXPECT_TRUE(known) << files[i].name;
    }
}

// Without stops, nothing appended may be missing either.
TEST_F(RecorderTest, AppendRacingParameterChangedKeepsEveryPacket) {
    constexpr uint32_t kPackets = 20000;
    m_recorder.Start(Folder());
    uint32_t changes = 0;
    AppendRacing(kPackets, [&] {
        m_param = SomeParameters(++changes);
        m_recorder.ParameterChanged();
    });
    m_recorder.Stop();
    EXPECT_EQ(AllSequences(ParseFolder(m_dir.path())), Iota(0, kPackets));
    EXPECT_EQ(m_recorder.LostRecords(), 0u);
}

}  // namespace
}  // namespace tovan::lidar
