#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cloudconv {

/// A recording found for the run: its path, and where it lies below the source directory (only its name
/// when it was given directly). Its outputs take the same place below the output directory.
struct FoundSource {
    std::string path;
    std::filesystem::path relative;
};

/// Where one recording's outputs go.
struct PlannedOutput {
    /// The frames' sub-directory; the output file of -f mcap and -f pcap; the rewritten recording of -f vk.
    std::filesystem::path base;
    /// Where a rewritten Velka 1 recording is kept (-f vk) or named in the reports (other formats).
    std::filesystem::path rewrite;
};

/// Every output of a run, planned before the first byte is written; `error` says why the run cannot
/// go ahead when it is not empty.
struct OutputPlan {
    std::vector<PlannedOutput> outputs;  ///< one for each source, in the same order
    std::string error;
};

/// Plans the outputs of `sources` in `format` below `output_dir`. A recording's outputs are named after
/// its stem (the name without its extension); two recordings whose outputs would be the same, or where
/// one's would lie inside the other's (a.vk and a.pcap; x.vk beside a folder x), are named after their
/// whole file names instead (a.vk/, a.pcap/). A stem that is "." or ".." (the files "..vk" and "...vk")
/// is never used as a name: the file name is. Outputs that would still meet, or a name that would leave
/// `output_dir`, refuse the run.
OutputPlan PlanOutputs(const std::vector<FoundSource>& sources, const std::string& format,
                       const std::filesystem::path& output_dir);

}  // namespace cloudconv
