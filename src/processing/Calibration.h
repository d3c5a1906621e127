#pragma once

#include <cstdint>

#include "../DeviceParams.h"
#include "../Export.h"

namespace tovan::lidar::processing {

/// Derives the lookup tables (facet normals, beam directions), the azimuth windows, the reachable
/// vertical range and the distance corrections from the calibration held in `dev_params`. The derived
/// state that the tables do not hold is kept for this parameter set, so several sets with different
/// calibrations can be decoded at the same time; a set must not be decoded while it is initialised.
/// Returns false, changing nothing, when `dev_params` is null.
RANGIX_API bool InitDeviceParams(VelkaDeviceParameter* dev_params);

/// Galvanometer drive value of the left channel for a wanted vertical angle `data` (degrees) of the
/// outgoing beam. Returns false, leaving `left_source` unchanged, when the angle cannot be reached or
/// the calibration has no finite inverse (k or a_left is 0). `is_max` has no effect.
RANGIX_API bool GetLeftSource(float data, int32_t& left_source, bool is_max,
                              VelkaDeviceParameter* dev_params);

}  // namespace tovan::lidar::processing
