// The recorder against a disk that stalls, fills up and frees again, and a recording process killed in
// the middle: memory stays within its budget, every loss is counted and logged, recording resumes as soon
// as the disk takes data again, and every file ends on a whole record.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>

#include "support/Calibration.h"
#include "support/LogCapture.h"
#include "support/Packets.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace tovan::lidar {
namespace {

namespace fs = std::filesystem;
using rangix::test::TempDir;
using rangix::test::WaitFor;

constexpr uint64_t kRecordSize = sizeof(VelkaPacketHeader) + sizeof(VelkaFPGAData);
// What the recorder collects before it hands a block to the writer.
constexpr uint64_t kCacheBytes = 2u << 20;
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

std::shared_ptr<RawDataBase> NumberedPacket(uint32_t seq) {
    auto packet = std::make_shared<VelkaFPGAData>(rangix::test::MakePacket(0, {}));
    packet->reserved = seq;
    return packet;
}

/// A disk the test holds (every write waits), fills (writes take only the room left, then fail with
/// ENOSPC) and frees.
class TestDisk : public RecordingDisk {
  public:
    int64_t WriteAt(int fd, const char* data, std::size_t len, uint64_t offset) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_stalled; });
        --m_waiting;
        if (m_room != kUnlimited) {
            if (m_room == 0) {
                errno = ENOSPC;
                return -1;
            }
            len = static_cast<std::size_t>(std::min<uint64_t>(len, m_room));
            m_room -= len;
        }
        lock.unlock();
        return RecordingDisk::WriteAt(fd, data, len, offset);
    }

    void Stall() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stalled = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stalled = false;
        }
        m_changed.notify_all();
    }
    void SetRoom(uint64_t bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_room = bytes;
    }
    /// Waits until the writer is held in a write.
    bool AwaitStalledWriter() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_waiting > 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stalled = false;
    int m_waiting = 0;
    uint64_t m_room = kUnlimited;
};

/// The sequence numbers of every record in the folder's files, in name order; fails the test on a file
/// that does not end on a whole record.
std::vector<uint32_t> RecordedSequences(const fs::path& folder, uint64_t* largest_file = nullptr) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<uint32_t> sequences;
    for (const auto& path : paths) {
        const std::string bytes = rangix::test::ReadFile(path);
        if (largest_file != nullptr) *largest_file = std::max<uint64_t>(*largest_file, bytes.size());
        EXPECT_GT(bytes.size(), sizeof(VelkaFileHeader)) << path << ": no record";
        EXPECT_EQ((bytes.size() - sizeof(VelkaFileHeader)) % kRecordSize, 0u) << path << ": cut record";
        for (std::size_t at = sizeof(VelkaFileHeader); at + kRecordSize <= bytes.size(); at += kRecordSize) {
            VelkaFPGAData packet;
            std::memcpy(&packet, bytes.data() + at + sizeof(VelkaPacketHeader), sizeof packet);
            sequences.push_back(packet.reserved);
        }
    }
    return sequences;
}

bool StrictlyIncreasing(const std::vector<uint32_t>& v) {
    return std::adjacent_find(v.begin(), v.end(), std::greater_equal<uint32_t>()) == v.end();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

enum class Trouble { StalledWriter, FullDisk, DiskFillsAndFrees };

struct Row {
    const char* name;
    Trouble trouble;
};

class RecorderDiskTest : public ::testing::TestWithParam<Row> {
  protected:
    /// Appends records numbered [from, to); the number taken in.
    uint32_t AppendRange(uint32_t from, uint32_t to) {
        uint32_t taken = 0;
        for (uint32_t i = from; i < to; ++i) taken += m_recorder.Append(NumberedPacket(i), 1468, 0) ? 1 : 0;
        return taken;
    }

    TempDir m_dir;
    LidarParameter m_param;
    std::shared_ptr<TestDisk> m_disk = std::make_shared<TestDisk>();
    RawDataIO m_recorder{m_param, m_disk};
};

// Every appended record is on disk exactly once or counted lost; the first loss is logged at once with its
// reason, and a trouble that lasts is not logged for every block; memory stays within the budget; files
// stay within one block of their limit; the recording resumes as soon as the disk takes data again
// (without waiting for a rotation); the chunk pool is empty after Stop, and Stop reports the loss.
TEST_P(RecorderDiskTest, LossesAreBoundedCountedLoggedAndTheRecordingResumes) {
    constexpr uint64_t kBudget = 4u << 20;
    constexpr uint64_t kFileLimit = 1u << 20;
    constexpr uint32_t kBurst = 8000;  // ~11 MiB: well past the budget and the disk's room
    constexpr uint32_t kLater = 1000;  // less than the budget holds: none dropped
    rangix::test::LogCapture log;
    m_recorder.SetBacklogBudget(kBudget);
    m_recorder.SetFileSizeLimit(kFileLimit);
    ASSERT_TRUE(m_recorder.Start(m_dir.path().string()));

    const Trouble trouble = GetParam().trouble;
    if (trouble == Trouble::StalledWriter) m_disk->Stall();
    if (trouble != Trouble::StalledWriter) m_disk->SetRoom(1u << 20);  // less than the first block

    uint64_t highest_backlog = 0;
    uint32_t appended = 0;
    for (uint32_t i = 0; i < kBurst; i += 100) {
        appended += AppendRange(i, i + 100);
        highest_backlog = std::max(highest_backlog, m_recorder.BacklogBytes());
    }
    if (trouble == Trouble::StalledWriter) {
        ASSERT_TRUE(m_disk->AwaitStalledWriter());
        EXPECT_LT(appended, kBurst) << "records beyond the budget are dropped";
    }
    EXPECT_LE(highest_backlog, kBudget) << "memory beyond the budget";
    // The loss shows in the counters and the log while the recording runs, not only at its end.
    EXPECT_TRUE(WaitFor([&] { return m_recorder.LostRecords() > 0; }));
    const std::string reason = trouble == Trouble::StalledWriter ? "not keep up" : "No space left on device";
    EXPECT_TRUE(WaitFor([&] { return Contains(log.Text(), reason); })) << log.Text();
    EXPECT_TRUE(Contains(log.Text(), m_dir.path().string())) << log.Text();

    if (trouble != Trouble::FullDisk) {
        m_disk->SetRoom(kUnlimited);
        m_disk->Release();
    }
    ASSERT_TRUE(WaitFor([&] { return m_recorder.BacklogBytes() < kCacheBytes; }));
    AppendRange(kBurst, kBurst + kLater);
    const bool clean = m_recorder.Stop();

    const RecordingStatus status = m_recorder.Status();
    uint64_t largest_file = 0;
    const std::vector<uint32_t> recorded = RecordedSequences(m_dir.path(), &largest_file);
    EXPECT_TRUE(StrictlyIncreasing(recorded)) << "duplicate or reordered records";
    EXPECT_EQ(recorded.size() + m_recorder.LostRecords(), uint64_t{kBurst} + kLater) << "written or counted";
    EXPECT_EQ(status.records_written, recorded.size());
    EXPECT_EQ(status.lost_records, m_recorder.LostRecords());
    EXPECT_EQ(m_recorder.LostBytes(), m_recorder.LostRecords() * kRecordSize);
    EXPECT_LE(largest_file, kFileLimit + (2u << 20) + kRecordSize) << "a backlog written past the limit";
    EXPECT_FALSE(clean) << "Stop reports the loss";
    // A writer that a loaded machine held up while the disk refused may also have let the budget overflow.
    EXPECT_TRUE(Contains(status.last_error, reason) || Contains(status.last_error, "not keep up"))
        << status.last_error;
    EXPECT_EQ(m_recorder.PooledBytes(), 0u) << "cache memory kept after Stop";
    const auto lines = log.Lines();
    EXPECT_LE(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return Contains(l.text, reason); }), 3)
        << "a lasting trouble is reported now and then, not for every block";
    if (trouble == Trouble::FullDisk) {
        EXPECT_GE(m_recorder.LostRecords(), kLater) << "a disk that stays full loses what comes later";
    } else {
        ASSERT_GE(recorded.size(), kLater);
        EXPECT_EQ(recorded[recorded.size() - kLater], kBurst) << "everything after the trouble is recorded";
        EXPECT_TRUE(Contains(log.Text(), "again")) << "the recovery is reported: " << log.Text();
    }
}

const Row kRows[] = {
    {"StalledWriter", Trouble::StalledWriter},
    {"FullDisk", Trouble::FullDisk},
    {"DiskFillsAndFrees", Trouble::DiskFillsAndFrees},
};

INSTANTIATE_TEST_SUITE_P(Disks, RecorderDiskTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(RecorderDisk, AFullDiskRefusesTheRecordingAndLeavesNoFile) {
    TempDir dir;
    LidarParameter param;
    auto disk = std::make_shared<TestDisk>();
    disk->SetRoom(0);
    RawDataIO recorder(param, disk);
    rangix::test::LogCapture log;
    EXPECT_FALSE(recorder.Start(dir.path().string()));
    EXPECT_FALSE(recorder.IsRunning());
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(Contains(log.Text(), "No space left on device")) << log.Text();
    EXPECT_TRUE(Contains(recorder.Status().last_error, "Source000000.vk"));
}

// A write that the disk takes only in part (its last bytes) keeps the records that arrived whole and cuts
// the rest off again, counting exactly those.
TEST(RecorderDisk, APartWrittenBlockKeepsItsWholeRecordsAndCountsTheRest) {
    TempDir dir;
    LidarParameter param;
    auto disk = std::make_shared<TestDisk>();
    RawDataIO recorder(param, disk);
    ASSERT_TRUE(recorder.Start(dir.path().string()));
    disk->SetRoom(10 * kRecordSize + 500);  // ten records and part of the eleventh
    for (uint32_t i = 0; i < 20; ++i) recorder.Append(NumberedPacket(i), 1468, 0);
    EXPECT_FALSE(recorder.Stop());
    std::vector<uint32_t> expected(10);
    for (uint32_t i = 0; i < 10; ++i) expected[i] = i;
    EXPECT_EQ(RecordedSequences(dir.path()), expected);
    EXPECT_EQ(recorder.LostRecords(), 10u);
    EXPECT_EQ(recorder.Status().records_written, 10u);
}

// Calls that the device makes on threads that must not wait for a slow disk return while it is stalled:
// a settings change reaches the writer as a job behind the records, and a frame callback's stop leaves the
// flush to the writer. Nothing appended before is lost either way.
TEST(RecorderDisk, CallsOnThreadsThatMustNotWaitReturnWhileTheDiskIsStalled) {
    struct Case {
        const char* what;
        std::function<void(RawDataIO&, LidarParameter&)> call;
        bool still_recording;
    };
    const Case cases[] = {
        {"a settings change",
         [](RawDataIO& r, LidarParameter& p) {
             p.echo_num = 3;
             r.ParameterChanged();
         },
         true},
        {"a stop from a frame callback", [](RawDataIO& r, LidarParameter&) { r.StopWithoutWaiting(); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LidarParameter param;
        auto disk = std::make_shared<TestDisk>();
        RawDataIO recorder(param, disk);
        ASSERT_TRUE(recorder.Start(dir.path().string()));
        disk->Stall();
        for (uint32_t i = 0; i < 2000; ++i) recorder.Append(NumberedPacket(i), 1468, 0);
        ASSERT_TRUE(disk->AwaitStalledWriter());
        c.call(recorder, param);  // would hang here if it waited for the disk
        EXPECT_EQ(recorder.IsRunning(), c.still_recording);
        for (uint32_t i = 2000; i < 2100; ++i)
            EXPECT_EQ(recorder.Append(NumberedPacket(i), 1468, 0), c.still_recording);
        disk->Release();
        EXPECT_TRUE(recorder.Stop());
        EXPECT_EQ(RecordedSequences(dir.path()).size(), c.still_recording ? 2100u : 2000u);
    }
}

// A real small filesystem that fills: needs root to mount it.
TEST(RecorderDisk, ASmallTmpfsFillsAndTheLossIsReported) {
    TempDir dir;
    const fs::path mount_point = dir.path() / "small";
    fs::create_directory(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "cannot mount a 3 MiB tmpfs (" << std::strerror(errno)
                     << "): run as root to test a real full filesystem";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mount_point};
    LidarParameter param;
    RawDataIO recorder(param);
    rangix::test::LogCapture log;
    ASSERT_TRUE(recorder.Start(mount_point.string()));
    for (uint32_t i = 0; i < 4000; ++i) recorder.Append(NumberedPacket(i), 1468, 0);  // ~5.7 MiB
    EXPECT_FALSE(recorder.Stop());
    const RecordingStatus status = recorder.Status();
    EXPECT_GT(status.lost_records, 0u);
    EXPECT_EQ(status.lost_records + status.records_written, 4000u);
    EXPECT_TRUE(Contains(log.Text(), "No space left on device")) << log.Text();
    EXPECT_EQ(RecordedSequences(mount_point).size(), status.records_written);
}

// After kill -9 in the middle of a recording every file reads to its last whole record; a record the kill
// cut is reported as a cut, not as damage.
TEST(RecorderDisk, AfterKillEveryFileReadsToItsLastWholeRecord) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        LidarParameter param;
        RawDataIO recorder(param);
        recorder.SetFileSizeLimit(1u << 20);
        if (!recorder.Start(dir.path().string())) ::_exit(2);
        for (uint32_t i = 0;; ++i) recorder.Append(NumberedPacket(i), 1468, 0);
    }
    const bool recorded = WaitFor([&] {
        uint64_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) bytes += entry.file_size();
        return bytes > (5u << 20);
    });
    ::kill(child, SIGKILL);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    ASSERT_TRUE(recorded);

    auto calibration = rangix::test::IdentityCalibration();
    ASSERT_TRUE(processing::InitDeviceParams(calibration.get()));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        SCOPED_TRACE(entry.path().string());
        if (entry.file_size() < sizeof(VelkaFileHeader)) continue;  // created, header not yet written
        VelkaFileHeader header;
        std::vector<PointCloud<PointXYZI>> clouds;
        SourceReadStatus status;
        ReadPointCloudsFromSource<PointXYZI>(entry.path().string(), *calibration, header, clouds, nullptr,
                                             status);
        EXPECT_EQ(status.skipped_bytes, 0u) << "damage where the kill only cut";
        EXPECT_LT(status.truncated_bytes, kRecordSize);
        EXPECT_EQ((entry.file_size() - sizeof(VelkaFileHeader)) % kRecordSize, status.truncated_bytes);
    }
}

}  // namespace
}  // namespace tovan::lidar
