#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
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
};

/// Records raw measurement packets into numbered source files (Source000000.vk, ...) in one folder.
///
/// One producer thread calls Append; the packets collect in a front cache in memory, which is handed to
/// a writer thread in blocks of at least 2 MiB, so the producer never waits for the disk. A file is
/// closed and the next number begun when it reaches 100 MiB, and at every ParameterChanged, so that each
/// file's header describes the packets behind it. Stop writes every packet still cached into the file
/// being closed: each appended packet ends up in exactly one file, whole and in order.
///
/// Nothing is logged or thrown. Records that could not be written (file not opened, write failed) are
/// counted and readable through LostRecords and LostBytes.
///
/// Start, Stop and ParameterChanged may be called from any thread, also while the producer appends;
/// packets appended while the recorder is not running belong to no recording and are ignored.
class RANGIX_API RawDataIO {
  public:
    /// Keeps a reference to `param`: every file header is made from the parameters in force when
    /// Start or ParameterChanged is called.
    explicit RawDataIO(LidarParameter& param);
    ~RawDataIO();
    RawDataIO(const RawDataIO&) = delete;
    RawDataIO& operator=(const RawDataIO&) = delete;

    /// Begins recording into `folder` (which is not created). Numbering continues after the highest
    /// "Source<n>.vk" in the folder when it differs from the previous recording's, and from the object's
    /// counter otherwise. No effect while running.
    void Start(const std::string& folder);
    /// Writes out every cached packet, closes the file and ends the writer. No effect when not running.
    void Stop();
    /// While running: closes the current file and continues in the next number of the same folder, with
    /// a header of the parameters now in force.
    void ParameterChanged();
    /// Adds one record for the first `len` bytes of the packet (1468 for a VelkaFPGAData), stamped with
    /// the wall-clock time. Called from one producer thread.
    void Append(std::shared_ptr<RawDataBase> raw_data, uint32_t len);
    /// The same, stamped with `time_ns`, the packet's receive time in nanoseconds since the epoch on the
    /// system clock (0: now). True when the record was taken into the recording.
    bool Append(std::shared_ptr<RawDataBase> raw_data, uint32_t len, uint64_t time_ns);
    /// True from Start until Stop: the writer thread runs.
    bool IsRunning() const;
    /// A file is open for the records: false when the current file could not be created.
    bool IsFileOpen() const;
    /// The folder of the current (or last) recording.
    std::string Folder() const;

    /// The folder joined with "Source{:06d}.vk" of the next number, which it consumes. Files are created
    /// only under names that do not exist yet: a name taken meanwhile is skipped, never overwritten.
    std::string NewFileName();
    /// Header of the parameters taken when the recording was (re)started.
    VelkaFileHeader GenerateFileHeader();
    /// Appends bytes to the front cache.
    void WriteToCache(const char* data, uint32_t len);
    /// Closes the current file and opens the next number with its header.
    void UpdateFileStream();

    /// Records (and their bytes, capture headers included) that were appended while running but could
    /// not be written to a file.
    uint64_t LostRecords() const { return m_lost_records.load(); }
    /// Their bytes, capture headers included.
    uint64_t LostBytes() const { return m_lost_bytes.load(); }
    /// Blocks the writer thread has finished with; once it reads n, the writer is idle again and the next
    /// full cache is handed off at the next Append.
    uint64_t BlocksWritten() const { return m_blocks_written.load(); }

  private:
    /// A fixed-size piece of cache memory. Chunks circulate between the caches and a pool and are never
    /// reallocated, so a growing cache neither copies what it holds nor touches fresh pages once the
    /// recorder has seen a backlog of that size.
    struct Chunk {
        std::unique_ptr<char[]> data;
        uint32_t used = 0;
    };
    /// A byte stream of records in chunks; records may straddle chunks but never blocks.
    struct Cache {
        std::vector<std::unique_ptr<Chunk>> chunks;
        uint64_t bytes = 0;
        uint64_t records = 0;
    };

    std::unique_ptr<Chunk> TakeChunk();
    /// Returns the cache's chunks to the pool (keeping at most m_pool_limit of them) and empties it.
    void ReleaseChunks(Cache& cache);
    void StartLocked(const std::string& folder);
    void StopLocked();
    void ScanFolderNumbering();
    /// Opens the next numbered file that does not exist yet, or leaves m_ofs closed.
    void OpenNextFreeFile();
    void WriterLoop();
    /// Writes a block to the current file, or counts it lost; adds its size to the file size.
    void WriteBlock(Cache& cache);

    uint64_t m_id = 0;                 ///< number of the next file to create; 64 bits, so it never wraps
    uint64_t m_file_size = 0;          ///< bytes in the current file, header included
    std::ofstream m_ofs;               ///< the current file
    Cache m_front;                     ///< Append writes here (producer only)
    Cache m_back;                      ///< the writer drains this while m_cache_ready is set
    std::mutex m_mtx;                  ///< hand-off lock; the writer holds it for a whole drain cycle
    mutable std::mutex m_fstream_mtx;  ///< held while the file is closed and the next one opened
    mutable std::mutex m_control_mtx;  ///< serialises Append against Start, Stop and ParameterChanged
    std::mutex m_pool_mtx;             ///< guards m_pool
    std::vector<std::unique_ptr<Chunk>> m_pool;  ///< idle chunks, reused before any new one is made
    std::atomic<bool> m_run{false};
    std::atomic<bool> m_cache_ready{false};  ///< the back cache holds data not yet written
    std::condition_variable m_cv;
    std::thread m_writer;
    LidarParameter& m_lidar_param;
    LidarParameter m_header_param;  ///< copy of m_lidar_param taken at Start, for this recording's headers
    std::string m_folder;
    bool m_folder_scanned = false;  ///< m_folder's numbering is known (an empty name is a folder too)
    std::atomic<uint64_t> m_lost_records{0};
    std::atomic<uint64_t> m_lost_bytes{0};
    std::atomic<uint64_t> m_blocks_written{0};

    const uint32_t m_cache_limit = 2097152;            ///< front-cache bytes that trigger a hand-off (2 MiB)
    const uint32_t m_file_limit = 104857600;           ///< file bytes that trigger rotation (100 MiB)
    static constexpr uint32_t m_chunk_size = 1048576;  ///< bytes of one chunk (1 MiB)
    static constexpr std::size_t m_pool_limit = 512;   ///< idle chunks kept for reuse (512 MiB)
};

}  // namespace tovan::lidar
