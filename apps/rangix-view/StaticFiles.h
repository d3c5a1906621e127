#pragma once

#include <string>

namespace rangix_view {

/// The file under `web_root` that a request target names ("/" is "/index.html"), or empty when the
/// target is not a plain path made of letters, digits, '-', '_', '.' and '/' without a ".." step (so no
/// request can leave the folder), or the file does not exist.
std::string ResolveWebFile(const std::string& web_root, const std::string& target);

/// The media type of a file by its extension.
std::string ContentType(const std::string& path);

}  // namespace rangix_view
