#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../DeviceParams.h"
#include "../Export.h"
#include "../PointCloud.h"
#include "../Types.h"

namespace tovan::lidar {

/// Reads a whole source file (.vk) into `pointclouds`, one cloud per frame, the last one being the frame
/// under construction when reading stopped. `dev_param` must hold an initialised calibration; the file
/// header's settings are copied into it. `callback`, if set, receives every completed frame and stops the
/// reading by returning false. Throws NonexistentFile, UnsupportedFile or BadFile.
template <class T>
RANGIX_API void ReadPointCloudsFromSource(const std::string& filename, VelkaDeviceParameter& dev_param,
                                          VelkaFileHeader& dev_info, std::vector<PointCloud<T>>& pointclouds,
                                          std::function<bool(PointCloud<T>&)> callback);

/// Reads a source file frame by frame without keeping the frames, so that memory stays that of one frame
/// whatever the recording's length. `on_frame` receives every completed frame (`complete` true) and, when
/// the file ends, the frame then under construction (`complete` false, possibly empty); returning false
/// from a completed frame stops the reading, and no further frame is passed. The function may take the
/// frame's contents: the capacity the cloud holds when it returns is reused for the next frame. Returns
/// the number of frames passed, which is the number of clouds ReadPointCloudsFromSource would return.
/// Throws as ReadPointCloudsFromSource, before any frame is passed.
template <class T>
RANGIX_API std::size_t StreamPointCloudsFromSource(const std::string& filename,
                                                   VelkaDeviceParameter& dev_param, VelkaFileHeader& dev_info,
                                                   const std::function<bool(PointCloud<T>&, bool)>& on_frame);

/// Validates the name, opens `ifs` in binary mode, reads the 60-byte header into `dev_info` and copies its
/// settings (echo number, laser factor, frame rate, steps, angles) into `dev_param`.
RANGIX_API void ReadHeaderFromFile(const std::string& filename, VelkaDeviceParameter& dev_param,
                                   VelkaFileHeader& dev_info, std::ifstream& ifs);

/// Reads the next 16-byte record header; true if it was read completely and announces a 1468-byte packet.
RANGIX_API bool IsFPGAPacketHeader(std::ifstream& ifs);

/// Number of points to reserve for one frame of a file with this header. Bounded: header values that make
/// the estimate meaningless (factor or echo number 0) or huge fall back to a sane reservation.
RANGIX_API uint32_t EstimatePointSize(const VelkaFileHeader& dev_info);

/// The header describing a recording made with `lidar_param`; all other bytes zero.
RANGIX_API VelkaFileHeader GenerateFileHeader(const LidarParameter& lidar_param);

extern template RANGIX_API void ReadPointCloudsFromSource<PointXYZI>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&, std::vector<PointCloud<PointXYZI>>&,
    std::function<bool(PointCloud<PointXYZI>&)>);
extern template RANGIX_API void ReadPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&, std::vector<PointCloud<PointRawData>>&,
    std::function<bool(PointCloud<PointRawData>&)>);
extern template RANGIX_API std::size_t StreamPointCloudsFromSource<PointXYZI>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointXYZI>&, bool)>&);
extern template RANGIX_API std::size_t StreamPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointRawData>&, bool)>&);

}  // namespace tovan::lidar
