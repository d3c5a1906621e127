#pragma once

#include <cstdint>
#include <string>

#include "../Export.h"
#include "../PointCloud.h"

namespace tovan::lidar {

/// Writes every point as x, y, z, intensity (little-endian floats) followed by `padding` zero floats.
/// The file name gets the extension ".bin" (added or replacing another one); an existing file is
/// truncated. Throws NonexistentFile for an empty name and BadFile when the file cannot be opened or
/// written completely.
RANGIX_API void WritePointCloudToBin(const std::string& filename, const PointCloud<PointXYZI>& pointcloud,
                                     uint32_t padding);

/// Replaces `pointcloud` by the records of a ".bin" file written with the same `padding`; a trailing
/// partial record is ignored. Throws NonexistentFile, UnsupportedFile (extension other than ".bin") or
/// BadFile.
RANGIX_API void ReadPointCloudFromBin(const std::string& filename, PointCloud<PointXYZI>& pointcloud,
                                      uint32_t padding);

}  // namespace tovan::lidar
