#include "PagePrefetcher.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "Prefault.h"

namespace tovan::lidar::detail {
namespace {

/// Mapped in one system call at a time, so that `Take` waits no longer than one part takes (a few tenths
/// of a millisecond) and the mapping of a block can be ended part way. Parts end on multiples of their
/// size, which are page boundaries: no page falls between two parts.
constexpr std::uintptr_t kPart = 512 * 1024;

/// Below this a block is mapped as fast by its writes as a thread could be woken for it.
constexpr std::size_t kWorthPrefetching = 256 * 1024;

}  // namespace

PagePrefetcher::~PagePrefetcher() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void PagePrefetcher::Prefetch(void* data, std::size_t bytes) {
    if (bytes < kWorthPrefetching || !StartThread()) return;
    Take();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_next = reinterpret_cast<std::uintptr_t>(data);
        m_end = m_next + bytes;
    }
    m_wake.notify_one();
}

PagePrefetcher::Range PagePrefetcher::Take() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [&] { return !m_busy; });
    Range rest{reinterpret_cast<void*>(m_next), static_cast<std::size_t>(m_end - m_next)};
    m_next = m_end = 0;
    return rest;
}

bool PagePrefetcher::StartThread() {
    if (m_thread.joinable()) return true;
    if (m_failed || std::thread::hardware_concurrency() < 2) return false;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        m_failed = true;  // the writes map the pages, as without a thread
        return false;
    }
    pthread_setname_np(m_thread.native_handle(), "rangix-prefault");
    return true;
}

void PagePrefetcher::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || m_next < m_end; });
        if (m_stop) return;
        const std::uintptr_t begin = m_next;
        const std::uintptr_t end = std::min(m_end, (begin & ~(kPart - 1)) + kPart);
        m_next = end;
        m_busy = true;
        lock.unlock();
        PrefaultForWriting(reinterpret_cast<void*>(begin), end - begin);
        lock.lock();
        m_busy = false;
        m_idle.notify_all();
    }
}

}  // namespace tovan::lidar::detail
