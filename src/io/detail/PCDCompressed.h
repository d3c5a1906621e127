#pragma once

#include <fstream>
#include <string>

#include "PCDFields.h"

namespace tovan::lidar::io::detail {

/// Reads the data section of "DATA binary_compressed" into `pointcloud` (one point per record of
/// `header`, the components `map` names). Returns why the data cannot be read, empty when it was read;
/// the cloud is empty after a failure.
std::string ReadCompressedPCDData(std::ifstream& ifs, const PCDHeader& header, const FieldMap& map,
                                  PointCloud<PointXYZI>& pointcloud);

}  // namespace tovan::lidar::io::detail
