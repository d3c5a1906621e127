#pragma once

#include <cstdint>

namespace rangix_ros2 {

/// When each played frame is due, so that frames leave with the gaps between their capture times. Stamps
/// are the recording's nanoseconds since 1970 (0: the frame has no time); due times are nanoseconds on the
/// caller's monotonic clock.
///
/// The first frame is due at once and is the reference: a later frame is due at the reference's due time
/// plus the time its capture came after the reference's. The reference starts over, one frame period after
/// the last frame was due (or now, when that has passed), where following it would stall or rush:
/// - a stamp before the last one: the next session of a recording of several, or --loop starting over;
/// - a gap longer than kMaxGapNs: a pause between sessions is not waited out;
/// - a frame more than kMaxGapNs late (a reliable subscriber held the publisher up): catching up would
///   send a burst of stale frames.
/// Frames without a time (.bin, PCD) follow each other one frame period apart, 10 frames a second.
class PlaybackPace {
  public:
    static constexpr int64_t kFramePeriodNs = 100'000'000;
    static constexpr int64_t kMaxGapNs = 3'000'000'000;

    /// The due time of the next frame, stamped `stamp_ns`, `now_ns` being the time now.
    int64_t Due(uint64_t stamp_ns, int64_t now_ns);

  private:
    bool Continues(uint64_t stamp_ns) const;
    int64_t Restart(uint64_t stamp_ns, int64_t due_ns);

    bool m_started = false;
    int64_t m_reference_due_ns = 0;
    uint64_t m_reference_stamp_ns = 0;
    int64_t m_last_due_ns = 0;
    uint64_t m_last_stamp_ns = 0;
};

}  // namespace rangix_ros2
