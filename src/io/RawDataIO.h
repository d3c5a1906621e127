#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../DeviceParams.h"
#include "../Export.h"
#include "../Types.h"

namespace tovan::lidar {

/// An application's recording choice for a live scanner.
struct RANGIX_API RawDataSavingConfig {
    /// Where a recording goes.
    enum FolderRule : int32_t {
        DEFAULT = 0,     ///< "raw_data/<current date>" in the working directory
        SPECIFIED = 1,   ///< the folder in `path`
        EVERY_START = 2  ///< "raw_data/<current date and time>" in the working directory
    };

    /// Not recording, DEFAULT rule, empty path.
    RawDataSavingConfig() = default;
    /// Recording when `enable_saving`, into the folder that `folder_rule` (and `folder`, for SPECIFIED)
    /// gives.
    RawDataSavingConfig(bool enable_saving, FolderRule folder_rule, const std::string& folder)
        : saving_enabled(enable_saving), rule(folder_rule), path(folder) {}

    bool saving_enabled = false;  ///< record the raw stream while started
    FolderRule rule = DEFAULT;    ///< how the folder is chosen
    std::string path;             ///< input for SPECIFIED; receives the folder actually used for every rule
                                  ///< (a relative SPECIFIED path stays as given)
    /// Bytes of records that may wait for a slow disk before records are dropped (and counted).
    uint64_t backlog_budget = 268435456;
};

/// What became of the recording that runs, or ran last: read with RawDataIO::Status (and through the live
/// scanner's GetRecordingStatus). Counts are of this recording only, from its Start.
struct RANGIX_API RecordingStatus {
    bool running = false;          ///< between Start and Stop
    std::string folder;            ///< the folder the records go to
    std::string file;              ///< the file being written, or the last one
    uint64_t files = 0;            ///< files begun
    uint64_t records_written = 0;  ///< records the system took (fsync'd at every rotation and at Stop)
    uint64_t bytes_written = 0;    ///< their bytes, capture headers included
    uint64_t lost_records = 0;     ///< records appended but not written: a slow, stalled or full disk
    uint64_t lost_bytes = 0;       ///< their bytes, capture headers included
    std::string last_error;        ///< why records were last lost or a file failed ("" while none was)

    /// Nothing lost and no file failed.
    bool Ok() const { return lost_records == 0 && last_error.empty(); }
};

/// The system calls the recorder makes on its files. The default is the POSIX calls of the same names;
/// another implementation simulates a slow, stalled or full disk. Each returns what the system call
/// returns, with errno set on failure; called from one thread at a time.
class RANGIX_API RecordingDisk {
  public:
    virtual ~RecordingDisk() = default;
    /// Creates `path` exclusively for writing: a file descriptor, or -1.
    virtual int Create(const std::string& path);
    /// pwrite(2).
    virtual int64_t WriteAt(int fd, const char* data, std::size_t len, uint64_t offset);
    /// ftruncate(2).
    virtual int Truncate(int fd, uint64_t length);
    /// fsync(2).
    virtual int Sync(int fd);
    /// close(2).
    virtual int Close(int fd);
    /// unlink(2).
    virtual int Remove(const std::string& path);
};

/// Records raw measurement packets into numbered source files (Source000000.vk, ...) in one folder.
///
/// One producer thread calls Append; the packets collect in a cache in memory, which is handed to a writer
/// thread in blocks of about 2 MiB, so the producer never waits for the disk. The writer starts the next
/// file when the current one reaches the file-size limit (100 MiB), and at every ParameterChanged, so that
/// each file's header describes the packets behind it; both happen on the writer thread, in stream order,
/// while appends go on. A parameter change while the current file holds no record yet rewrites that
/// file's header instead of leaving a header-only file behind. Each appended packet ends up in exactly one
/// file, whole and in order, or is counted lost.
///
/// What waits for the disk has a budget (SetBacklogBudget): past it, appended records are dropped and
/// counted, so that a stalled disk costs records, never unbounded memory. A failed write is logged (the
/// folder, the file and the system's reason), its records counted lost, and the next block tried again:
/// a disk that was full is written again as soon as it has room. Files are fsync'd and their close checked
/// at every rotation and at Stop; a failure there is logged and kept in the status.
///
/// Start, Stop and ParameterChanged may be called from any thread, also while the producer appends;
/// packets appended while the recorder is not running belong to no recording and are ignored.
class RANGIX_API RawDataIO {
  public:
    static constexpr uint64_t kDefaultBacklogBudget = 268435456;  ///< 256 MiB: ~27 s of the nominal stream
    static constexpr uint64_t kDefaultFileSizeLimit = 104857600;  ///< 100 MiB

    /// Keeps a reference to `param`: every file header is made from the parameters in force when
    /// Start or ParameterChanged is called. `disk` replaces the system calls on the files (none: POSIX).
    explicit RawDataIO(LidarParameter& param, std::shared_ptr<RecordingDisk> disk = nullptr);
    ~RawDataIO();
    RawDataIO(const RawDataIO&) = delete;
    RawDataIO& operator=(const RawDataIO&) = delete;

    /// Begins recording into `folder` (which is not created): creates the first file and writes its header
    /// here, on the caller's thread. False, after logging why, when that file cannot be written (nothing is
    /// left behind then). Numbering continues after the highest "Source<n>.vk" in the folder when it
    /// differs from the previous recording's, and from the object's counter otherwise. True without effect
    /// while running.
    bool Start(const std::string& folder);
    /// The same, with the first header made from `header` instead of the referenced parameters.
    bool Start(const std::string& folder, const LidarParameter& header);
    /// Writes out every cached packet, fsyncs and closes the file and ends the writer. True when the
    /// recording that ended lost nothing and every file was closed cleanly (see Status); true when not
    /// running.
    bool Stop();
    /// Ends the recording without waiting for the disk: the writer writes out what is cached and closes the
    /// file on its own thread. For a thread that must not wait (a frame callback); the next Start, Stop or
    /// the destructor waits for that writer.
    void StopWithoutWaiting();
    /// While running: the records appended from now on go to the next number of the same folder, under a
    /// header of the parameters now in force. Never waits for the disk.
    void ParameterChanged();
    /// Adds one record for the first `len` bytes of the packet (1468 for a VelkaFPGAData), stamped with
    /// the wall-clock time. Called from one producer thread.
    void Append(std::shared_ptr<RawDataBase> raw_data, uint32_t len);
    /// The same, stamped with `time_ns`, the packet's receive time in nanoseconds since the epoch on the
    /// system clock (0: now). True when the record was taken into the recording; false when not running,
    /// and when the record was dropped (counted lost) because the backlog is at its budget.
    bool Append(std::shared_ptr<RawDataBase> raw_data, uint32_t len, uint64_t time_ns);
    /// True from Start until Stop.
    bool IsRunning() const;
    /// A file is open for the records: false when the current file could not be created.
    bool IsFileOpen() const;
    /// The folder of the current (or last) recording.
    std::string Folder() const;
    /// The current (or last) recording's status.
    RecordingStatus Status() const;

    /// Bytes that may wait for the disk (in the cache and in blocks handed to the writer) before appended
    /// records are dropped; at least 4 MiB are kept. Takes effect at once.
    void SetBacklogBudget(uint64_t bytes);
    /// The budget in force, in bytes.
    uint64_t BacklogBudget() const { return m_backlog_budget.load(); }
    /// File size (header included) past which the next file is begun; for small media. At least 1 MiB.
    void SetFileSizeLimit(uint64_t bytes);
    /// Bytes appended and not yet written.
    uint64_t BacklogBytes() const;
    /// Bytes of cache memory kept idle for reuse; none once stopped.
    uint64_t PooledBytes() const;

    /// The folder joined with "Source{:06d}.vk" of the next number, which it consumes. Files are created
    /// only under names that do not exist yet: a name taken meanwhile is skipped, never overwritten.
    std::string NewFileName();
    /// Header of the parameters taken when the recording was (re)started.
    VelkaFileHeader GenerateFileHeader();
    /// Appends bytes to the cache as one record.
    void WriteToCache(const char* data, uint32_t len);
    /// Starts the next file under the parameters now in force: queued behind the records appended so far
    /// while running, at once otherwise (when a file is open).
    void UpdateFileStream();

    /// Records (and their bytes, capture headers included) that were appended while running but could
    /// not be written to a file, over the object's life.
    uint64_t LostRecords() const { return m_lost_records.load(); }
    /// Their bytes, capture headers included.
    uint64_t LostBytes() const { return m_lost_bytes.load(); }
    /// Blocks the writer thread has finished with.
    uint64_t BlocksWritten() const { return m_blocks_written.load(); }

  private:
    /// A fixed-size piece of cache memory. Chunks circulate between the caches and a pool and are never
    /// reallocated, so a growing cache neither copies what it holds nor touches fresh pages.
    struct Chunk {
        std::unique_ptr<char[]> data;
        uint32_t used = 0;
    };
    /// A byte stream of records in chunks; records may straddle chunks but never blocks.
    struct Cache {
        std::vector<std::unique_ptr<Chunk>> chunks;
        std::vector<uint32_t> record_ends;  ///< where each record ends, in bytes from the cache's start
        uint64_t bytes = 0;
    };
    /// What the writer does next, in stream order.
    struct Job {
        enum Kind { Records, NextFile, Close } kind = Records;
        Cache cache;            ///< Records
        LidarParameter header;  ///< NextFile: the parameters of the next file's header
    };

    std::unique_ptr<Chunk> TakeChunk();
    /// Returns the cache's chunks to the pool (keeping at most kPoolLimit of them) and empties it; the
    /// number of chunks freed beyond the pool.
    std::size_t ReleaseChunks(Cache& cache);
    /// Writer thread, after every block: once chunks were freed beyond the pool, gives the heap's free pages
    /// back to the system, at most once a second, so that a recording's resident memory does not stay at
    /// its largest backlog.
    void ReturnFreedMemory(bool chunks_freed);
    void ClearPool();
    /// With m_mtx held: copies bytes to the end of the cache.
    void CopyToCache(const char* data, uint32_t len);
    /// While running: the records appended so far end the current file, the next ones go to the next
    /// under the parameters now in force. False when not running.
    bool QueueNextFile();
    /// With m_mtx held: hands the cache to the writer when it holds anything.
    void HandOffLocked();
    /// With m_mtx held: ends the run; the writer drains what is queued and closes the file.
    bool EndRunLocked();
    void JoinWriter();
    void ScanFolderNumbering();
    /// Counts a record dropped for the budget; logs the first at once and the rest now and then.
    void DropForBudget(uint64_t bytes);

    // --- writer thread (and Start, before the writer runs)
    void WriterLoop();
    /// Creates the next numbered file that does not exist yet, with a header of m_header_param; false (with
    /// the reason kept and logged) when it cannot.
    bool OpenNextFile();
    /// fsyncs and closes the current file, checking both.
    void CloseFile();
    /// The next file under the header of `header`; an empty current file takes the header in place.
    void NextFile(const LidarParameter& header);
    /// Writes a block at the end of the current file; on a failure cuts the file back to its last whole
    /// record and counts the rest lost.
    void WriteBlock(Cache& cache);
    /// Counts a failure of the disk and logs it (the first of a run of failures at once).
    void ReportFailure(const std::string& what, int error, uint64_t records, uint64_t bytes);
    void CountLost(uint64_t records, uint64_t bytes);

    std::shared_ptr<RecordingDisk> m_disk;
    uint64_t m_id = 0;  ///< number of the next file to create; 64 bits, so it never wraps
    // The current file, touched by the writer thread only (and by Start before the writer runs).
    std::atomic<int> m_fd{-1};  ///< read by IsFileOpen from any thread
    std::string m_file_name;
    uint64_t m_file_size = 0;     ///< bytes in the current file, header included
    uint64_t m_file_records = 0;  ///< records in the current file
    bool m_failing = false;       ///< the last write failed; the next success is reported
    uint64_t m_failures_unreported = 0;
    std::chrono::steady_clock::time_point m_last_failure_report{};
    std::chrono::steady_clock::time_point m_last_memory_return{};  ///< writer thread
    bool m_memory_to_return = false;                               ///< writer thread
    LidarParameter m_header_param;  ///< parameters of the current file's header

    mutable std::mutex m_mtx;  ///< the cache, the jobs, the backlog and m_run
    std::condition_variable m_cv;
    Cache m_front;           ///< Append writes here
    std::deque<Job> m_jobs;  ///< handed to the writer, in stream order
    uint64_t m_backlog = 0;  ///< bytes appended and not yet written (under m_mtx)
    std::atomic<bool> m_run{false};
    uint64_t m_budget_drops = 0;        ///< records dropped for the budget, not yet logged (under m_mtx)
    uint64_t m_budget_drops_total = 0;  ///< in this recording (under m_mtx)
    bool m_dropping = false;            ///< the last record was dropped for the budget (under m_mtx)
    std::chrono::steady_clock::time_point m_last_drop_report{};  ///< under m_mtx

    mutable std::mutex m_control_mtx;            ///< Start and Stop, one at a time; the owner of m_writer
    mutable std::mutex m_pool_mtx;               ///< guards m_pool
    std::vector<std::unique_ptr<Chunk>> m_pool;  ///< idle chunks, reused before any new one is made
    std::thread m_writer;
    LidarParameter& m_lidar_param;
    std::string m_folder;           ///< under m_status_mtx for readers; written with m_control_mtx held
    bool m_folder_scanned = false;  ///< m_folder's numbering is known (an empty name is a folder too)
    mutable std::mutex m_status_mtx;
    RecordingStatus m_status;
    std::atomic<uint64_t> m_lost_records{0};
    std::atomic<uint64_t> m_lost_bytes{0};
    std::atomic<uint64_t> m_blocks_written{0};
    std::atomic<uint64_t> m_backlog_budget{kDefaultBacklogBudget};
    std::atomic<uint64_t> m_file_limit{kDefaultFileSizeLimit};

    static constexpr uint32_t kCacheLimit = 2097152;  ///< cache bytes that make a block (2 MiB)
    static constexpr uint32_t kChunkSize = 1048576;   ///< bytes of one chunk (1 MiB)
    static constexpr std::size_t kPoolLimit = 8;      ///< idle chunks kept for reuse while running
};

}  // namespace tovan::lidar
