#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "detail/LogConfigLoader.h"

namespace quarn::logging {

/// Registers the sinks, patterns, thread pools and loggers that the TOML file at `path` declares.
/// Returns false, with the reason on standard error and nothing registered, when the file cannot be
/// parsed or applied.
inline bool ApplyLogConfigFile(const std::string& path) {
    std::string reason;
    try {
        const toml::table root = toml::parse_file(path);
        detail::LogConfigLoader(root).Apply();
        return true;
    } catch (const toml::parse_error& e) {
        reason = fmt::format("line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                             e.description());
    } catch (const std::exception& e) {
        reason = e.what();
    }
    fmt::print(stderr, "Cannot apply logging configuration {}: {}. None of it is used; the default log format applies.\n", path, reason);
    return false;
}

}  // namespace quarn::logging
