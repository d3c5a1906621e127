#include "LasFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include <rangix/Version.h>

#include "../Exceptions.h"
#include "detail/ByteBuffer.h"

namespace tovan::lidar {
namespace {

using detail::ByteBuffer;

/// What differs between the two versions written.
struct Layout {
    uint8_t minor;
    uint16_t header_size;
    uint8_t point_format;
    uint16_t record_length;
    // Global encoding: bit 0, GPS times are adjusted standard GPS time; bit 4 (LAS 1.4), the coordinate
    // system (if a file gives one) is WKT, which point formats 6 to 10 require.
    uint16_t global_encoding;
};
constexpr Layout kLas12{2, 227, 3, 34, 0x0001};
constexpr Layout kLas14{4, 375, 6, 30, 0x0001 | 0x0010};

constexpr std::size_t kPointsPerBlock = 1 << 16;
constexpr uint16_t kWktRecordId = 2112;
constexpr uint16_t kGeoKeyDirectoryRecordId = 34735;

struct Bounds {
    std::array<double, 3> min{0, 0, 0};
    std::array<double, 3> max{0, 0, 0};
    std::array<double, 3> offset{0, 0, 0};
};

std::string LasPath(const std::string& filename) {
    std::filesystem::path path(filename);
    if (path.extension() != ".las") path.replace_extension(".las");
    return path.string();
}

/// Checks every coordinate before the file is touched, so that a refused cloud leaves no partial file.
Bounds Measure(const PointCloud<PointXYZI>& cloud, const std::string& path) {
    Bounds b;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            const double v = cloud[i][axis];
            if (!std::isfinite(v)) {
                throw BadFile("WritePointCloudToLas: point " + std::to_string(i) +
                              " has a coordinate that is not a finite number: " + path);
            }
            b.min[axis] = i == 0 ? v : std::min(b.min[axis], v);
            b.max[axis] = i == 0 ? v : std::max(b.max[axis], v);
        }
    }
    const double span_limit = std::numeric_limits<int32_t>::max() * LAS_COORDINATE_SCALE;
    for (int axis = 0; axis < 3; ++axis) {
        b.offset[axis] = std::floor(b.min[axis]);
        if (b.max[axis] - b.offset[axis] > span_limit) {
            throw BadFile("WritePointCloudToLas: the points span more than " + std::to_string(span_limit) +
                          " m, more than a LAS coordinate can hold at 0.1 mm: " + path);
        }
    }
    return b;
}

void FixedText(ByteBuffer& out, const std::string& text, std::size_t width) {
    const std::size_t n = std::min(text.size(), width - 1);  // a NUL always ends the field
    out.Bytes(text.data(), n);
    out.Zeros(width - n);
}

/// Day of the year (1 to 366) and year of a UTC time; now when the time is unknown.
std::pair<uint16_t, uint16_t> CreationDay(uint64_t unix_ns) {
    const std::time_t seconds =
        unix_ns > 0 ? static_cast<std::time_t>(unix_ns / 1000000000u) : std::time(nullptr);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return {static_cast<uint16_t>(utc.tm_yday + 1), static_cast<uint16_t>(utc.tm_year + 1900)};
}

/// One variable-length record of the "LASF_Projection" family.
ByteBuffer ProjectionRecord(uint16_t record_id, const std::string& description, const std::string& payload) {
    ByteBuffer r;
    r.U16(0);  // reserved
    FixedText(r, "LASF_Projection", 16);
    r.U16(record_id);
    r.U16(static_cast<uint16_t>(payload.size()));
    FixedText(r, description, 32);
    r.Bytes(payload.data(), payload.size());
    return r;
}

/// The GeoKeyDirectoryTag of a LAS 1.2 file: the model type and the EPSG code of the system.
std::string GeoKeys(const LasCoordinateSystem& crs, const std::string& path) {
    const std::string problem = LasCoordinateSystemProblem(crs, LasVersion::V1_2);
    if (!problem.empty()) throw std::invalid_argument("WritePointCloudToLas: " + problem + ": " + path);
    uint16_t model = 0;
    uint16_t code_key = 0;
    switch (crs.kind) {
        case LasCrsKind::Projected:
            model = 1;
            code_key = 3072;  // ProjectedCSTypeGeoKey
            break;
        case LasCrsKind::Geographic:
            model = 2;
            code_key = 2048;  // GeographicTypeGeoKey
            break;
        case LasCrsKind::Geocentric:
            model = 3;
            code_key = 2048;
            break;
        case LasCrsKind::Other:
            break;  // refused above
    }
    ByteBuffer keys;
    const uint16_t entries[][4] = {
        {1, 1, 0, 3},         // directory version 1.1.0, three keys
        {1024, 0, 1, model},  // GTModelTypeGeoKey
        {1025, 0, 1, 1},      // GTRasterTypeGeoKey: pixel is area
        {code_key, 0, 1, static_cast<uint16_t>(crs.epsg)},
    };
    for (const auto& entry : entries) {
        for (uint16_t v : entry) keys.U16(v);
    }
    return keys.Str();
}

/// The variable-length records of the file: its coordinate system, if it has one.
ByteBuffer Records(const LasFrameInfo& info, const std::string& path) {
    ByteBuffer records;
    if (!info.crs) return records;
    if (info.version == LasVersion::V1_4) {
        // The WKT is stored with its terminating NUL, as the format asks.
        const std::string wkt = info.crs->wkt + std::string(1, '\0');
        if (wkt.size() > 65535)
            throw BadFile("WritePointCloudToLas: the WKT is too long for a record: " + path);
        const ByteBuffer r = ProjectionRecord(kWktRecordId, "OGC WKT coordinate system", wkt);
        records.Bytes(r.Str().data(), r.Size());
    } else {
        const ByteBuffer r = ProjectionRecord(kGeoKeyDirectoryRecordId, "GeoTIFF GeoKeyDirectoryTag",
                                              GeoKeys(*info.crs, path));
        records.Bytes(r.Str().data(), r.Size());
    }
    return records;
}

ByteBuffer Header(const PointCloud<PointXYZI>& cloud, const Bounds& b, const LasFrameInfo& info,
                  const Layout& layout, const ByteBuffer& records) {
    ByteBuffer h;
    h.Bytes("LASF", 4);
    h.U16(0);  // file source ID
    h.U16(layout.global_encoding);
    h.Bytes(info.project_guid.data(), info.project_guid.size());
    h.U8(1);
    h.U8(layout.minor);
    FixedText(h, info.system_identifier, 32);
    FixedText(h, std::string("Rangix ") + RANGIX_VERSION_STRING, 32);
    const auto [day, year] = CreationDay(info.capture_time_ns);
    h.U16(day);
    h.U16(year);
    h.U16(layout.header_size);
    h.U32(static_cast<uint32_t>(layout.header_size + records.Size()));  // offset to the points
    h.U32(info.crs ? 1 : 0);                                            // variable-length records
    h.U8(layout.point_format);
    h.U16(layout.record_length);
    if (layout.minor == 2) {
        h.U32(static_cast<uint32_t>(cloud.size()));
        h.U32(static_cast<uint32_t>(cloud.size()));  // every point is its pulse's first and only return
        h.Zeros(4 * 4);
    } else {
        // The legacy point counts must be zero for point formats 6 to 10; the 64-bit counts below hold them.
        h.U32(0);
        h.Zeros(5 * 4);
    }
    for (int axis = 0; axis < 3; ++axis) h.F64(LAS_COORDINATE_SCALE);
    for (int axis = 0; axis < 3; ++axis) h.F64(b.offset[axis]);
    for (int axis = 0; axis < 3; ++axis) {
        h.F64(b.max[axis]);
        h.F64(b.min[axis]);
    }
    if (layout.minor == 4) {
        h.U64(0);  // waveform data packets
        h.U64(0);  // first extended variable-length record
        h.U32(0);  // extended variable-length records
        h.U64(cloud.size());
        h.U64(cloud.size());
        h.Zeros(14 * 8);
    }
    return h;
}

uint16_t IntensityCode(float intensity) {
    if (!(intensity > 0.0f)) return 0;  // also NaN
    if (intensity >= 1.0f) return 65535;
    return static_cast<uint16_t>(std::lround(static_cast<double>(intensity) * 65535.0));
}

// Points are the bulk of a file: each record is assembled in place from the host's little-endian values.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "LAS records are written from little-endian memory");

void PutCoordinates(char* record, const PointXYZI& p, const Bounds& b) {
    for (int axis = 0; axis < 3; ++axis) {
        const auto v = static_cast<int32_t>(std::llround((p[axis] - b.offset[axis]) / LAS_COORDINATE_SCALE));
        std::memcpy(record + 4 * axis, &v, 4);
    }
    const uint16_t intensity = IntensityCode(p[3]);
    std::memcpy(record + 12, &intensity, 2);
}

/// Point format 6 of LAS 1.4.
void PutPoint14(char* record, const PointXYZI& p, const Bounds& b, double gps_time) {
    PutCoordinates(record, p, b);
    record[14] = 0x11;  // return 1 of 1
    // Classification flags, scanner channel, scan direction, edge of flight line; classification (created,
    // never classified); user data; scan angle; point source ID: all zero.
    std::memset(record + 15, 0, 7);
    std::memcpy(record + 22, &gps_time, 8);
}

/// Point format 3 of LAS 1.2: format 1's fields, GPS time, then red, green and blue (no colour: 0).
void PutPoint12(char* record, const PointXYZI& p, const Bounds& b, double gps_time) {
    PutCoordinates(record, p, b);
    record[14] = 0x09;  // return 1 of 1 (3 bits each); scan direction and edge of flight line 0
    // Classification (created, never classified), scan angle rank, user data, point source ID.
    std::memset(record + 15, 0, 5);
    std::memcpy(record + 20, &gps_time, 8);
    std::memset(record + 28, 0, 6);
}

/// The GPS time of each point in turn: that of its packet, while the packets cover the points, else the
/// frame's.
class PointTimes {
  public:
    explicit PointTimes(const LasFrameInfo& info)
        : m_packets(info.packet_times),
          m_frame(info.capture_time_ns > 0 ? UnixNanosecondsToAdjustedGpsTime(info.capture_time_ns) : 0) {
        Advance(0);
    }

    double At(std::size_t point) {
        if (m_next < m_packets.size() && point >= m_packets[m_next].points_end) Advance(point);
        return m_next < m_packets.size() ? m_current : m_frame;
    }

  private:
    void Advance(std::size_t point) {
        while (m_next < m_packets.size() && point >= m_packets[m_next].points_end) ++m_next;
        if (m_next < m_packets.size())
            m_current = UnixNanosecondsToAdjustedGpsTime(m_packets[m_next].capture_ns);
    }

    const std::vector<PacketTime>& m_packets;
    const double m_frame;
    std::size_t m_next = 0;
    double m_current = 0;
};

}  // namespace

std::string LasCoordinateSystemProblem(const LasCoordinateSystem& crs, LasVersion version) {
    if (version == LasVersion::V1_4) return {};
    if (crs.epsg <= 0 || crs.epsg > 65535) {
        return "LAS 1.2 names a coordinate system by its EPSG code (GeoTIFF keys), and this one has none; "
               "give EPSG:NNNN, or write LAS 1.4, which takes WKT";
    }
    if (crs.kind == LasCrsKind::Other) {
        return "LAS 1.2 (GeoTIFF keys) names projected, geographic and geocentric systems only, not EPSG:" +
               std::to_string(crs.epsg) + "; write LAS 1.4, which takes any as WKT";
    }
    return {};
}

double UnixNanosecondsToAdjustedGpsTime(uint64_t unix_ns) {
    // UTC instants (seconds since 1970) from which GPS time runs one more second ahead of UTC.
    static constexpr int64_t kLeapSeconds[] = {
        362793600, 394329600,  425865600,  489024000,  567993600,  631152000,
        662688000, 709948800,  741484800,  773020800,  820454400,  867715200,
        915148800, 1136073600, 1230768000, 1341100800, 1435708800, 1483228800,
    };
    constexpr int64_t kGpsEpochUnix = 315964800;  // 1980-01-06T00:00:00Z
    const auto seconds = static_cast<int64_t>(unix_ns / 1000000000u);
    const auto leap = std::count_if(std::begin(kLeapSeconds), std::end(kLeapSeconds),
                                    [seconds](int64_t at) { return seconds >= at; });
    const double whole = static_cast<double>(seconds - kGpsEpochUnix + leap - 1000000000);
    return whole + static_cast<double>(unix_ns % 1000000000u) * 1e-9;
}

void WritePointCloudToLas(const std::string& filename, const PointCloud<PointXYZI>& pointcloud,
                          const LasFrameInfo& info) {
    if (filename.empty()) throw NonexistentFile("WritePointCloudToLas: the file name is empty");
    const std::string path = LasPath(filename);
    const Layout& layout = info.version == LasVersion::V1_2 ? kLas12 : kLas14;
    if (layout.minor == 2 && pointcloud.size() > std::numeric_limits<uint32_t>::max()) {
        throw BadFile("WritePointCloudToLas: LAS 1.2 counts at most 4294967295 points: " + path);
    }
    const Bounds bounds = Measure(pointcloud, path);
    const ByteBuffer records = Records(info, path);
    std::ofstream ofs(path, std::ios::binary | std::ios::trunc);
    if (!ofs.is_open()) throw BadFile("WritePointCloudToLas: failed to open " + path);
    const ByteBuffer header = Header(pointcloud, bounds, info, layout, records);
    ofs.write(header.Str().data(), static_cast<std::streamsize>(header.Size()));
    ofs.write(records.Str().data(), static_cast<std::streamsize>(records.Size()));
    const auto put = layout.minor == 2 ? PutPoint12 : PutPoint14;
    PointTimes times(info);
    std::vector<char> block(std::min(pointcloud.size(), kPointsPerBlock) * layout.record_length);
    for (std::size_t first = 0; first < pointcloud.size() && ofs; first += kPointsPerBlock) {
        const std::size_t end = std::min(pointcloud.size(), first + kPointsPerBlock);
        for (std::size_t i = first; i < end; ++i) {
            put(block.data() + (i - first) * layout.record_length, pointcloud[i], bounds, times.At(i));
        }
        ofs.write(block.data(), static_cast<std::streamsize>((end - first) * layout.record_length));
    }
    ofs.close();
    // A full disk must not pass for a complete frame file.
    if (ofs.fail()) throw BadFile("WritePointCloudToLas: error occurred while writing file " + path);
}

}  // namespace tovan::lidar
