#pragma once

#include <chrono>
#include <cstdint>

namespace quarn {

/// Elapsed time on the monotonic clock, in whole `Duration` units (truncated). Not synchronised: one
/// thread owns a timer. A new timer is already running.
template <class Duration = std::chrono::milliseconds>
class Timer {
  public:
    Timer() { Start(); }

    /// Restarts the measurement from now.
    void Start() {
        m_last = std::chrono::steady_clock::now();
        m_started = true;
    }

    /// Time since the last Start, in units of `Duration` (milliseconds unless chosen); 0 before any.
    int64_t Elapsed() const {
        if (!m_started) return 0;
        return static_cast<int64_t>(
            std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - m_last).count());
    }

  private:
    bool m_started = false;
    std::chrono::steady_clock::time_point m_last;
};

}  // namespace quarn
