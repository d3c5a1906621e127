#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "detail/LogConfigLoader.h"
#include "detail/LogConfigText.h"

namespace quarn::logging {

namespace detail {

/// The reason `path` cannot be applied, or nothing once it has been applied.
inline std::optional<std::string> TryApplyLogConfigFile(const std::string& path) {
    // toml++ reads a directory as an empty document, which would silently configure nothing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "not a readable file";
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxLogConfigBytes) return fmt::format("larger than {} bytes", kMaxLogConfigBytes);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "cannot be read";
    if (auto refusal = LogConfigTextRefusal(text)) return refusal;
    try {
        const toml::table root = toml::parse(text, path);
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
