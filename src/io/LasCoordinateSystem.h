#pragma once

#include <string>

#include "../Export.h"

namespace tovan::lidar {

/// What kind of coordinate system a LAS file names; LAS 1.2 files tell it in their GeoTIFF keys.
enum class LasCrsKind { Projected, Geographic, Geocentric, Other };

/// The coordinate system of the points of a LAS file, as the file stores it.
struct LasCoordinateSystem {
    std::string wkt;  ///< OGC WKT 1 (the form LAS 1.4 readers expect), for the WKT record of LAS 1.4
    int epsg = 0;     ///< the EPSG code, 0 when the system has none; LAS 1.2 needs it for its GeoTIFF keys
    LasCrsKind kind = LasCrsKind::Other;  ///< what GeoTIFF keys call the system (LAS 1.2)
};

/// Reads a coordinate system given as "EPSG:NNNN" (from PROJ's EPSG database, Debian's proj-data) or as
/// OGC WKT (1 or 2; parsed as WKT only, nothing is fetched or opened on its account). The EPSG code of a
/// WKT is the one its outermost ID or AUTHORITY names, if any. Throws std::invalid_argument naming what is
/// wrong: an unknown code, text that is neither form, or something that is not a coordinate system.
RANGIX_API LasCoordinateSystem ParseLasCoordinateSystem(const std::string& text);

}  // namespace tovan::lidar
