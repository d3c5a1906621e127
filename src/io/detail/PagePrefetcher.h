#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "../../Export.h"

namespace tovan::lidar::detail {

/// Maps the pages of one block on a thread of its own while the caller fills another, so that the first
/// touch of fresh memory, which costs more than the writes into it, overlaps work instead of adding to
/// it. It handles one block at a time and changes no byte of it: mapping ahead only spares the writer
/// its page faults.
///
/// The thread starts with the first block that is worth it and is joined by the destructor. Where it
/// cannot be started, or on a single processor, nothing is mapped ahead and `Take` hands the whole block
/// back.
class RANGIX_API PagePrefetcher {
  public:
    /// The part of a block not mapped yet.
    struct Range {
        void* data = nullptr;
        std::size_t bytes = 0;
    };

    PagePrefetcher() = default;
    ~PagePrefetcher();
    PagePrefetcher(const PagePrefetcher&) = delete;
    PagePrefetcher& operator=(const PagePrefetcher&) = delete;

    /// Starts mapping [data, data + bytes) in the background, in place of any earlier block (whose rest
    /// is left unmapped).
    void Prefetch(void* data, std::size_t bytes);

    /// Ends the work on the current block and returns the part of it the thread did not reach; once it
    /// returns, the thread touches the block no more.
    Range Take();

  private:
    void Run();
    bool StartThread();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::uintptr_t m_next = 0;  ///< first byte of the block not yet handed to the system
    std::uintptr_t m_end = 0;   ///< end of the block
    bool m_busy = false;        ///< a part of the block is being mapped
    bool m_stop = false;
    bool m_failed = false;  ///< the thread could not be started
    std::thread m_thread;
};

}  // namespace tovan::lidar::detail
