#include "BinFile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../Exceptions.h"
#include "detail/InputFile.h"

namespace tovan::lidar {
namespace {

constexpr std::size_t kFloatsPerPoint = 4;
constexpr std::size_t kPointBytes = kFloatsPerPoint * sizeof(float);
// Padded records are staged in blocks of this size: large enough that each write or read is one system
// call of useful size, small enough not to double the memory of a big cloud.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// Without padding a record is the point's own memory, so whole clouds move in one call.
static_assert(sizeof(PointXYZI) == kPointBytes, "PointXYZI must be four packed floats");

std::string BinPath(const std::string& filename) {
    std::filesystem::path path(filename);
    if (path.extension() != ".bin") path.replace_extension(".bin");
    return path.string();
}

std::size_t RecordBytes(uint32_t padding) { return (kFloatsPerPoint + padding) * sizeof(float); }

// Records larger than a block: the padding goes out in zero blocks so that memory stays bounded.
void WriteHugeRecords(std::ofstream& ofs, const PointCloud<PointXYZI>& pointcloud,
                      std::size_t padding_bytes) {
    const std::vector<char> zeros(kBlockBytes, 0);
    for (const auto& point : pointcloud) {
        ofs.write(reinterpret_cast<const char*>(point.data()), kPointBytes);
        for (std::size_t left = padding_bytes; left > 0;) {
            const std::size_t n = std::min(left, zeros.size());
            ofs.write(zeros.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
}

void WriteRecords(std::ofstream& ofs, const PointCloud<PointXYZI>& pointcloud, uint32_t padding) {
    if (padding == 0) {
        ofs.write(reinterpret_cast<const char*>(pointcloud.data()),
                  static_cast<std::streamsize>(pointcloud.size() * kPointBytes));
        return;
    }
    const std::size_t record = RecordBytes(padding);
    if (record > kBlockBytes) {
        WriteHugeRecords(ofs, pointcloud, record - kPointBytes);
        return;
    }
    const std::size_t per_block = std::min(kBlockBytes / record, pointcloud.size());
    // Zero-filled once: only the first 16 bytes of each record change.
    std::vector<char> block(per_block * record, 0);
    for (std::size_t first = 0; first < pointcloud.size(); first += per_block) {
        const std::size_t n = std::min(per_block, pointcloud.size() - first);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(block.data() + i * record, pointcloud[first + i].data(), kPointBytes);
        }
        ofs.write(block.data(), static_cast<std::streamsize>(n * record));
    }
}

/// Reads `count` records; false when the file delivered fewer bytes than it announced.
bool ReadRecords(std::ifstream& ifs, PointCloud<PointXYZI>& pointcloud, std::size_t count, uint32_t padding) {
    if (padding == 0) {
        const auto bytes = static_cast<std::streamsize>(count * kPointBytes);
        ifs.read(reinterpret_cast<char*>(pointcloud.data()), bytes);
        return ifs.gcount() == bytes;
    }
    const std::size_t record = RecordBytes(padding);
    if (record > kBlockBytes) {
        for (auto& point : pointcloud) {
            ifs.read(reinterpret_cast<char*>(point.data()), kPointBytes);
            if (ifs.gcount() != static_cast<std::streamsize>(kPointBytes)) return false;
            ifs.seekg(static_cast<std::streamoff>(record - kPointBytes), std::ios::cur);
        }
        return static_cast<bool>(ifs);
    }
    const std::size_t per_block = std::min(kBlockBytes / record, count);
    std::vector<char> block(per_block * record);
    for (std::size_t first = 0; first < count; first += per_block) {
        const std::size_t n = std::min(per_block, count - first);
        const auto bytes = static_cast<std::streamsize>(n * record);
        ifs.read(block.data(), bytes);
        if (ifs.gcount() != bytes) return false;
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(pointcloud[first + i].data(), block.data() + i * record, kPointBytes);
        }
    }
    return true;
}

}  // namespace

void WritePointCloudToBin(const std::string& filename, const PointCloud<PointXYZI>& pointcloud,
                          uint32_t padding) {
    if (filename.empty()) throw NonexistentFile("WritePointCloudToBin: the file name is empty");
    std::ofstream ofs(BinPath(filename), std::ios::binary | std::ios::trunc);
    if (!ofs.is_open()) throw BadFile("WritePointCloudToBin: failed to open " + filename);
    bool written = false;
    try {
        WriteRecords(ofs, pointcloud, padding);
        ofs.close();
        // A full disk must not pass for a complete frame file.
        written = !ofs.fail();
    } catch (...) {
    }
    if (!written) {
        if (ofs.is_open()) ofs.close();
        throw BadFile("WritePointCloudToBin: error occurred while writing file " + BinPath(filename));
    }
}

void ReadPointCloudFromBin(const std::string& filename, PointCloud<PointXYZI>& pointcloud, uint32_t padding) {
    std::ifstream ifs = detail::OpenPointCloudInput(filename, ".bin", "ReadPointCloudsFromBin",
                                                    std::ios::binary | std::ios::ate);
    bool complete = false;
    try {
        const std::streamoff size = ifs.tellg();
        ifs.seekg(0, std::ios::beg);
        if (size >= 0 && ifs) {
            const std::size_t count = static_cast<std::size_t>(size) / RecordBytes(padding);
            pointcloud.resize(count);
            complete = ReadRecords(ifs, pointcloud, count, padding);
        }
    } catch (...) {
    }
    ifs.close();
    if (!complete) throw BadFile("ReadPointCloudsFromBin: the file is corrupted: " + filename);
}

}  // namespace tovan::lidar
