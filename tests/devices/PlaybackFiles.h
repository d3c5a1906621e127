#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <rangix/DeviceParams.h>
#include <rangix/PointCloud.h>

namespace rangix::test {

/// A cloud of three points whose first point's x is `tag`, so that a test can tell which file a
/// delivered frame came from.
tovan::lidar::PointCloud<tovan::lidar::PointXYZI> TaggedCloud(float tag);

/// Writes `count` tagged clouds with the library's .bin writer as dir/frame0000.bin, ...; the cloud of
/// file i carries tag i. Returns the paths in order.
std::vector<std::string> WriteBinFrames(const std::filesystem::path& dir, std::size_t count,
                                        uint32_t padding = 0);

/// Writes one tagged cloud with the library's PCD writer; returns the path (".pcd" appended).
std::string WritePcdFrame(const std::filesystem::path& dir, const std::string& stem, float tag);

/// Distance code carried by every group of frame k of a numbered recording: kFirstFrameCode + k.
constexpr uint32_t kFirstFrameCode = 4000;

/// Records with the library's recorder, into `folder` (created), a source file of `frames` completed
/// frames in which every packet after the first completes a frame (all on the left channel): frame k
/// carries the distance code kFirstFrameCode + k. Returns the path of the file.
std::string RecordNumberedFrames(const std::filesystem::path& folder, uint32_t frames);

/// A parameter set that decodes the numbered recordings into one point per group; initialised.
std::shared_ptr<tovan::lidar::VelkaDeviceParameter> NumberedFramesCalibration();

}  // namespace rangix::test
