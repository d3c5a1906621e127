#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "PlaybackPace.h"

namespace rangix_ros2 {

/// Holds each played frame, on the frame callback's thread, until its turn as PlaybackPace reckons it.
/// The playback device runs at its top rate meanwhile: it counts the callback's time into its own pace, so
/// the frames leave as this wait lets them.
class FramePacer {
  public:
    /// Waits until the frame stamped `stamp_ns` (0: no time) is due. False, at once, when Stop came first:
    /// the frame is then not to be published.
    bool WaitForTurn(uint64_t stamp_ns);
    /// Wakes a waiting WaitForTurn and makes every later one return false: closing the playback must not
    /// wait out a long pause between two frames.
    void Stop();

  private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;  ///< the wait's predicate, under m_mutex
    PlaybackPace m_pace;      ///< the callback's thread's alone
};

}  // namespace rangix_ros2
