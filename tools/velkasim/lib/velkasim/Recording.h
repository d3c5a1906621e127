#pragma once

#include <cstdint>
#include <filesystem>

namespace velkasim {

struct RecordOptions {
    std::filesystem::path out_dir;  ///< receives config/ and Source000000.vk
    uint32_t frames = 3;            ///< completed frames the recording holds at least
    bool velka1 = false;            ///< older generation: 28-byte file header instead of 60 bytes
    uint64_t seed = 1;
};

struct RecordSummary {
    std::filesystem::path source_file;
    std::filesystem::path config_dir;
    uint64_t packets = 0;
};

/// Records the built-in scene with the built-in scanner: writes the three parameter files to
/// out_dir/config and a source file out_dir/Source000000.vk holding `frames` complete frames followed by
/// the first packet of each channel of one more frame (a frame only counts as completed when the next one
/// has begun). Capture times are synthetic, so a seed always gives the same bytes. Throws
/// std::runtime_error when the files cannot be written or the settings do not fit a Velka 1 header.
RecordSummary Record(const RecordOptions& options);

}  // namespace velkasim
