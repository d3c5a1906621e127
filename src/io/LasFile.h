#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../Export.h"
#include "../PointCloud.h"
#include "LasCoordinateSystem.h"
#include "PacketTime.h"

namespace tovan::lidar {

/// Grid of the coordinates in our LAS files, in metres: a coordinate is rounded by at most half of it.
constexpr double LAS_COORDINATE_SCALE = 0.0001;

/// The LAS versions written: 1.4 (point format 6) and, for readers that stop at 1.3, 1.2 (point format 3).
enum class LasVersion { V1_2, V1_4 };

/// What a LAS file says about its frame besides the points.
struct LasFrameInfo {
    /// Capture time of the frame, nanoseconds since 1970 (UTC); 0 when unknown. It is the file's creation
    /// day and the GPS time (adjusted standard GPS time) of points no packet time covers; unknown, that
    /// GPS time is 0 and the creation day is today.
    uint64_t capture_time_ns = 0;
    /// The frame's packets with their capture times (a reader's frame_packet_times): each point gets its
    /// own packet's time as GPS time, so that motion can be compensated. Empty: every point has the
    /// frame's time.
    std::vector<PacketTime> packet_times;
    LasVersion version = LasVersion::V1_4;  ///< the LAS version and point format written
    /// The points' coordinate system, if known: in LAS 1.4 an OGC WKT record (the global encoding's WKT
    /// bit is set in any case, as point format 6 requires), in LAS 1.2 GeoTIFF keys of its EPSG code.
    std::optional<LasCoordinateSystem> crs;
    std::array<uint8_t, 16> project_guid{};   ///< in the byte order of its text form
    std::string system_identifier = "Velka";  ///< at most 31 characters are kept
};

/// Writes a cloud as a LAS 1.4 file of point data record format 6, or a LAS 1.2 file of point format 3
/// (GPS time and RGB, the colour 0): coordinates on a 0.1 mm grid (LAS_COORDINATE_SCALE) whose offset is
/// each axis's minimum rounded down to a whole metre, the intensity (0 to 1) as round(intensity × 65535),
/// every point a single return. The file name gets the extension ".las" (added or replacing another one).
/// Throws NonexistentFile for an empty name; std::invalid_argument for a coordinate system LAS 1.2 cannot
/// name (no EPSG code, or neither projected, geographic nor geocentric); BadFile when a coordinate is not
/// finite, when the cloud spans more than the grid can hold (some 214 km), or when the file cannot be
/// opened or written completely, each naming the file.
RANGIX_API void WritePointCloudToLas(const std::string& filename, const PointCloud<PointXYZI>& pointcloud,
                                     const LasFrameInfo& info = {});

/// Why `crs` cannot be written into a LAS file of `version`, or empty when it can: LAS 1.2 names a system
/// by GeoTIFF keys of an EPSG code, for projected, geographic and geocentric systems only; LAS 1.4 takes
/// any system as WKT.
RANGIX_API std::string LasCoordinateSystemProblem(const LasCoordinateSystem& crs, LasVersion version);

/// Adjusted standard GPS time (GPS seconds since 1980-01-06 minus 10^9) of a UTC time in nanoseconds
/// since 1970, with the leap seconds that separate GPS time from UTC.
RANGIX_API double UnixNanosecondsToAdjustedGpsTime(uint64_t unix_ns);

}  // namespace tovan::lidar
