#pragma once

#include <string>

#include <rangix/PointCloud.h>

namespace cloudconv {

/// Writes one line per point: x, y, z and intensity as %g prints them, separated by blanks. Throws
/// std::runtime_error when the file cannot be opened or written, so that no frame is lost unreported.
void save_point_cloud_txt(const std::string& filename,
                          const tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& cloud);

}  // namespace cloudconv
