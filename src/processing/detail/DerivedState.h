#pragma once

// What the calibration yields besides the tables stored in the parameter set: correction tables, beam
// directions and mounting matrices, plus a per-azimuth-code table of facet and window membership that
// lets the decoder skip the facet reduction.
//
// The state is keyed by the values it is computed from, not by the parameter set's address: a set
// decodes with the state of its own calibration, whether it was initialised itself, copied or assigned
// from another set, or allocated where a freed set used to live. Sets with equal inputs share one state.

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

/// The values of a parameter set that the derived state depends on. Compared by their bits, so a NaN
/// matches itself and a state is never mistaken for that of other values.
class DerivationInputs {
  public:
    static constexpr std::size_t kCount = 22;

    static DerivationInputs Of(const VelkaDeviceParameter& p);

    bool operator==(const DerivationInputs& other) const;
    bool operator!=(const DerivationInputs& other) const { return !(*this == other); }

  private:
    std::array<float, kCount> m_values{};
};

struct DerivedState {
    DerivationInputs inputs;
    std::array<float, kCorrectionSize> correct_left{};
    std::array<float, kCorrectionSize> correct_right{};
    Eigen::Vector3f left_na = Eigen::Vector3f::Zero();
    Eigen::Vector3f right_na = Eigen::Vector3f::Zero();
    Eigen::Matrix3f matrix_left_rg = Eigen::Matrix3f::Zero();
    Eigen::Matrix3f matrix_right_rg = Eigen::Matrix3f::Zero();
    Eigen::Matrix3f matrix_rr = Eigen::Matrix3f::Zero();
    std::vector<uint8_t> azimuth_info;  ///< kAzimuthCodes entries
};

/// Computes the state of `p`'s current calibration (defined with the calibration geometry).
std::shared_ptr<const DerivedState> DeriveState(const VelkaDeviceParameter& p);

/// The state of `params`' current calibration, computed on first use and shared by every set with the
/// same inputs; an all-zero state for a null pointer. Never null. Safe to call from any thread.
RANGIX_API std::shared_ptr<const DerivedState> LookupDerivedState(const VelkaDeviceParameter* params);

}  // namespace tovan::lidar::processing::detail
