#include "RawDataIO.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <quarn/logging/Logging.h>

#include "SourceFile.h"

namespace tovan::lidar {

namespace {

/// Capture header of a record received at `time_ns` (system clock, ns since the epoch; 0: now): seconds
/// (truncated to 32 bits) and milliseconds.
VelkaPacketHeader CaptureHeader(uint32_t len, uint64_t time_ns) {
    const auto since_epoch = time_ns != 0 ? std::chrono::nanoseconds(time_ns)
                                          : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    VelkaPacketHeader header;
    header.sec = static_cast<uint32_t>(ms / 1000);
    header.msec = static_cast<uint32_t>(ms % 1000);
    header.capture_len = len;
    header.len = len;
    return header;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// The first match of the ECMAScript search "Source(\d+).vk" in `name` (the dot being any character but a
/// line terminator), with the backtracking of the greedy digit run: "Source123vk" matches with "12".
/// Written out because the pattern is this small and the regex library's code draws compiler warnings.
bool SearchSourceNumber(const std::string& name, std::string& digits) {
    static const std::string prefix = "Source";
    for (std::size_t at = name.find(prefix); at != std::string::npos; at = name.find(prefix, at + 1)) {
        const std::size_t first = at + prefix.size();
        std::size_t run = 0;
        while (first + run < name.size() && IsDigit(name[first + run])) ++run;
        for (std::size_t k = run; k >= 1; --k) {
            const std::size_t any = first + k;
            if (any + 3 > name.size()) continue;  // room for the any-character and "vk"
            const char c = name[any];
            if (c == '\n' || c == '\r') continue;
            if (name.compare(any + 1, 2, "vk") == 0) {
                digits = name.substr(first, k);
                return true;
            }
        }
    }
    return false;
}

/// The number of a file name containing "Source<digits><any character>vk", if it leaves room for a
/// following number.
bool ParseSourceNumber(const std::string& file_name, uint64_t& number) {
    std::string digits;
    if (!SearchSourceNumber(file_name, digits)) return false;
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    // A number without a successor would wrap the numbering to 0.
    if (errno == ERANGE || value >= std::numeric_limits<uint64_t>::max()) return false;
    number = value;
    return true;
}

// Names taken by files that appeared since the folder was scanned are skipped; beyond this many in a
// row the recorder gives up on the file (its records are counted lost) rather than stall the writer.
constexpr int kMaxTakenNames = 100000;

// A failure that persists, and records dropped for the budget, are reported again after this long.
constexpr auto kReportInterval = std::chrono::seconds(10);

const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

}  // namespace

int RecordingDisk::Create(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int64_t RecordingDisk::WriteAt(int fd, const char* data, std::size_t len, uint64_t offset) {
    return ::pwrite(fd, data, len, static_cast<off_t>(offset));
}

int RecordingDisk::Truncate(int fd, uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); }

int RecordingDisk::Sync(int fd) { return ::fsync(fd); }

int RecordingDisk::Close(int fd) { return ::close(fd); }

int RecordingDisk::Remove(const std::string& path) { return ::unlink(path.c_str()); }

RawDataIO::RawDataIO(LidarParameter& param, std::shared_ptr<RecordingDisk> disk)
    : m_disk(disk ? std::move(disk) : std::make_shared<RecordingDisk>()),
      m_header_param(param),
      m_lidar_param(param) {
    m_front.chunks.reserve(4);
}

RawDataIO::~RawDataIO() { Stop(); }

bool RawDataIO::IsRunning() const { return m_run.load(); }

bool RawDataIO::IsFileOpen() const { return m_fd.load() >= 0; }

std::string RawDataIO::Folder() const {
    std::lock_guard<std::mutex> lock(m_status_mtx);
    return m_folder;
}

RecordingStatus RawDataIO::Status() const {
    std::lock_guard<std::mutex> lock(m_status_mtx);
    RecordingStatus status = m_status;
    status.running = m_run.load();
    return status;
}

void RawDataIO::SetBacklogBudget(uint64_t bytes) {
    m_backlog_budget.store(std::max<uint64_t>(bytes, 2 * uint64_t{kCacheLimit}));
}

void RawDataIO::SetFileSizeLimit(uint64_t bytes) {
    m_file_limit.store(std::max<uint64_t>(bytes, kChunkSize));
}

uint64_t RawDataIO::BacklogBytes() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_backlog;
}

uint64_t RawDataIO::PooledBytes() const {
    std::lock_guard<std::mutex> lock(m_pool_mtx);
    return uint64_t{m_pool.size()} * kChunkSize;
}

bool RawDataIO::Start(const std::string& folder) { return Start(folder, m_lidar_param); }

bool RawDataIO::Start(const std::string& folder, const LidarParameter& header) {
    std::lock_guard<std::mutex> control(m_control_mtx);
    if (m_run.load()) return true;
    JoinWriter();  // one that a StopWithoutWaiting left to finish
    if (!m_folder_scanned || folder != m_folder) {
        m_id = 0;
        {
            std::lock_guard<std::mutex> lock(m_status_mtx);
            m_folder = folder;
        }
        ScanFolderNumbering();
        m_folder_scanned = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_status_mtx);
        m_status = RecordingStatus{};
        m_status.folder = folder;
    }
    m_failing = false;
    m_failures_unreported = 0;
    m_header_param = header;
    // The first file is written here, so that a folder that takes no file refuses the recording instead
    // of accepting records it would lose.
    if (!OpenNextFile()) return false;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_jobs.clear();
        m_backlog = 0;
        m_budget_drops = 0;
        m_budget_drops_total = 0;
        m_dropping = false;
        m_last_drop_report = {};
        m_run.store(true);
    }
    try {
        m_writer = std::thread(&RawDataIO::WriterLoop, this);
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_run.store(false);
        }
        logger->error("Cannot record into {}: the writer thread cannot start: {}", folder, e.what());
        CloseFile();
        return false;
    }
    return true;
}

bool RawDataIO::Stop() {
    std::lock_guard<std::mutex> control(m_control_mtx);
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        ended = EndRunLocked();
    }
    m_cv.notify_one();
    const bool had_writer = m_writer.joinable();
    JoinWriter();
    return !(ended || had_writer) || Status().Ok();
}

void RawDataIO::StopWithoutWaiting() {
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        ended = EndRunLocked();
    }
    if (ended) m_cv.notify_one();
}

bool RawDataIO::EndRunLocked() {
    if (!m_run.load()) return false;
    HandOffLocked();
    Job close;
    close.kind = Job::Close;
    m_jobs.push_back(std::move(close));
    m_run.store(false);
    return true;
}

void RawDataIO::JoinWriter() {
    if (m_writer.joinable()) m_writer.join();
    ClearPool();
}

void RawDataIO::ParameterChanged() { QueueNextFile(); }

bool RawDataIO::QueueNextFile() {
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (!m_run.load()) return false;
        HandOffLocked();
        Job next;
        next.kind = Job::NextFile;
        next.header = m_lidar_param;
        m_jobs.push_back(std::move(next));
    }
    m_cv.notify_one();
    return true;
}

void RawDataIO::UpdateFileStream() {
    std::lock_guard<std::mutex> control(m_control_mtx);
    if (QueueNextFile()) return;
    JoinWriter();
    if (m_fd < 0) return;
    CloseFile();
    OpenNextFile();
}

void RawDataIO::HandOffLocked() {
    if (m_front.bytes == 0) return;
    Job job;
    job.cache = std::move(m_front);
    m_front = Cache{};
    m_jobs.push_back(std::move(job));
}

void RawDataIO::ScanFolderNumbering() {
    namespace fs = std::filesystem;
    // An empty folder name puts the files in the working directory, which must then be scanned too, or
    // the first file would overwrite an earlier recording there.
    const fs::path folder = m_folder.empty() ? fs::path(".") : fs::path(m_folder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        uint64_t number = 0;
        if (ParseSourceNumber(it->path().filename().string(), number) && number >= m_id) m_id = number + 1;
    }
}

std::string RawDataIO::NewFileName() {
    const std::string name = fmt::format("Source{:06d}.vk", m_id++);
    return (std::filesystem::path(m_folder) / name).string();
}

VelkaFileHeader RawDataIO::GenerateFileHeader() { return lidar::GenerateFileHeader(m_header_param); }

void RawDataIO::WriteToCache(const char* data, uint32_t len) {
    std::lock_guard<std::mutex> lock(m_mtx);
    CopyToCache(data, len);
    m_front.record_ends.push_back(static_cast<uint32_t>(m_front.bytes));
    m_backlog += len;
}

void RawDataIO::CopyToCache(const char* data, uint32_t len) {
    while (len > 0) {
        if (m_front.chunks.empty() || m_front.chunks.back()->used == kChunkSize)
            m_front.chunks.push_back(TakeChunk());
        Chunk& chunk = *m_front.chunks.back();
        const uint32_t n = std::min(len, kChunkSize - chunk.used);
        std::memcpy(chunk.data.get() + chunk.used, data, n);
        chunk.used += n;
        m_front.bytes += n;
        data += n;
        len -= n;
    }
}

std::unique_ptr<RawDataIO::Chunk> RawDataIO::TakeChunk() {
    {
        std::lock_guard<std::mutex> lock(m_pool_mtx);
        if (!m_pool.empty()) {
            auto chunk = std::move(m_pool.back());
            m_pool.pop_back();
            return chunk;
        }
    }
    auto chunk = std::make_unique<Chunk>();
    chunk->data.reset(new char[kChunkSize]);  // left uninitialised: its pages are touched by use only
    return chunk;
}

std::size_t RawDataIO::ReleaseChunks(Cache& cache) {
    std::vector<std::unique_ptr<Chunk>> surplus;  // freed outside the lock
    {
        std::lock_guard<std::mutex> lock(m_pool_mtx);
        for (auto& chunk : cache.chunks) {
            chunk->used = 0;
            if (m_pool.size() < kPoolLimit)
                m_pool.push_back(std::move(chunk));
            else
                surplus.push_back(std::move(chunk));
        }
    }
    cache = Cache{};
    return surplus.size();
}

void RawDataIO::ReturnFreedMemory(bool chunks_freed) {
    m_memory_to_return = m_memory_to_return || chunks_freed;
    const auto now = std::chrono::steady_clock::now();
    if (!m_memory_to_return || now - m_last_memory_return < std::chrono::seconds(1)) return;
    m_last_memory_return = now;
    m_memory_to_return = false;
#if defined(__GLIBC__)
    // The heap keeps freed blocks for reuse: after a backlog of hundreds of MiB the process would stay that
    // large. Chunks mapped straight from the system would not, but cost the writer a quarter of its rate.
    malloc_trim(0);
#endif
}

void RawDataIO::ClearPool() {
    std::vector<std::unique_ptr<Chunk>> idle;
    {
        std::lock_guard<std::mutex> lock(m_pool_mtx);
        idle.swap(m_pool);
    }
    idle.clear();
#if defined(__GLIBC__)
    // A backlog's chunks were allocated from the heap once its threshold had grown; give the pages back.
    malloc_trim(0);
#endif
}

void RawDataIO::Append(std::shared_ptr<RawDataBase> raw_data, uint32_t len) {
    Append(std::move(raw_data), len, 0);
}

bool RawDataIO::Append(std::shared_ptr<RawDataBase> raw_data, uint32_t len, uint64_t time_ns) {
    if (!raw_data) return false;
    const uint64_t record = sizeof(VelkaPacketHeader) + uint64_t{len};
    std::lock_guard<std::mutex> lock(m_mtx);
    if (!m_run.load()) return false;
    // A record longer than the largest packet would copy bytes from beyond the packet object.
    if (len > sizeof(VelkaFPGAData)) {
        m_lost_records.fetch_add(1);
        m_lost_bytes.fetch_add(record);
        return false;
    }
    if (m_backlog + record > m_backlog_budget.load()) {
        DropForBudget(record);
        return false;
    }
    if (m_dropping) {
        m_dropping = false;
        logger->warn("Recording into {}: the disk keeps up again; {} records were dropped meanwhile",
                     m_folder, m_budget_drops_total);
    }
    const VelkaPacketHeader header = CaptureHeader(len, time_ns);
    CopyToCache(reinterpret_cast<const char*>(&header), sizeof header);
    CopyToCache(reinterpret_cast<const char*>(raw_data.get()), len);
    m_front.record_ends.push_back(static_cast<uint32_t>(m_front.bytes));
    m_backlog += record;
    if (m_front.bytes >= kCacheLimit) {
        HandOffLocked();
        m_cv.notify_one();
    }
    return true;
}

void RawDataIO::DropForBudget(uint64_t bytes) {
    m_lost_records.fetch_add(1);
    m_lost_bytes.fetch_add(bytes);
    {
        std::lock_guard<std::mutex> status(m_status_mtx);
        ++m_status.lost_records;
        m_status.lost_bytes += bytes;
        m_status.last_error =
            fmt::format("the disk did not keep up: {} MiB waited to be written, records were dropped",
                        m_backlog_budget.load() >> 20);
    }
    ++m_budget_drops;
    ++m_budget_drops_total;
    m_dropping = true;
    const auto now = std::chrono::steady_clock::now();
    const bool first = m_last_drop_report == std::chrono::steady_clock::time_point{};
    if (!first && now - m_last_drop_report < kReportInterval) return;
    m_last_drop_report = now;
    logger->error(
        "Recording into {}: the disk does not keep up; {} MiB wait to be written, the budget. {} records "
        "dropped{}",
        m_folder, m_backlog >> 20, m_budget_drops, first ? "; records are dropped until it catches up" : "");
    m_budget_drops = 0;
}

// ---------------------------------------------------------------------------------------------------------
// Writer thread

void RawDataIO::WriterLoop() {
    pthread_setname_np(pthread_self(), "rangix-record");  // tells the recorder apart in top -H
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mtx);
            m_cv.wait(lock, [this] { return !m_jobs.empty(); });
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        const uint64_t bytes = job.cache.bytes;
        try {
            switch (job.kind) {
                case Job::Records:
                    WriteBlock(job.cache);
                    if (m_file_size >= m_file_limit.load()) NextFile(m_header_param);
                    break;
                case Job::NextFile:
                    NextFile(job.header);
                    break;
                case Job::Close:
                    CloseFile();
                    ClearPool();
                    return;
            }
        } catch (const std::exception& e) {
            // Only memory can fail here (a file name, a log line); the block is lost, not the thread.
            logger->error("Recording into {}: {}", m_folder, e.what());
        }
        if (bytes != 0) {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_backlog -= bytes;
        }
        ReturnFreedMemory(ReleaseChunks(job.cache) != 0);
        m_blocks_written.fetch_add(1);
    }
}

bool RawDataIO::OpenNextFile() {
    std::string name;
    int fd = -1;
    for (int attempt = 0; attempt < kMaxTakenNames && fd < 0; ++attempt) {
        name = NewFileName();
        // Created exclusively: an existing file of that name is never truncated, whoever made it.
        fd = m_disk->Create(name);
        if (fd < 0 && errno != EEXIST) {
            ReportFailure("cannot create " + name, errno, 0, 0);
            return false;
        }
    }
    if (fd < 0) {
        ReportFailure("no free file name after " + name, EEXIST, 0, 0);
        return false;
    }
    const VelkaFileHeader header = GenerateFileHeader();
    const int64_t n = m_disk->WriteAt(fd, reinterpret_cast<const char*>(&header), sizeof header, 0);
    if (n != static_cast<int64_t>(sizeof header)) {
        const int error = n < 0 ? errno : ENOSPC;
        m_disk->Close(fd);
        m_disk->Remove(name);  // a file without its whole header is no recording
        ReportFailure("cannot write the header of " + name, error, 0, 0);
        return false;
    }
    m_fd = fd;
    m_file_name = name;
    m_file_size = sizeof header;
    m_file_records = 0;
    std::lock_guard<std::mutex> lock(m_status_mtx);
    m_status.file = name;
    ++m_status.files;
    return true;
}

void RawDataIO::CloseFile() {
    if (m_fd < 0) return;
    // Network filesystems and quotas report some failures of earlier writes only here.
    if (m_disk->Sync(m_fd) != 0) ReportFailure("fsync of " + m_file_name + " failed", errno, 0, 0);
    if (m_disk->Close(m_fd) != 0) ReportFailure("close of " + m_file_name + " failed", errno, 0, 0);
    m_fd = -1;
}

void RawDataIO::NextFile(const LidarParameter& header) {
    m_header_param = header;
    if (m_fd >= 0 && m_file_records == 0) {
        // Nothing recorded under the old header yet: the file takes the new one in its place.
        const VelkaFileHeader bytes = GenerateFileHeader();
        if (m_disk->WriteAt(m_fd, reinterpret_cast<const char*>(&bytes), sizeof bytes, 0) ==
            static_cast<int64_t>(sizeof bytes))
            return;
        ReportFailure("cannot rewrite the header of " + m_file_name, errno, 0, 0);
    }
    // The next file is created by the first block that follows, so that a change no record follows
    // leaves no header-only file behind.
    CloseFile();
}

void RawDataIO::WriteBlock(Cache& cache) {
    if (cache.bytes == 0) return;
    const uint64_t records = cache.record_ends.size();
    // The next file after a rotation, or one that could not be created before: the disk may have room now.
    if (m_fd < 0 && !OpenNextFile()) {
        CountLost(records, cache.bytes);
        return;
    }
    uint64_t written = 0;
    int error = 0;
    for (const auto& chunk : cache.chunks) {
        uint32_t done = 0;
        while (done < chunk->used) {
            const int64_t n =
                m_disk->WriteAt(m_fd, chunk->data.get() + done, chunk->used - done, m_file_size + written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<uint32_t>(n);
            written += static_cast<uint64_t>(n);
        }
        if (error != 0) break;
    }
    // The records that reached the disk whole stay; a cut one is taken off again, so that the file ends
    // on a whole record and the next block continues it.
    const auto whole_end = std::upper_bound(cache.record_ends.begin(), cache.record_ends.end(), written);
    const uint64_t whole = static_cast<uint64_t>(whole_end - cache.record_ends.begin());
    const uint64_t kept = whole == 0 ? 0 : cache.record_ends[whole - 1];
    if (kept != written && m_disk->Truncate(m_fd, m_file_size + kept) != 0) {
        // The cut record stays in the file; the next block goes after it, and a reader skips it as damage.
        ReportFailure("cannot cut " + m_file_name + " back to its last whole record", errno, 0, 0);
        m_file_size += written;
    } else {
        m_file_size += kept;
    }
    m_file_records += whole;
    {
        std::lock_guard<std::mutex> lock(m_status_mtx);
        m_status.records_written += whole;
        m_status.bytes_written += kept;
    }
    if (error != 0) {
        ReportFailure("writing " + m_file_name + " failed", error, records - whole, cache.bytes - kept);
        return;
    }
    if (m_failing) {
        logger->warn("Recording into {}: writing {} again; {} records were lost meanwhile", m_folder,
                     m_file_name, Status().lost_records);
        m_failing = false;
        m_failures_unreported = 0;
    }
}

void RawDataIO::CountLost(uint64_t records, uint64_t bytes) {
    m_lost_records.fetch_add(records);
    m_lost_bytes.fetch_add(bytes);
    std::lock_guard<std::mutex> lock(m_status_mtx);
    m_status.lost_records += records;
    m_status.lost_bytes += bytes;
}

void RawDataIO::ReportFailure(const std::string& what, int error, uint64_t records, uint64_t bytes) {
    CountLost(records, bytes);
    const std::string reason = fmt::format("{}: {}", what, std::strerror(error));
    {
        std::lock_guard<std::mutex> lock(m_status_mtx);
        m_status.last_error = reason;
    }
    const auto now = std::chrono::steady_clock::now();
    ++m_failures_unreported;
    // The first failure of a run of them is reported at once; a disk that stays full, now and then.
    if (m_failing && now - m_last_failure_report < kReportInterval) return;
    logger->error(
        "Recording into {}: {}{}", m_folder.empty() ? "the working directory" : m_folder, reason,
        m_failing ? fmt::format(" ({} failures since the last report)", m_failures_unreported)
                  : std::string(records != 0 ? "; the records are lost, later blocks are tried again" : ""));
    m_failing = true;
    m_failures_unreported = 0;
    m_last_failure_report = now;
}

}  // namespace tovan::lidar
