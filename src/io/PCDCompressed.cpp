// The compressed data section of PCD files: two sizes, then the records LZF-compressed field by field.
#include "detail/PCDCompressed.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <lzf.h>

#include "detail/PCDLines.h"

namespace tovan::lidar::io::detail {

namespace {

// An LZF back reference of three bytes copies at most 264: no valid stream unpacks to more than 88
// times its size. A larger announced size is a corrupt header, refused before anything is allocated.
constexpr std::uint64_t kMaxLzfExpansion = 88;

std::uint32_t LittleEndian32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string Failed(PointCloud<PointXYZI>& pointcloud, std::string problem) {
    pointcloud.clear();
    return problem;
}

/// The unpacked data holds every field of all points before the next field ("structure of arrays"), in
/// the order of the header: a field's block starts at its record offset times the number of points.
void Scatter(const std::vector<char>& data, const PCDHeader& header, const FieldMap& map,
             PointCloud<PointXYZI>& pointcloud) {
    const auto points = static_cast<std::size_t>(header.points);
    pointcloud.assign(points, PointXYZI());
    for (int c = 0; c < 4; ++c) {
        const PCLPointField* field = map[c];
        if (field == nullptr) continue;
        const char* block = data.data() + static_cast<std::size_t>(field->offset) * points;
        const auto stride = static_cast<std::size_t>(field->size) * static_cast<std::size_t>(field->count);
        for (std::size_t i = 0; i < points; ++i) {
            pointcloud[i][c] = UnpackBinaryPCDElement(block + i * stride, field->type, field->size);
        }
    }
}

}  // namespace

std::string ReadCompressedPCDData(std::ifstream& ifs, const PCDHeader& header, const FieldMap& map,
                                  PointCloud<PointXYZI>& pointcloud) {
    unsigned char sizes[8];
    ifs.read(reinterpret_cast<char*>(sizes), sizeof sizes);
    if (ifs.gcount() != static_cast<std::streamsize>(sizeof sizes)) {
        return Failed(pointcloud, "the compressed data ends before its two sizes");
    }
    const std::uint32_t compressed = LittleEndian32(sizes);
    const std::uint32_t uncompressed = LittleEndian32(sizes + 4);
    const std::uint64_t expected = static_cast<std::uint64_t>(header.points) * header.pointsize;
    if (uncompressed != expected) {
        return Failed(pointcloud, fmt::format("the compressed data unpacks to {} bytes, but {} points of {} "
                                              "bytes are {} bytes",
                                              uncompressed, header.points, header.pointsize, expected));
    }
    const std::streamoff remaining = RemainingBytes(ifs);
    if (remaining < 0 || compressed > static_cast<std::uint64_t>(remaining)) {
        return Failed(pointcloud, fmt::format("the compressed data announces {} bytes, but only {} follow",
                                              compressed, remaining < 0 ? 0 : remaining));
    }
    if (uncompressed > compressed * kMaxLzfExpansion) {
        return Failed(pointcloud,
                      fmt::format("{} compressed bytes cannot unpack to {} bytes", compressed, uncompressed));
    }
    std::vector<char> packed(compressed);
    ifs.read(packed.data(), static_cast<std::streamsize>(compressed));
    if (ifs.gcount() != static_cast<std::streamsize>(compressed)) {
        return Failed(pointcloud, "the compressed data is shorter than announced");
    }
    std::vector<char> data(uncompressed);
    const unsigned int unpacked = lzf_decompress(packed.data(), compressed, data.data(), uncompressed);
    if (unpacked != uncompressed) {
        return Failed(pointcloud, fmt::format("LZF unpacked {} of the {} bytes announced: the compressed "
                                              "data is corrupt",
                                              unpacked, uncompressed));
    }
    Scatter(data, header, map, pointcloud);
    return {};
}

}  // namespace tovan::lidar::io::detail
