#pragma once

#include <cstdint>
#include <string>

#include "../Export.h"
#include "../PointCloud.h"

namespace tovan::lidar {

/// The ROS 2 type our point clouds travel as, in MCAP files and to live viewers:
/// "sensor_msgs/msg/PointCloud2".
RANGIX_API const std::string& PointCloud2TypeName();

/// The type's full definition as ROS 2 tools store it for the "ros2msg" schema encoding: the message's
/// own text, then each type it uses after a separator line and "MSG: pkg/Type".
RANGIX_API const std::string& PointCloud2Definition();

/// Appends `cloud` to `out` as a CDR-encoded (XCDR1, little endian) sensor_msgs/msg/PointCloud2: an
/// unordered cloud (height 1) with fields x, y, z, intensity as float32, 16 bytes a point (the bytes of
/// the frame's `.bin` file), stamped `stamp_ns` (nanoseconds since 1970, UTC) in frame `frame_id`.
/// `is_dense` is true when every coordinate is finite. The points are copied once, straight into `out`.
/// Safe from any thread.
RANGIX_API void AppendPointCloud2Cdr(std::string& out, const PointCloud<PointXYZI>& cloud, uint64_t stamp_ns,
                                     const std::string& frame_id);

}  // namespace tovan::lidar
