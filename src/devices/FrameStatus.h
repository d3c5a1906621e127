#pragma once

#include <cstdint>

namespace tovan::lidar {

/// The frame a device's callback is handed: how many packets it was built from, how many measurement
/// packets were lost while it was built, and when its first and last packets were received.
///
/// The times are nanoseconds since 1970-01-01 00:00:00 UTC on the host's system clock (CLOCK_REALTIME).
/// A live scanner gives the kernel's receive times of the datagrams; playback of a recording gives the
/// capture times its records hold (milliseconds). 0 when there is no time: the kernel gave none, or the
/// frame came from a .bin or PCD file, which carry no time.
struct FrameStatus {
    uint64_t frame_id = 0;              ///< the id the callback was given
    uint32_t packets = 0;               ///< packets decoded into the frame (0 for .bin and PCD files)
    uint32_t packets_lost = 0;          ///< measurement packets lost while it was built (live scanner only)
    uint64_t first_packet_time_ns = 0;  ///< time of the frame's first packet
    uint64_t last_packet_time_ns = 0;   ///< time of the packet that completed the frame
};

}  // namespace tovan::lidar
