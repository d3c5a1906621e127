#pragma once

#include <cstdint>
#include <string>

#include "../../PointCloud.h"
#include "ByteBuffer.h"

namespace tovan::lidar::detail {

/// The ROS 2 type name of our messages and its full definition as ROS 2 tools store it in a bag's
/// schema: the message's own text, then each type it uses after a separator line and "MSG: pkg/Type".
extern const char* const kPointCloud2TypeName;
const std::string& PointCloud2Definition();

/// Bytes the CDR form of `cloud` takes (encapsulation header included).
std::size_t PointCloud2CdrSize(std::size_t points, const std::string& frame_id);

/// Appends `cloud` as a CDR-encoded (XCDR1, little endian) sensor_msgs/msg/PointCloud2: an unordered
/// cloud (height 1) of x, y, z, intensity float32 fields, 16 bytes a point, stamped with `stamp_ns`
/// (nanoseconds since 1970) in frame `frame_id`.
void AppendPointCloud2Cdr(ByteBuffer& out, const PointCloud<PointXYZI>& cloud, uint64_t stamp_ns,
                          const std::string& frame_id);

}  // namespace tovan::lidar::detail
