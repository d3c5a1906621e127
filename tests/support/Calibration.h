#pragma once

#include <memory>

#include <rangix/DeviceParams.h>

namespace rangix::test {

/// A parameter set whose geometry is trivial: every angle 0, so both mirrors are identities, and the
/// distance model is the identity (coeff 1, all other terms 0). Not yet initialised.
std::shared_ptr<tovan::lidar::VelkaDeviceParameter> IdentityCalibration();

/// A parameter set with a plausible, non-trivial calibration (tilted mirrors, both channels, windows,
/// periodic correction). Not yet initialised.
std::shared_ptr<tovan::lidar::VelkaDeviceParameter> RealisticCalibration();

}  // namespace rangix::test
