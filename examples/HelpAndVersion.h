// --help and --version as every program of the kit answers them, so that an example never takes them for
// a file or an address.
#pragma once

#include <cstdio>
#include <cstring>
#include <optional>

#include <rangix/Rangix.h>

namespace examples {

/// The status to end with when the command line asks for the help (printed to standard output with
/// `usage`, a printf format taking the program's name) or the version; nothing when it asks for neither.
inline std::optional<int> HelpOrVersion(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(usage, argv[0]);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", argv[0], tovan::lidar::GetVersion());
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace examples
