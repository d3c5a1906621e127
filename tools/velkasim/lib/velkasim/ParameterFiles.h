#pragma once

#include <filesystem>
#include <memory>

#include <rangix/DeviceParams.h>

namespace velkasim {

/// Writes the scanner's three parameter files into `dir` (created if missing): "LidarCheckParameter.xml"
/// (calibration), "LimitParameter.xml" (limits) and "LidarParameter.xml" (operating parameters), in the
/// document layout the library reads and writes. Floats are written in their shortest exact form, so the
/// reader restores them bit for bit. Throws std::runtime_error when a file cannot be written.
void WriteParameterFiles(const std::filesystem::path& dir, const tovan::lidar::VelkaDeviceParameter& params);

/// Reads the three parameter files of `dir` with the library's reader into a new parameter set (tables
/// not yet derived). Throws std::runtime_error naming the file when one is missing or cannot be read.
std::shared_ptr<tovan::lidar::VelkaDeviceParameter> ReadParameterFiles(const std::filesystem::path& dir);

}  // namespace velkasim
