#pragma once

#include <string>

#include "../../DeviceParams.h"

namespace tovan::lidar::config::detail {

/// The operating-parameter file of `param` as rapidxml prints it: the declaration, then the root
/// "LidarParameterInfo" with one tab-indented element per section and per value.
std::string RenderParameterDocument(const VelkaDeviceParameter& param);

}  // namespace tovan::lidar::config::detail
