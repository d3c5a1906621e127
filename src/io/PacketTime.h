#pragma once

#include <cstddef>
#include <cstdint>

namespace tovan::lidar {

/// One measurement packet of a frame: where its points end in the frame and when it was captured. The
/// points of a frame's packet k are those from the end of packet k - 1 (0 for the first) up to `points_end`.
struct PacketTime {
    std::size_t points_end = 0;  ///< index after the packet's last point in the frame
    uint64_t capture_ns = 0;     ///< capture time of the packet, nanoseconds since 1970 (UTC)
};

}  // namespace tovan::lidar
