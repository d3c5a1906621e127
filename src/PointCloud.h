#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace tovan::lidar {

/// A point with intensity: x, y, z in the unit of the calibrated distance, intensity 0.0 to 1.0.
class PointXYZI : public Eigen::Vector4f {
  public:
    /// The origin, intensity 0.
    PointXYZI() : Eigen::Vector4f(0.0f, 0.0f, 0.0f, 0.0f) {}
    /// A point at x, y, z with the given intensity.
    PointXYZI(float x, float y, float z, float intensity) : Eigen::Vector4f(x, y, z, intensity) {}
    PointXYZI(const PointXYZI&) = default;             ///< Copies.
    PointXYZI(PointXYZI&&) = default;                  ///< Copies (a fixed-size vector has nothing to move).
    PointXYZI& operator=(const PointXYZI&) = default;  ///< Copies.
    PointXYZI& operator=(PointXYZI&&) = default;       ///< Copies.

    /// The result of Eigen arithmetic on points, as a point.
    template <typename OtherDerived>
    PointXYZI(const Eigen::MatrixBase<OtherDerived>& other) : Eigen::Vector4f(other) {}
    /// Assigns the result of Eigen arithmetic on points.
    template <typename OtherDerived>
    PointXYZI& operator=(const Eigen::MatrixBase<OtherDerived>& other) {
        Eigen::Vector4f::operator=(other);
        return *this;
    }
};

/// A point that also carries the raw measurement it was decoded from.
class PointRawData : public PointXYZI {
  public:
    PointRawData() = default;                                ///< The origin, all raw fields 0.
    PointRawData(const PointRawData&) = default;             ///< Copies.
    PointRawData(PointRawData&&) = default;                  ///< Copies.
    PointRawData& operator=(const PointRawData&) = default;  ///< Copies.
    PointRawData& operator=(PointRawData&&) = default;       ///< Copies.

    int32_t section_num = 0;  ///< laser channel: 0 left, 1 right
    int32_t pulse_width = 0;  ///< pulse-width word as received (not clamped)
    int32_t echo_number = 0;  ///< echo-number field, 0 to 15
    /// facet index (0 to 4), azimuth code, elevation index, 20-bit distance code
    Eigen::Vector4i raw_data = Eigen::Vector4i::Zero();
};

/// One frame of points, in the order the decoder produced them.
template <typename POINT_T>
class PointCloud : public std::vector<POINT_T> {
  public:
    using std::vector<POINT_T>::vector;
    PointCloud() = default;
};

/// An angular box (radians) and two point counts.
struct DetectedPointsBox {
    float angle_box_up = 0.0f;                   ///< upper vertical bound, rad
    float angle_box_down = 0.0f;                 ///< lower vertical bound, rad
    float angle_box_left = 0.0f;                 ///< left (larger) horizontal bound, rad
    float angle_box_right = 0.0f;                ///< right (smaller) horizontal bound, rad
    uint32_t num_points_in_box_theoretical = 0;  ///< points the scan pattern places in the box
    uint32_t num_points_in_box_practical = 0;    ///< measured directions that fell in the box
};

/// An axis-aligned box; the default constructor leaves the vertices unset.
struct BoundingBox {
    Eigen::Vector3d min_vertex;  ///< smallest x, y and z
    Eigen::Vector3d max_vertex;  ///< largest x, y and z
};

}  // namespace tovan::lidar
