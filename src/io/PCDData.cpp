// Data routines of PCD files: converting elements, reading and writing the data section.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <quarn/logging/Logging.h>

#include "PCDFile.h"
#include "detail/PCDCompressed.h"
#include "detail/PCDFields.h"
#include "detail/PCDLines.h"

namespace tovan::lidar::io {

// Converts the data section of a PCD file to four-float points and back. ReadPCDData checks the
// header, picks the field that feeds each of the four components, and hands stream, header and map
// to a reader chosen by encoding. The readers depend on those checks: at least one point, a record
// of at least one byte, and mapped fields inside the record. Once it has started, a failing reader
// empties the cloud and returns false, so no half-filled cloud is left. WritePCDData goes the
// other way and takes only the encoding from its header.
static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

// Binary records are read in blocks of about this size instead of one stream call per record.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// An ASCII file may announce more points than it has lines (they stay zero), but not without bound.
constexpr std::size_t kMinASCIIPointAllowance = 1 << 16;

// Reads one element of type T and converts it to float. Integers beyond 24 significant bits are
// rounded: 16777217 becomes 16777216.
template <class T>
float Load(const char* data_ptr) {
    T value;
    // A field may start at any byte offset, so the address need not be aligned for T; copying the
    // bytes avoids a misaligned access.
    std::memcpy(&value, data_ptr, sizeof value);
    return static_cast<float>(value);
}

using detail::FieldMap;

// A null entry means that the file has no field for that component; it is accepted here and the
// readers leave the component at zero. Only the first element of a field is ever read, so offset
// plus size is compared with the record, without the count: in a 16-byte record a 4-byte field at
// offset 12 fits, at 13 it does not.
bool MapFields(const PCDHeader& header, FieldMap& map) {
    map = detail::ChooseFields(header);
    for (const PCLPointField* mapped : map) {
        if (mapped == nullptr) continue;
        const PCLPointField& field = *mapped;
        // Headers are validated while parsed; this guards headers assembled by hand.
        if (field.offset < 0 || field.size < 0 || field.offset + field.size > header.pointsize ||
            field.count_offset < 0 || field.count_offset >= header.elementnum) {
            logger->warn("ReadPCDData: field '{}' lies outside the point record.", field.name);
            return false;
        }
        if (!detail::IsPCDNumber(field.type, field.size)) {
            logger->warn("ReadPCDData: {}.", detail::FieldsProblem(header));
            return false;
        }
    }
    return true;
}

// True when a file record has the same bytes as a PointXYZI: four 4-byte floats at offsets 0, 4, 8
// and 12 and nothing after them. The records can then be read straight into the cloud. One more
// field, or another order of the fields, sends the file through the per-element conversion.
bool IsPlainXYZI(const PCDHeader& header, const FieldMap& map) {
    if (header.pointsize != 16) return false;
    for (int c = 0; c < 4; ++c) {
        if (map[c] == nullptr || map[c]->type != 'F' || map[c]->size != 4 || map[c]->offset != 4 * c)
            return false;
    }
    return true;
}

// Returns false so that a caller can warn, empty the cloud and fail in a single return expression.
bool FailedRecord(PointCloud<PointXYZI>& pointcloud) {
    logger->warn("ReadPCDData: Failed to read data record.");
    pointcloud.clear();
    return false;
}

bool ReadBinaryData(std::ifstream& ifs, const PCDHeader& header, const FieldMap& map,
                    PointCloud<PointXYZI>& pointcloud) {
    const auto points = static_cast<std::size_t>(header.points);
    // ReadPCDData has refused sizes below 1, so dividing by the record size is valid.
    const auto record = static_cast<std::size_t>(header.pointsize);
    // The point count is compared with a quotient because points times record could overflow. With
    // 100 bytes left and 16-byte records, 6 points pass and 7 fail.
    const std::streamoff remaining = detail::RemainingBytes(ifs);
    // Checked before anything is allocated: a small file may announce billions of points.
    if (remaining < 0 || points > static_cast<std::size_t>(remaining) / record)
        return FailedRecord(pointcloud);
    pointcloud.assign(points, PointXYZI());
    if (IsPlainXYZI(header, map)) {
        static_assert(sizeof(PointXYZI) == 16, "PointXYZI must be four packed floats");
        const auto bytes = static_cast<std::streamsize>(points * record);
        ifs.read(reinterpret_cast<char*>(pointcloud.data()), bytes);
        return ifs.gcount() == bytes || FailedRecord(pointcloud);
    }
    // At least one record per block, otherwise a record larger than the block size would give a
    // step of 0 and an endless loop. Records of 20 bytes give 52428 per block.
    const std::size_t per_block = std::max<std::size_t>(1, kBlockBytes / record);
    std::vector<char> block(std::min(per_block, points) * record);
    for (std::size_t first = 0; first < points; first += per_block) {
        // The last block holds only the records that are left.
        const std::size_t n = std::min(per_block, points - first);
        const auto bytes = static_cast<std::streamsize>(n * record);
        ifs.read(block.data(), bytes);
        if (ifs.gcount() != bytes) return FailedRecord(pointcloud);
        for (std::size_t i = 0; i < n; ++i) {
            const char* bytes_of_record = block.data() + i * record;
            auto& point = pointcloud[first + i];
            for (int c = 0; c < 4; ++c) {
                if (map[c] == nullptr) continue;
                point[c] =
                    UnpackBinaryPCDElement(bytes_of_record + map[c]->offset, map[c]->type, map[c]->size);
            }
        }
    }
    return true;
}

bool ReadASCIIData(std::ifstream& ifs, const PCDHeader& header, const FieldMap& map,
                   PointCloud<PointXYZI>& pointcloud) {
    const auto points = static_cast<std::size_t>(header.points);
    const std::streamoff remaining = detail::RemainingBytes(ifs);
    // A point needs more than one byte of text, so the remaining bytes bound the count generously.
    // With 1000 bytes left, 65536 points are still accepted and 65537 are not.
    if (remaining < 0 || points > std::max(static_cast<std::size_t>(remaining), kMinASCIIPointAllowance)) {
        logger->warn("ReadPCDData: {} points announced, more than the file can hold.", header.points);
        pointcloud.clear();
        return false;
    }
    pointcloud.assign(points, PointXYZI());
    std::string line;
    std::size_t index = 0;
    while (ifs.good() && index < points) {
        const auto result = detail::ReadPCDLine(ifs, line);
        // Running out of lines is no failure: the points not reached keep their zeros.
        if (result == detail::LineResult::End) break;
        if (result == detail::LineResult::TooLong) {
            logger->warn("ReadPCDData: a data line is longer than {} characters.", detail::kMaxPCDLineLength);
            pointcloud.clear();
            return false;
        }
        const auto tokens = SplitString(line, detail::kPCDDelimiters);
        // Blank or short lines are skipped without using up a point. The check also keeps the
        // token index below valid, since MapFields ensured that count_offset is less than
        // elementnum.
        if (tokens.size() < static_cast<std::size_t>(header.elementnum)) continue;
        auto& point = pointcloud[index++];
        for (int c = 0; c < 4; ++c) {
            if (map[c] == nullptr) continue;
            point[c] =
                UnpackASCIIPCDElement(tokens[map[c]->count_offset].c_str(), map[c]->type, map[c]->size);
        }
    }
    return true;
}

void WriteASCIIData(std::ofstream& ofs, const PointCloud<PointXYZI>& pointcloud) {
    std::string out;
    char number[32];
    for (const auto& point : pointcloud) {
        for (int c = 0; c < 4; ++c) {
            // Nine significant digits are enough to restore a finite float exactly, so ten lose
            // nothing. The longest results, such as -3.402823466e+38, fit the buffer easily, so n
            // is the full length.
            const int n = std::snprintf(number, sizeof number, "%.10g", static_cast<double>(point[c]));
            out.append(number, static_cast<std::size_t>(n));
            out.push_back(c == 3 ? '\n' : ' ');
        }
        // Text is collected and written in large pieces, which bounds the memory used for a big
        // cloud.
        if (out.size() >= kBlockBytes) {
            ofs.write(out.data(), static_cast<std::streamsize>(out.size()));
            out.clear();
        }
    }
    ofs.write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace

float UnpackBinaryPCDElement(const char* data_ptr, char type, int size) {
    switch (type) {
        case 'I':
            if (size == 1) return Load<int8_t>(data_ptr);
            if (size == 2) return Load<int16_t>(data_ptr);
            if (size == 4) return Load<int32_t>(data_ptr);
            if (size == 8) return Load<int64_t>(data_ptr);
            return 0.0f;
        case 'U':
            if (size == 1) return Load<uint8_t>(data_ptr);
            if (size == 2) return Load<uint16_t>(data_ptr);
            if (size == 4) return Load<uint32_t>(data_ptr);
            if (size == 8) return Load<uint64_t>(data_ptr);
            return 0.0f;
        case 'F':
            if (size == 4) return Load<float>(data_ptr);
            if (size == 8) return Load<double>(data_ptr);
            return 0.0f;
        default:
            return 0.0f;
    }
}

// The size plays no part, as text has no width: "300" gives 300 even for a one-byte field. Parsing
// stops at the first character that does not fit, so "3.7" gives 3 for an integer type.
float UnpackASCIIPCDElement(const char* data_ptr, char type, int /*size*/) {
    switch (type) {
        case 'I':
            return static_cast<float>(std::strtol(data_ptr, nullptr, 0));
        case 'U':
            return static_cast<float>(std::strtoul(data_ptr, nullptr, 0));
        case 'F':
            return static_cast<float>(std::strtod(data_ptr, nullptr));
        default:
            return 0.0f;
    }
}

bool ReadPCDData(std::ifstream& ifs, const PCDHeader& header, PointCloud<PointXYZI>& pointcloud) {
    if (!header.has_points) {
        logger->warn("ReadPCDData: Fields for point data are not complete.");
        return false;
    }
    FieldMap map;
    // MapFields runs last, so its warnings appear only for a header that announces data.
    if (header.points < 1 || header.pointsize < 1 || !MapFields(header, map)) {
        pointcloud.clear();
        return false;
    }
    if (header.datatype == PCD_DATA_BINARY_COMPRESSED) {
        const std::string problem = detail::ReadCompressedPCDData(ifs, header, map, pointcloud);
        if (problem.empty()) return true;
        logger->warn("ReadPCDData: {}.", problem);
        return false;
    }
    if (header.datatype == PCD_DATA_BINARY) return ReadBinaryData(ifs, header, map, pointcloud);
    return ReadASCIIData(ifs, header, map, pointcloud);
}

bool WritePCDData(std::ofstream& ofs, const PCDHeader& header, const PointCloud<PointXYZI>& pointcloud) {
    switch (header.datatype) {
        case PCD_DATA_BINARY:
            // Points go out as they lie in memory, so the header written before must describe four
            // packed floats, as GenerateHeader does.
            ofs.write(reinterpret_cast<const char*>(pointcloud.data()),
                      static_cast<std::streamsize>(pointcloud.size() * sizeof(PointXYZI)));
            break;
        case PCD_DATA_BINARY_COMPRESSED:
            throw std::runtime_error("WritePCDData: PCD_DATA_BINARY_COMPRESSED is not supported.");
        default:
            WriteASCIIData(ofs, pointcloud);
            break;
    }
    // Bytes may still be buffered here, so a caller must check the stream again after closing it.
    return ofs.good();
}

}  // namespace tovan::lidar::io
