#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "../../Exceptions.h"

namespace tovan::lidar::detail {

/// Opens a point-cloud file for reading after the checks every reader makes, each reported with the
/// reader's name and the file's: an empty name or a missing file (NonexistentFile), another extension
/// (UnsupportedFile), a directory or a file that cannot be opened (BadFile).
inline std::ifstream OpenPointCloudInput(const std::string& filename, const std::string& extension,
                                         const std::string& reader, std::ios::openmode mode) {
    if (filename.empty()) throw NonexistentFile(reader + ": the file name is empty");
    if (std::filesystem::path(filename).extension() != extension) {
        throw UnsupportedFile(reader + ": the file extension is not '" + extension + "': " + filename);
    }
    std::error_code ec;
    if (!std::filesystem::exists(filename, ec) && !ec) {
        throw NonexistentFile(reader + ": the source file doesn't exist: " + filename);
    }
    const std::string cannot_open = reader + ": the source file can't be opened: " + filename;
    // A directory opens as a stream on Linux but has no readable content.
    if (std::filesystem::is_directory(filename, ec)) throw BadFile(cannot_open);
    std::ifstream ifs(filename, mode);
    if (!ifs.is_open()) throw BadFile(cannot_open);
    return ifs;
}

}  // namespace tovan::lidar::detail
