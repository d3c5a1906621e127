#pragma once

#include <cstdint>
#include <string>

#include <rangix/DeviceParams.h>

namespace cloudconv {

/// Header of a Velka 1 recording: 28 bytes, little-endian, before records laid out as in a source file.
struct FileHeader {
    uint32_t meta_data =
        0;  ///< six 4-bit codes: file type, laser level, factor, pulse width, echoes, frame rate
    uint8_t steps[4] = {0, 0, 0, 0};
    float angles[5] = {0, 0, 0, 0, 0};  ///< degrees

    /// The source-file header with the same settings; all zero when `meta_data` is 0.
    tovan::lidar::VelkaFileHeader GetNewHeader() const;
};
static_assert(sizeof(FileHeader) == 28, "FileHeader is the 28 bytes of the file");

/// How a rewrite ended; `reason` says what failed.
struct RewriteOutcome {
    enum Kind { Done, CannotCreate, Failed };
    Kind kind = Done;
    std::string reason;
};

/// True when `path` is laid out as a Velka 1 recording: a measurement record right after a 28-byte header.
/// A Velka 2 recording has its first record after 60 bytes.
bool LooksLikeVelka1Recording(const std::string& path);

/// Rewrites the Velka 1 recording `source` as a source file at `target`: `header` replaces the 28-byte
/// header, the records are copied unchanged. The header of `source` must describe the same settings as
/// `header`. A failed rewrite leaves no file at `target`.
RewriteOutcome RewriteVelka1Recording(const std::string& source, const std::string& target,
                                      const tovan::lidar::VelkaFileHeader& header);

}  // namespace cloudconv

namespace tovan::lidar {

/// Field-by-field equality; the angles compare as floats.
bool operator==(const VelkaFileHeader& a, const VelkaFileHeader& b);

}  // namespace tovan::lidar
