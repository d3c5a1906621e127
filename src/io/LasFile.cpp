#include "LasFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <rangix/Version.h>

#include "../Exceptions.h"
#include "detail/ByteBuffer.h"

namespace tovan::lidar {
namespace {

using detail::ByteBuffer;

constexpr uint16_t kHeaderSize = 375;
constexpr uint8_t kPointFormat = 6;
constexpr uint16_t kPointRecordLength = 30;
// Global encoding: bit 0, GPS times are adjusted standard GPS time; bit 4, the coordinate system (if a
// file gives one) is WKT, which point formats 6 to 10 require.
constexpr uint16_t kGlobalEncoding = 0x0001 | 0x0010;
constexpr std::size_t kPointsPerBlock = 1 << 16;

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

ByteBuffer Header(const PointCloud<PointXYZI>& cloud, const Bounds& b, const LasFrameInfo& info) {
    ByteBuffer h;
    h.Bytes("LASF", 4);
    h.U16(0);  // file source ID
    h.U16(kGlobalEncoding);
    h.Bytes(info.project_guid.data(), info.project_guid.size());
    h.U8(1);
    h.U8(4);
    FixedText(h, info.system_identifier, 32);
    FixedText(h, std::string("Rangix ") + RANGIX_VERSION_STRING, 32);
    const auto [day, year] = CreationDay(info.capture_time_ns);
    h.U16(day);
    h.U16(year);
    h.U16(kHeaderSize);
    h.U32(kHeaderSize);  // offset to the points: no variable-length records
    h.U32(0);            // variable-length records
    h.U8(kPointFormat);
    h.U16(kPointRecordLength);
    // The legacy point counts must be zero for point formats 6 to 10; the 64-bit counts below hold them.
    h.U32(0);
    h.Zeros(5 * 4);
    for (int axis = 0; axis < 3; ++axis) h.F64(LAS_COORDINATE_SCALE);
    for (int axis = 0; axis < 3; ++axis) h.F64(b.offset[axis]);
    for (int axis = 0; axis < 3; ++axis) {
        h.F64(b.max[axis]);
        h.F64(b.min[axis]);
    }
    h.U64(0);  // waveform data packets
    h.U64(0);  // first extended variable-length record
    h.U32(0);  // extended variable-length records
    h.U64(cloud.size());
    h.U64(cloud.size());  // every point is its pulse's first and only return
    h.Zeros(14 * 8);
    return h;
}

uint16_t IntensityCode(float intensity) {
    if (!(intensity > 0.0f)) return 0;  // also NaN
    if (intensity >= 1.0f) return 65535;
    return static_cast<uint16_t>(std::lround(static_cast<double>(intensity) * 65535.0));
}

// Points are the bulk of a file: each record is assembled in place from the host's little-endian values.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "LAS records are written from little-endian memory");

void PutPoint(char* record, const PointXYZI& p, const Bounds& b, double gps_time) {
    for (int axis = 0; axis < 3; ++axis) {
        const auto v = static_cast<int32_t>(std::llround((p[axis] - b.offset[axis]) / LAS_COORDINATE_SCALE));
        std::memcpy(record + 4 * axis, &v, 4);
    }
    const uint16_t intensity = IntensityCode(p[3]);
    std::memcpy(record + 12, &intensity, 2);
    record[14] = 0x11;  // return 1 of 1
    // Classification flags, scanner channel, scan direction, edge of flight line; classification (created,
    // never classified); user data; scan angle; point source ID: all zero.
    std::memset(record + 15, 0, 7);
    std::memcpy(record + 22, &gps_time, 8);
}

}  // namespace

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
    const Bounds bounds = Measure(pointcloud, path);
    const double gps_time =
        info.capture_time_ns > 0 ? UnixNanosecondsToAdjustedGpsTime(info.capture_time_ns) : 0;
    std::ofstream ofs(path, std::ios::binary | std::ios::trunc);
    if (!ofs.is_open()) throw BadFile("WritePointCloudToLas: failed to open " + path);
    const ByteBuffer header = Header(pointcloud, bounds, info);
    ofs.write(header.Str().data(), static_cast<std::streamsize>(header.Size()));
    std::vector<char> block(std::min(pointcloud.size(), kPointsPerBlock) * kPointRecordLength);
    for (std::size_t first = 0; first < pointcloud.size() && ofs; first += kPointsPerBlock) {
        const std::size_t end = std::min(pointcloud.size(), first + kPointsPerBlock);
        for (std::size_t i = first; i < end; ++i) {
            PutPoint(block.data() + (i - first) * kPointRecordLength, pointcloud[i], bounds, gps_time);
        }
        ofs.write(block.data(), static_cast<std::streamsize>((end - first) * kPointRecordLength));
    }
    ofs.close();
    // A full disk must not pass for a complete frame file.
    if (ofs.fail()) throw BadFile("WritePointCloudToLas: error occurred while writing file " + path);
}

}  // namespace tovan::lidar
