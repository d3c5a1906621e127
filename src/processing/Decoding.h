#pragma once

#include <cstdint>

#include "../DeviceParams.h"
#include "../Export.h"
#include "../PointCloud.h"

namespace tovan::lidar::processing {

/// Decodes the 143 measurement groups of one packet into calibrated points appended to `cloud`. Groups
/// outside the valid code ranges, and points behind the scanner (negative x), yield nothing; a valid group
/// outside its channel's azimuth window yields a point at the origin that still carries its intensity.
/// `point_idx` grows by the number of points appended. `dev_param` must have been initialised.
template <class T>
RANGIX_API void ProcessFPGARawDataEvaluation(const VelkaDeviceParameter& dev_param, const VelkaFPGAData& data,
                                             uint32_t& point_idx, PointCloud<T>& cloud);

/// Batch variant: appends exactly 143 points per packet, one per group, and gives coordinates only to
/// points whose x is strictly positive (the others stay at the origin). `point_idx` grows by the number
/// of points that received coordinates.
template <class T>
RANGIX_API void ProcessFPGARawData(const VelkaDeviceParameter& dev_param, const VelkaFPGAData& data,
                                   uint32_t& point_idx, PointCloud<T>& cloud);

/// Fills the fields of a point other than its coordinates: intensity for every point type, and for
/// PointRawData also the channel, the unclamped pulse width, the echo number and the raw codes.
template <class T>
RANGIX_API void SetPoint(T& point, float i, int sec_num, int pulse_wid, int echo_number, int mirror, int azm,
                         int elv, int dist);

/// \cond
extern template RANGIX_API void ProcessFPGARawDataEvaluation<PointXYZI>(const VelkaDeviceParameter&,
                                                                        const VelkaFPGAData&, uint32_t&,
                                                                        PointCloud<PointXYZI>&);
extern template RANGIX_API void ProcessFPGARawDataEvaluation<PointRawData>(const VelkaDeviceParameter&,
                                                                           const VelkaFPGAData&, uint32_t&,
                                                                           PointCloud<PointRawData>&);
extern template RANGIX_API void ProcessFPGARawData<PointXYZI>(const VelkaDeviceParameter&,
                                                              const VelkaFPGAData&, uint32_t&,
                                                              PointCloud<PointXYZI>&);
extern template RANGIX_API void ProcessFPGARawData<PointRawData>(const VelkaDeviceParameter&,
                                                                 const VelkaFPGAData&, uint32_t&,
                                                                 PointCloud<PointRawData>&);
extern template RANGIX_API void SetPoint<PointXYZI>(PointXYZI&, float, int, int, int, int, int, int, int);
extern template RANGIX_API void SetPoint<PointRawData>(PointRawData&, float, int, int, int, int, int, int,
                                                       int);
/// \endcond

}  // namespace tovan::lidar::processing

namespace tovan::lidar {

/// Frame boundary: true when the scan-direction flag (top bit of word 1 of group 142) of a packet on the
/// reference channel differs from the previous one. The reference channel is that of the first packet
/// seen; packets of the other channel never end a frame. Start a stream with both state values at -1.
template <class T>
RANGIX_API bool CheckFrame(const T& data, int32_t& latest_direction, int32_t& current_channel_id);

/// \cond
extern template RANGIX_API bool CheckFrame<VelkaFPGAData>(const VelkaFPGAData&, int32_t&, int32_t&);
/// \endcond

}  // namespace tovan::lidar
