#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "../Export.h"
#include "../PointCloud.h"

namespace tovan::lidar {

/// Grid of the coordinates in our LAS files, in metres: a coordinate is rounded by at most half of it.
constexpr double LAS_COORDINATE_SCALE = 0.0001;

/// What a LAS file says about its frame besides the points.
struct LasFrameInfo {
    /// Capture time of the frame, nanoseconds since 1970 (UTC); 0 when unknown. It becomes every point's
    /// GPS time (adjusted standard GPS time) and the file's creation day; unknown, the GPS time is 0 and
    /// the creation day is today.
    uint64_t capture_time_ns = 0;
    std::array<uint8_t, 16> project_guid{};   ///< in the byte order of its text form
    std::string system_identifier = "Velka";  ///< at most 31 characters are kept
};

/// Writes a cloud as a LAS 1.4 file of point data record format 6: coordinates on a 0.1 mm grid
/// (LAS_COORDINATE_SCALE) whose offset is each axis's minimum rounded down to a whole metre, the intensity
/// (0 to 1) as round(intensity × 65535), every point a single return. The file name gets the extension
/// ".las" (added or replacing another one). Throws NonexistentFile for an empty name and BadFile when a
/// coordinate is not finite, when the cloud spans more than the grid can hold (some 214 km), or when the
/// file cannot be opened or written completely, each naming the file.
RANGIX_API void WritePointCloudToLas(const std::string& filename, const PointCloud<PointXYZI>& pointcloud,
                                     const LasFrameInfo& info = {});

/// Adjusted standard GPS time (GPS seconds since 1980-01-06 minus 10^9) of a UTC time in nanoseconds
/// since 1970, with the leap seconds that separate GPS time from UTC.
RANGIX_API double UnixNanosecondsToAdjustedGpsTime(uint64_t unix_ns);

}  // namespace tovan::lidar
