#pragma once

// What InitDeviceParams derives from a calibration besides the tables stored in the parameter set:
// correction tables, beam directions and mounting matrices, plus a per-azimuth-code table of facet and
// window membership that lets the decoder skip the facet reduction.
//
// The state is kept per parameter set (keyed by its address) so that devices with different calibrations
// decode side by side. A set that was never initialised itself (a copy, say) uses the state of the most
// recent initialisation in the process, which is what a single device has always seen.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "../../DeviceParams.h"
#include "../../Export.h"

namespace tovan::lidar::processing::detail {

constexpr std::size_t kCorrectionSize = 64;
constexpr std::size_t kAzimuthCodes = 14401;
constexpr std::size_t kElevationIndices = 4096;

/// Bits of an azimuth-code entry: the facet in the low three bits, window membership per channel.
constexpr uint8_t kFacetMask = 0x07;
constexpr uint8_t kInLeftWindow = 0x40;
constexpr uint8_t kInRightWindow = 0x80;

struct DerivedState {
    std::array<float, kCorrectionSize> correct_left{};
    std::array<float, kCorrectionSize> correct_right{};
    Eigen::Vector3f left_na = Eigen::Vector3f::Zero();
    Eigen::Vector3f right_na = Eigen::Vector3f::Zero();
    Eigen::Matrix3f matrix_left_rg = Eigen::Matrix3f::Zero();
    Eigen::Matrix3f matrix_right_rg = Eigen::Matrix3f::Zero();
    Eigen::Matrix3f matrix_rr = Eigen::Matrix3f::Zero();

    // The azimuth-code table is valid only for the calibration values it was built from; the decoder
    // compares them with the parameter set in hand and falls back to the per-group reduction otherwise.
    float built_azimuth = 0.0f;
    ZeroRangeParameter built_left{};
    ZeroRangeParameter built_right{};
    std::vector<uint8_t> azimuth_info;  ///< kAzimuthCodes entries, empty when never built

    bool AzimuthTableMatches(const VelkaDeviceParameter& p) const;
};

/// Makes `state` the derived state of `params` and the process-wide latest.
RANGIX_API void PublishDerivedState(const VelkaDeviceParameter* params,
                                    std::shared_ptr<const DerivedState> state);

/// The state of `params`, else the latest published, else an all-zero state. Never null.
RANGIX_API std::shared_ptr<const DerivedState> LookupDerivedState(const VelkaDeviceParameter* params);

}  // namespace tovan::lidar::processing::detail
