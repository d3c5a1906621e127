#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "detail/LogConfigLoader.h"

namespace quarn::logging {

namespace detail {

/// The reason `path` cannot be applied, or nothing once it has been applied.
inline std::optional<std::string> TryApplyLogConfigFile(const std::string& path) {
    // toml++ reads a directory as an empty document, which would silently configure nothing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "not a readable file";
    try {
        const toml::table root = toml::parse_file(path);
        LogConfigLoader(root).Apply();
        return std::nullopt;
    } catch (const toml::parse_error& e) {
        return fmt::format("line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                           e.description());
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace detail

/// Registers the sinks, patterns, thread pools and loggers that the TOML file at `path` declares.
/// Returns false, with the reason on standard error and nothing registered, when the file cannot be
/// parsed or applied.
inline bool ApplyLogConfigFile(const std::string& path) {
    const auto reason = detail::TryApplyLogConfigFile(path);
    if (!reason) return true;
    fmt::print(stderr,
               "Cannot apply logging configuration {}: {}. None of it is used; the default log format "
               "applies.\n",
               path, *reason);
    return false;
}

}  // namespace quarn::logging
