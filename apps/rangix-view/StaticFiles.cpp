/*
 * Maps a request target to a file on disk and a file name to its media type. The target passes
 * checks on its text before the disk is touched, then the file's real location is compared with
 * the real folder. Every refusal gives the same empty result, whatever its reason.
 */
#include "StaticFiles.h"

#include <algorithm>
#include <filesystem>

namespace rangix_view {
namespace fs = std::filesystem;

std::string ResolveWebFile(const std::string& web_root, const std::string& request_target) {
    // "/app.js?token=x" becomes "/app.js"; without a '?' or '#' the whole target is kept.
    std::string target = request_target.substr(0, request_target.find_first_of("?#"));
    if (target.empty() || target[0] != '/' || target.size() > 256) return {};
    if (target == "/") target = "/index.html";
    for (char c : target) {
        // '%' is not in the set, so an encoded step such as "%2e%2e" is refused rather than
        // decoded.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '/';
        if (!plain) return {};
    }
    // No hidden files (".git", ".env"), and so no ".." step either.
    if (target.find("/.") != std::string::npos || target.find("//") != std::string::npos) return {};
    // The leading slash must go: joining an absolute path would replace the folder instead of
    // extending it.
    const fs::path file = fs::path(web_root) / target.substr(1);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};
    // A symbolic link is followed only as far as the folder reaches: a link to /etc/passwd is not served.
    const fs::path root = fs::canonical(web_root, ec);
    if (ec) return {};
    const fs::path real = fs::canonical(file, ec);
    if (ec) return {};
    // Compares whole path components, so "/srv/web2/a.js" does not count as inside "/srv/web", as
    // a string prefix would suggest.
    const auto inside = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (inside.first != root.end()) return {};
    return real.string();
}

// The comparison is case-sensitive: "logo.PNG" gets the generic binary type.
std::string ContentType(const std::string& path) {
    const std::string ext = fs::path(path).extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".png") return "image/png";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace rangix_view
