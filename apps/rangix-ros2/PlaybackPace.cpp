/*
 * Reckons due times by adding the stamp distance from a reference frame to that frame's due time.
 * Due must be called once per frame, in playing order, since each call moves the state on.
 */
#include "PlaybackPace.h"

#include <algorithm>

namespace rangix_ros2 {

int64_t PlaybackPace::Due(uint64_t stamp_ns, int64_t now_ns) {
    if (!m_started) {
        m_started = true;
        return Restart(stamp_ns, now_ns);
    }
    // With the last frame due at 1.00 s and now 1.04 s, this gives 1.10 s.
    const int64_t next_period = std::max(now_ns, m_last_due_ns + kFramePeriodNs);
    if (!Continues(stamp_ns)) return Restart(stamp_ns, next_period);
    // Unsigned difference: stamps only grow while the reference holds.
    const int64_t due = m_reference_due_ns + static_cast<int64_t>(stamp_ns - m_reference_stamp_ns);
    // due is never before m_last_due_ns here, so now is already more than a period past it.
    if (now_ns - due > kMaxGapNs) return Restart(stamp_ns, now_ns);
    m_last_due_ns = due;
    m_last_stamp_ns = stamp_ns;
    return due;
}

bool PlaybackPace::Continues(uint64_t stamp_ns) const {
    if (stamp_ns == 0 || m_last_stamp_ns == 0) return false;
    return stamp_ns >= m_last_stamp_ns && stamp_ns - m_last_stamp_ns <= static_cast<uint64_t>(kMaxGapNs);
}

int64_t PlaybackPace::Restart(uint64_t stamp_ns, int64_t due_ns) {
    m_reference_due_ns = due_ns;
    m_reference_stamp_ns = stamp_ns;
    m_last_due_ns = due_ns;
    m_last_stamp_ns = stamp_ns;
    return due_ns;
}

}  // namespace rangix_ros2
