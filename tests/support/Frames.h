#pragma once

#include <vector>

#include <rangix/PointCloud.h>

namespace rangix::test {

/// Asserts that two readings gave the same frames, point for point.
void ExpectSameFrames(const std::vector<tovan::lidar::PointCloud<tovan::lidar::PointXYZI>>& a,
                      const std::vector<tovan::lidar::PointCloud<tovan::lidar::PointXYZI>>& b);

}  // namespace rangix::test
