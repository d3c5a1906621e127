#pragma once

// Building blocks of the calibration model. Exported for the tests, not installed.

#include <cstdint>

#include <Eigen/Core>

#include "../../Export.h"

namespace tovan::lidar::processing {

/// Single-precision pi / 180: the degrees-to-radians factor of every angle conversion.
constexpr float radian_coeff = 0.017453292f;
/// Degrees per azimuth code.
constexpr float azimuth_precision = 0.025f;

/// Reduces an azimuth (degrees) to the facet it falls on: afterwards `azimuth` is relative to the
/// middle of the facet and `mirror_idx` (which the caller starts at 0) is the facet, 0 to 4.
RANGIX_API void NormalizeAzimuth(float& azimuth, uint32_t& mirror_idx);

/// Transpose of Rz(z) Ry(y) Rx(x), from roll x, pitch y and yaw z in degrees.
RANGIX_API void CalculateMatrix(float x, float y, float z, Eigen::Matrix3f& matrix);

/// Unit normal of the facet `mirror_idx` at a facet-relative azimuth (degrees).
RANGIX_API Eigen::Vector3f CalculateRrNr(float azimuth, float radian_coeff, uint32_t mirror_idx, float* alpha,
                                         float* theta, const Eigen::Matrix3f& matrix_rr);

/// Direction of the beam `na` after the galvanometer mirror tilted by `elevation` (degrees).
RANGIX_API Eigen::Vector3f CalculateNb(float elevation, float radian_coeff, float coeff, float angle,
                                       const Eigen::Matrix3f& matrix_rg, const Eigen::Vector3f& na);

/// Unit vector (cos a cos t, cos a sin t, sin a) for elevation a and azimuth t in degrees.
RANGIX_API Eigen::Vector3f BeamDirection(float alpha, float theta);

namespace detail {

// The calibration's sums are part of its result: these spell out the grouping that every machine must
// reproduce, instead of leaving it to a library's reduction order.
inline float Dot(const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
    return (a.x() * b.x() + a.y() * b.y()) + a.z() * b.z();
}

inline Eigen::Vector3f MatVec(const Eigen::Matrix3f& m, const Eigen::Vector3f& v) {
    return Eigen::Vector3f((m(0, 0) * v.x() + m(0, 1) * v.y()) + m(0, 2) * v.z(),
                           (m(1, 0) * v.x() + m(1, 1) * v.y()) + m(1, 2) * v.z(),
                           (m(2, 0) * v.x() + m(2, 1) * v.y()) + m(2, 2) * v.z());
}

/// Reflection of `v` in a mirror of unit normal `n`: v - 2 (v . n) n.
inline Eigen::Vector3f Reflect(const Eigen::Vector3f& v, const Eigen::Vector3f& n) {
    const float d = Dot(v, n);
    return Eigen::Vector3f(v.x() - 2.0f * d * n.x(), v.y() - 2.0f * d * n.y(), v.z() - 2.0f * d * n.z());
}

}  // namespace detail
}  // namespace tovan::lidar::processing
