#pragma once

// Geometry of single measurements, of the scan pattern and of galvanometer tables, on the same
// calibration model as the decoder. Every function here reads the tables and derived state that
// InitDeviceParams built for the parameter set, and must not run while that set is initialised.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "../DeviceParams.h"
#include "../Export.h"

namespace tovan::lidar::processing {

/// Position of one measurement (azimuth code, elevation index, 20-bit distance code) of the left
/// (`is_channel_zero`) or right channel, in `point`'s first three elements; the fourth is not touched.
/// The facet is written into `mirror_idx`, which the caller starts at 0. A measurement outside its
/// channel's azimuth window lands at the origin. Codes outside their ranges (negative ones included)
/// leave `point` and `mirror_idx` unchanged. The pulse-width term of the decoder is not applied.
RANGIX_API void CalculatePointCloud(const VelkaDeviceParameter& dev_param, bool is_channel_zero,
                                    uint32_t& mirror_idx, int32_t azimuth, int32_t elevation,
                                    int32_t distance, Eigen::Vector4f& point);

/// Number of points that the configured view and laser factor place in the angular box (radians; up and
/// down bound the vertical angle, left and right the horizontal one, left the larger). A laser factor of
/// 0 has no point spacing and gives 0. Always returns true.
RANGIX_API bool CalculateTheoreticalPointsInBox(const VelkaDeviceParameter& dev_param,
                                                const float angle_box_up, const float angle_box_down,
                                                const float angle_box_left, const float angle_box_right,
                                                uint32_t& num_points_in_box);

/// Adds to `num_points_in_box` the valid measurement groups of `data` whose direction lies in the box,
/// whatever their distance. Start the count at 0 for a frame and call once per packet. Always returns
/// true.
RANGIX_API bool CalculateTheoreticalPointsInBoxUsingData(const VelkaDeviceParameter& dev_param,
                                                         const VelkaFPGAData& data, const float angle_box_up,
                                                         const float angle_box_down,
                                                         const float angle_box_left,
                                                         const float angle_box_right,
                                                         uint32_t& num_points_in_box);

/// Converts galvanometer values into DAC codes, keeps those from 0 to 4096 sorted ascending in
/// `out_data`, and spreads their number over the four view intervals of `dev_params`. Returns false,
/// leaving the steps unchanged, when the table would turn the motor faster than the limit allows, or when
/// `dev_params` is null.
RANGIX_API bool GetGalvanometerParameter(const std::vector<uint16_t>& in_data,
                                         std::vector<uint16_t>& out_data, VelkaDeviceParameter* dev_params);

}  // namespace tovan::lidar::processing
