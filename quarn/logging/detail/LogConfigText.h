#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarn::logging::detail {

/// A logging configuration is a few hundred bytes; the parser holds the whole file in memory.
constexpr std::uintmax_t kMaxLogConfigBytes = std::uintmax_t{1} << 20;

/// toml++ builds one table per part of a dotted key or table header ([a.b.c], a.b.c = 1) and frees them
/// recursively, so a key of tens of thousands of parts overflows the stack when the document is freed;
/// its own depth limit covers only arrays and inline tables, not the tables that dotted keys make inside
/// them. Every such level needs a dot, so a bound on the dots bounds the depth (dots in strings, numbers
/// and comments count too: the check errs on the safe side, far above any real configuration).
constexpr std::size_t kMaxLogConfigDots = 1000;

/// Why `text` is refused before it reaches the parser, or nothing.
inline std::optional<std::string> LogConfigTextRefusal(std::string_view text) {
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')) > kMaxLogConfigDots) {
        return fmt::format("more than {} dots; keys are not nested that deep", kMaxLogConfigDots);
    }
    return std::nullopt;
}

}  // namespace quarn::logging::detail
