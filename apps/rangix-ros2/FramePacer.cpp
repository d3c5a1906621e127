/*
 * Blocks the calling thread until the frame's due time or until Stop, whichever comes first;
 * m_mutex guards only the stop flag, and the pace is reckoned before it is locked.
 */
#include "FramePacer.h"

#include <chrono>

namespace rangix_ros2 {

bool FramePacer::WaitForTurn(uint64_t stamp_ns) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const auto due = now + std::chrono::nanoseconds(m_pace.Due(stamp_ns, now_ns) - now_ns);
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_until returns the predicate's value, so a plain timeout gives false, negated here to
    // true.
    return !m_wake.wait_until(lock, due, [this] { return m_stopping; });
}

void FramePacer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
}

}  // namespace rangix_ros2
