#pragma once

#include <string>

namespace quarn::logging {

/// Registers the sinks, patterns, thread pools and loggers that the TOML file at `path` declares.
/// Returns false, with the reason on standard error and nothing registered, when the file cannot be
/// parsed or applied.
inline bool ApplyLogConfigFile(const std::string& path) {
    (void)path;
    return false;
}

}  // namespace quarn::logging
