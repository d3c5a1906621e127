/*
 * Runs tables of frames through a pace and compares the time each frame is told to leave with the
 * expected one. The rows of a table share one PlaybackPace, whose answers depend on the frames
 * before, so their order matters. Arrival times are passed in, not read from a clock, so the
 * results are exact.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "PlaybackPace.h"

namespace {
using rangix_ros2::PlaybackPace;

constexpr int64_t kMs = 1'000'000;
constexpr uint64_t kRecorded = 1'735'689'600'000'000'000;  // 2025-01-01T00:00:00Z, in ns

/// One frame after another through one pace: its stamp (0: none), the monotonic time it reaches the
/// callback, and when it must leave. Times in ms from an arbitrary monotonic origin.
struct Step {
    const char* why;
    int64_t stamp_ms;  ///< after kRecorded; -1: the frame has no time
    int64_t now_ms;
    int64_t due_ms;
};

void Play(const Step* steps, std::size_t count) {
    PlaybackPace pace;
    for (std::size_t i = 0; i < count; ++i) {
        const Step& s = steps[i];
        // Only a negative stamp_ms turns into 0; a stamp_ms of 0 gives kRecorded itself, a real
        // time.
        const uint64_t stamp = s.stamp_ms < 0 ? 0 : kRecorded + static_cast<uint64_t>(s.stamp_ms * kMs);
        EXPECT_EQ(pace.Due(stamp, s.now_ms * kMs), s.due_ms * kMs) << "step " << i << ": " << s.why;
    }
}

TEST(PlaybackPace, RecordedFramesLeaveWithTheirCaptureGaps) {
    // The first row ties stamp 0 to 1000 ms, so stamp 330 is due at 1330 though it arrives at
    // 1400. From 2330 to 6000 is 3670 ms, over the limit, hence 3330 + 100 = 3430.
    const Step steps[] = {
        {"the first frame leaves at once and is the reference", 0, 1000, 1000},
        {"the next one its capture gap later", 100, 1001, 1100},
        {"an uneven gap is kept", 230, 1101, 1230},
        {"two frames of one time leave together", 230, 1231, 1230},
        {"a frame already late is due when it should have been: the pace catches up", 330, 1400, 1330},
        {"a pause of two seconds in the recording is waited out", 2330, 1401, 3330},
        {"a pause over three seconds starts over one frame period after the last", 6000, 3331, 3430},
        {"the new reference holds", 6100, 3431, 3530},
        {"a stamp before the last (a loop, the next session) starts over", 0, 3531, 3630},
        {"late by more than three seconds starts over now rather than bursting", 100, 7000, 7000},
        {"and the pace goes on from there", 200, 7001, 7100},
    };
    Play(steps, std::size(steps));
}

TEST(PlaybackPace, FramesWithoutTimeLeaveTenASecond) {
    // The later of arrival and last departure plus 100 ms wins: 600 over 510, but 900 over 700.
    const Step steps[] = {
        {"the first at once", -1, 500, 500},
        {"then one frame period apart", -1, 510, 600},
        {"a slow frame is not made up for", -1, 900, 900},
        {"a recorded frame after them starts its own reference, a period on", 0, 901, 1000},
        {"and keeps its capture gaps", 50, 1001, 1050},
        {"a frame without time after it is a period after the last", -1, 1051, 1150},
    };
    Play(steps, std::size(steps));
}

}  // namespace
