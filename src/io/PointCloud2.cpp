#include "PointCloud2.h"

#include "detail/ByteBuffer.h"
#include "detail/Ros2PointCloud.h"

namespace tovan::lidar {

const std::string& PointCloud2TypeName() {
    static const std::string name = detail::kPointCloud2TypeName;
    return name;
}

const std::string& PointCloud2Definition() { return detail::PointCloud2Definition(); }

void AppendPointCloud2Cdr(std::vector<uint8_t>& out, const PointCloud<PointXYZI>& cloud, uint64_t stamp_ns,
                          const std::string& frame_id) {
    detail::ByteBuffer message;
    message.Reserve(detail::PointCloud2CdrSize(cloud.size(), frame_id));
    detail::AppendPointCloud2Cdr(message, cloud, stamp_ns, frame_id);
    const std::string& bytes = message.Str();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace tovan::lidar
