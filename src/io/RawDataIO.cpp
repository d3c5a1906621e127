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
#include <unistd.h>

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

}  // namespace

RawDataIO::RawDataIO(LidarParameter& param) : m_lidar_param(param), m_header_param(param) {
    m_front.chunks.reserve(64);
    m_back.chunks.reserve(64);
}

RawDataIO::~RawDataIO() { Stop(); }

bool RawDataIO::IsRunning() const { return m_run.load(); }

void RawDataIO::Start(const std::string& folder) {
    std::lock_guard<std::mutex> control(m_control_mtx);
    StartLocked(folder);
}

void RawDataIO::Stop() {
    std::lock_guard<std::mutex> control(m_control_mtx);
    StopLocked();
}

void RawDataIO::ParameterChanged() {
    std::lock_guard<std::mutex> control(m_control_mtx);
    if (!m_run.load()) return;
    StopLocked();
    StartLocked(m_folder);
}

bool RawDataIO::IsFileOpen() const {
    std::lock_guard<std::mutex> file_lock(m_fstream_mtx);
    return m_ofs.is_open();
}

std::string RawDataIO::Folder() const {
    std::lock_guard<std::mutex> control(m_control_mtx);
    return m_folder;
}

void RawDataIO::StartLocked(const std::string& folder) {
    if (m_run.load()) return;
    if (!m_folder_scanned || folder != m_folder) {
        m_id = 0;
        m_folder = folder;
        ScanFolderNumbering();
        m_folder_scanned = true;
    }
    m_header_param = m_lidar_param;
    UpdateFileStream();
    m_run.store(true);
    try {
        m_writer = std::thread(&RawDataIO::WriterLoop, this);
    } catch (const std::system_error&) {
        // Without a writer nothing can be recorded; stay idle so that appends are not accepted.
        m_run.store(false);
        std::lock_guard<std::mutex> file_lock(m_fstream_mtx);
        m_ofs.close();
    }
}

void RawDataIO::StopLocked() {
    if (!m_run.load()) return;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_run.store(false);
    }
    m_cv.notify_one();
    m_writer.join();  // drains the back cache before it ends
    m_cache_ready.store(false);

    // The producer is held off by the control lock, so the front cache is ours: its packets belong to
    // the file being closed, whose header describes them.
    WriteBlock(m_front);
    std::lock_guard<std::mutex> file_lock(m_fstream_mtx);
    if (m_ofs.is_open()) m_ofs.close();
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
    while (len > 0) {
        if (m_front.chunks.empty() || m_front.chunks.back()->used == m_chunk_size)
            m_front.chunks.push_back(TakeChunk());
        Chunk& chunk = *m_front.chunks.back();
        const uint32_t n = std::min(len, m_chunk_size - chunk.used);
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
    chunk->data.reset(new char[m_chunk_size]);  // left uninitialised: its pages are touched by use only
    return chunk;
}

void RawDataIO::ReleaseChunks(Cache& cache) {
    std::vector<std::unique_ptr<Chunk>> surplus;
    {
        std::lock_guard<std::mutex> lock(m_pool_mtx);
        for (auto& chunk : cache.chunks) {
            chunk->used = 0;
            if (m_pool.size() < m_pool_limit)
                m_pool.push_back(std::move(chunk));
            else
                surplus.push_back(std::move(chunk));
        }
    }
    cache.chunks.clear();
    cache.bytes = 0;
    cache.records = 0;
}

void RawDataIO::UpdateFileStream() {
    std::lock_guard<std::mutex> file_lock(m_fstream_mtx);
    if (m_ofs.is_open()) m_ofs.close();
    m_ofs.clear();
    OpenNextFreeFile();
    m_file_size = 0;
    if (m_ofs.is_open()) {
        const VelkaFileHeader header = GenerateFileHeader();
        m_ofs.write(reinterpret_cast<const char*>(&header), sizeof header);
        m_file_size = sizeof header;
    }
}

void RawDataIO::OpenNextFreeFile() {
    for (int attempt = 0; attempt < kMaxTakenNames; ++attempt) {
        const std::string name = NewFileName();
        // Created exclusively: an existing file of that name is never truncated, whoever made it.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return;
        }
        ::close(fd);
        // The file is new and empty; opening it for update leaves it as it is.
        m_ofs.open(name, std::ios::binary | std::ios::in | std::ios::out);
        return;
    }
}

void RawDataIO::Append(std::shared_ptr<RawDataBase> raw_data, uint32_t len) {
    Append(std::move(raw_data), len, 0);
}

bool RawDataIO::Append(std::shared_ptr<RawDataBase> raw_data, uint32_t len, uint64_t time_ns) {
    if (!raw_data) return false;
    // A record longer than the largest packet would copy bytes from beyond the packet object.
    if (len > sizeof(VelkaFPGAData)) {
        if (m_run.load()) {
            m_lost_records.fetch_add(1);
            m_lost_bytes.fetch_add(sizeof(VelkaPacketHeader) + uint64_t{len});
        }
        return false;
    }
    std::lock_guard<std::mutex> control(m_control_mtx);
    if (!m_run.load()) return false;

    const VelkaPacketHeader header = CaptureHeader(len, time_ns);
    WriteToCache(reinterpret_cast<const char*>(&header), sizeof header);
    WriteToCache(reinterpret_cast<const char*>(raw_data.get()), len);
    ++m_front.records;

    // While the writer is still busy with the previous block the front cache keeps growing; the
    // hand-off happens on the first append after the writer has finished.
    if (m_front.bytes >= m_cache_limit && !m_cache_ready.load()) {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            std::swap(m_front, m_back);
            m_cache_ready.store(true);
        }
        m_cv.notify_one();
    }
    return true;
}

void RawDataIO::WriterLoop() {
    pthread_setname_np(pthread_self(), "rangix-record");  // tells the recorder apart in top -H
    std::unique_lock<std::mutex> lock(m_mtx);
    for (;;) {
        m_cv.wait(lock, [this] { return m_cache_ready.load() || !m_run.load(); });
        if (!m_cache_ready.load()) return;  // stopped with nothing handed off
        try {
            WriteBlock(m_back);
            if (m_file_size >= m_file_limit) UpdateFileStream();
        } catch (const std::exception&) {
            // Only the next file name can fail (to allocate); the file then stays closed and later blocks
            // are counted as lost until the next rotation.
        }
        ReleaseChunks(m_back);
        m_cache_ready.store(false);
        m_blocks_written.fetch_add(1);
    }
}

void RawDataIO::WriteBlock(Cache& cache) {
    if (cache.bytes == 0) return;
    bool written = false;
    if (m_ofs.is_open()) {
        for (const auto& chunk : cache.chunks) m_ofs.write(chunk->data.get(), chunk->used);
        m_ofs.flush();
        written = m_ofs.good();
    }
    if (!written) {
        m_lost_records.fetch_add(cache.records);
        m_lost_bytes.fetch_add(cache.bytes);
    }
    m_file_size += cache.bytes;
    ReleaseChunks(cache);
}

}  // namespace tovan::lidar
