#pragma once

#include <string>

namespace tovan::lidar::config::detail {

enum class WriteResult {
    Written,
    NotOpened,   ///< the file could not be created in its directory; `error` says why
    WriteFailed  ///< creating worked, writing or replacing did not; `error` says why
};

/// Replaces the file at `path` with `content` so that it always holds either its old or its new complete
/// content: the bytes go to a temporary file in the same directory, which is flushed to disk and then
/// renamed over `path`. A symbolic link at `path` is followed, so the file it names is replaced. An
/// existing file's permissions are kept. On failure the temporary file is removed.
WriteResult WriteFileAtomically(const std::string& path, const std::string& content, std::string& error);

}  // namespace tovan::lidar::config::detail
