#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

/// Checks of a program's command line before its option parser sees it.
namespace quarn::command_line {

/// The longest argument the programs take: the longest path Linux takes.
constexpr std::size_t kMaxArgumentLength = 4096;

/// The error for argument `index`, which is longer than kMaxArgumentLength.
inline std::string OverlongArgumentError(std::size_t index) {
    return "argument " + std::to_string(index) + " is longer than " + std::to_string(kMaxArgumentLength) +
           " characters";
}

/// The option parser matches every argument with a regular expression whose matcher recurses once per
/// character: an argument of some hundred thousand characters overflows the stack. Returns the error for
/// the first argument after the program's name that is longer than kMaxArgumentLength, or an empty string.
inline std::string FindOverlongArgument(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strlen(argv[i]) > kMaxArgumentLength)
            return OverlongArgumentError(static_cast<std::size_t>(i));
    }
    return {};
}

/// The same for arguments already gathered, the program's name first.
inline std::string FindOverlongArgument(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].size() > kMaxArgumentLength) return OverlongArgumentError(i);
    }
    return {};
}

}  // namespace quarn::command_line
