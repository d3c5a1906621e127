/*
 * Exposes the detail code's PointCloud2 name, definition and encoder through std::string, lending
 * the caller's string to a ByteBuffer while encoding.
 */
#include "PointCloud2.h"

#include <utility>

#include "detail/ByteBuffer.h"
#include "detail/Ros2PointCloud.h"

namespace tovan::lidar {

const std::string& PointCloud2TypeName() {
    static const std::string name = detail::kPointCloud2TypeName;
    return name;
}

const std::string& PointCloud2Definition() { return detail::PointCloud2Definition(); }

void AppendPointCloud2Cdr(std::string& out, const PointCloud<PointXYZI>& cloud, uint64_t stamp_ns,
                          const std::string& frame_id) {
    detail::ByteBuffer message(std::move(out));
    // Size() counts the bytes already in `out`, so 100 held plus a 500-byte message reserves 600.
    message.Reserve(message.Size() + detail::PointCloud2CdrSize(cloud.size(), frame_id));
    detail::AppendPointCloud2Cdr(message, cloud, stamp_ns, frame_id);
    out = message.Release();
}

}  // namespace tovan::lidar
