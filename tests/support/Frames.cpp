/*
 * Compares two lists of frames in order and stops at the first difference, naming its place.
 */
#include "support/Frames.h"

#include <gtest/gtest.h>

namespace rangix::test {

void ExpectSameFrames(const std::vector<tovan::lidar::PointCloud<tovan::lidar::PointXYZI>>& a,
                      const std::vector<tovan::lidar::PointCloud<tovan::lidar::PointXYZI>>& b) {
    // Fatal, because the loops index `b` by the sizes of `a`.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t f = 0; f < a.size(); ++f) {
        ASSERT_EQ(a[f].size(), b[f].size()) << "frame " << f;
        for (std::size_t p = 0; p < a[f].size(); ++p) {
            ASSERT_TRUE(a[f][p] == b[f][p]) << "frame " << f << " point " << p;
        }
    }
}

}  // namespace rangix::test
