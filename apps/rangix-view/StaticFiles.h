#pragma once

#include <string>

namespace rangix_view {

/// The file under `web_root` that a request target names ("/" is "/index.html"), or empty when the
/// target is not a plain path made of letters, digits, '-', '_', '.' and '/' with no part that begins
/// with '.' (no hidden file, no ".." step), when the file does not exist, or when it is a symbolic link
/// that leads out of the folder. No request leaves the folder.
std::string ResolveWebFile(const std::string& web_root, const std::string& target);

/// The media type of a file by its extension.
std::string ContentType(const std::string& path);

}  // namespace rangix_view
