#include "SourceFiles.h"

#include <algorithm>
#include <filesystem>

#include <rangix/io/CaptureFile.h>
#include <rangix/io/SourceFile.h>

#include "RewriteFile.h"

namespace cloudconv {
namespace {

namespace fs = std::filesystem;

/// A recording of the stream: a source file, or a capture of the scanner's datagrams.
bool IsRecording(const fs::path& file) {
    return tovan::lidar::IsSourceFile(file.string()) || tovan::lidar::IsCaptureFile(file.string());
}

/// The output directory, whose contents are outputs, and the private directories of rewrites, which a
/// run that died may have left.
bool IsSkipped(const fs::directory_entry& entry, const std::string& skipped) {
    std::error_code ec;
    if (!entry.is_directory(ec)) return false;
    if (entry.path().filename().string().rfind(kRewriteDirectoryPrefix, 0) == 0) return true;
    return !skipped.empty() && fs::equivalent(entry.path(), skipped, ec);
}

}  // namespace

std::vector<FoundSource> CollectSourceFiles(const std::string& pcd_file, const std::string& skipped,
                                            std::string& error) {
    std::vector<FoundSource> files;
    std::error_code ec;
    if (!fs::is_directory(pcd_file, ec)) {
        if (IsRecording(pcd_file)) files.push_back({pcd_file, fs::path(pcd_file).filename()});
        return files;
    }
    const fs::path root(pcd_file);
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (IsSkipped(*it, skipped)) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && IsRecording(it->path())) {
            files.push_back({it->path().string(), it->path().lexically_relative(root)});
        }
    }
    if (ec) error = "Unable to search the source directory: " + pcd_file + " because of " + ec.message();
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return files;
}

}  // namespace cloudconv
