#pragma once

#include <filesystem>

#include <rangix/DeviceParams.h>

namespace velkasim {

/// Writes the scanner's three parameter files into `dir` (created if missing): "LidarCheckParameter.xml"
/// (calibration), "LimitParameter.xml" (limits) and "LidarParameter.xml" (operating parameters), in the
/// document layout the library reads and writes. Floats are written in their shortest exact form, so the
/// reader restores them bit for bit. Throws std::runtime_error when a file cannot be written.
void WriteParameterFiles(const std::filesystem::path& dir, const tovan::lidar::VelkaDeviceParameter& params);

}  // namespace velkasim
