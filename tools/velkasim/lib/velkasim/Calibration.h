#pragma once

#include <memory>

#include <rangix/DeviceParams.h>

namespace velkasim {

/// The simulator's own scanner: a fixed, plausible calibration (slightly tilted mirrors on both channels,
/// azimuth windows, a distance model of about 1 mm per code with a periodic correction), its limits and
/// the operating parameters it starts with. The tables are not derived yet (see InitDeviceParams).
std::shared_ptr<tovan::lidar::VelkaDeviceParameter> BuiltInDeviceParameter();

}  // namespace velkasim
