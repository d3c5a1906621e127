// The two public PCD operations, built on the header and data routines.
#include "PCDFile.h"

#include <filesystem>
#include <new>
#include <stdexcept>

#include <quarn/logging/Logging.h>

#include "../Exceptions.h"
#include "detail/InputFile.h"
#include "detail/PCDCompressed.h"
#include "detail/PCDFields.h"

namespace tovan::lidar {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

std::string PCDPath(const std::string& filename) {
    std::filesystem::path path(filename);
    if (path.extension() != ".pcd") path.replace_extension(".pcd");
    return path.string();
}

// The data routine has logged why it failed; the exception names only the file.
const std::string kWarned = "-";

/// Why the data section cannot be read, empty when it was. Compressed data says what is wrong with it,
/// so that the exception can carry it beside the file's name.
std::string ReadData(std::ifstream& ifs, const PCDHeader& header, PointCloud<PointXYZI>& pointcloud) {
    if (header.datatype != PCD_DATA_BINARY_COMPRESSED) {
        return io::ReadPCDData(ifs, header, pointcloud) ? std::string() : kWarned;
    }
    const std::string problem =
        io::detail::ReadCompressedPCDData(ifs, header, io::detail::ChooseFields(header), pointcloud);
    if (!problem.empty()) logger->warn("ReadPointCloudFromPCD: {}.", problem);
    return problem;
}

}  // namespace

void WritePointCloudToPCD(const std::string& filename, const PointCloud<PointXYZI>& pointcloud,
                          uint32_t /*padding*/, PCDLayout layout) {
    if (filename.empty()) throw NonexistentFile("WritePointCloudToPCD: the file name is empty");
    const std::string path = PCDPath(filename);
    PCDHeader header;
    if (!io::GenerateHeader(pointcloud, false, false, header, layout)) {
        throw std::runtime_error("WritePointCloudToPCD: unable to generate header");
    }
    std::ofstream ofs(path, std::ios::binary | std::ios::trunc);
    if (!ofs.is_open()) throw BadFile("WritePointCloudToPCD: failed to open " + filename);
    if (!io::WritePCDHeader(ofs, header)) {
        ofs.close();
        throw BadFile("WritePointCloudToPCD: unable to write header: " + path);
    }
    const bool data_written = io::WritePCDData(ofs, header, pointcloud);
    ofs.close();
    // Closing flushes the last bytes; a full disk shows up only here.
    if (!data_written || ofs.fail()) throw BadFile("WritePointCloudToPCD: unable to write data: " + path);
}

void WritePointCloudToPCD(const std::string& filename, const PointCloud<PointXYZI>& pointcloud,
                          uint32_t padding) {
    WritePointCloudToPCD(filename, pointcloud, padding, PCD_LAYOUT_INTENSITY);
}

void ReadPointCloudFromPCD(const std::string& filename, PointCloud<PointXYZI>& pointcloud,
                           uint32_t /*padding*/) {
    std::ifstream ifs =
        detail::OpenPointCloudInput(filename, ".pcd", "ReadPointCloudsFromPCD", std::ios::binary);
    PCDHeader header;
    if (!io::ReadPCDHeader(ifs, header)) {
        ifs.close();
        throw BadFile("ReadPointCloudFromPCD: unable to read header: " + filename);
    }
    const std::string fields_problem = io::detail::FieldsProblem(header);
    if (!fields_problem.empty()) {
        logger->warn("ReadPointCloudFromPCD: {}.", fields_problem);
        ifs.close();
        throw BadFile("ReadPointCloudFromPCD: unable to read data: " + filename + ": " + fields_problem);
    }
    logger->debug("ReadPointCloudFromPCD: {:d} fields, {:d} bytes per point, and {:d} points in total",
                  header.fields.size(), header.pointsize, header.points);
    std::string problem;
    try {
        problem = ReadData(ifs, header, pointcloud);
    } catch (const std::bad_alloc&) {
        // A file may announce, and hold, more points than this process can keep: that is a file this
        // reader cannot read, not a failure of the caller.
        logger->warn("ReadPointCloudFromPCD: no memory for {} points.", header.points);
        pointcloud.clear();
        pointcloud.shrink_to_fit();
        problem = kWarned;
    } catch (...) {
        ifs.close();
        throw;
    }
    ifs.close();
    if (!problem.empty()) {
        throw BadFile("ReadPointCloudFromPCD: unable to read data: " + filename +
                      (problem == kWarned ? "" : ": " + problem));
    }
}

}  // namespace tovan::lidar
