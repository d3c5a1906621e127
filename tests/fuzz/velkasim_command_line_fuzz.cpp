// The simulator's command line: the input is the argument list, arguments separated by NUL bytes.

#include <string>
#include <variant>
#include <vector>

#include <velkasim/CommandLine.h>

#include "support/FuzzSupport.h"

// Splits the input at NUL bytes into arguments after a fixed program name, parses them once and
// checks two of the possible results: an exit needs text and status 0 or 2, a record command 1 to
// 10000 frames.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"velkasim"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // A last argument without its NUL still counts, so "a", NUL, NUL, "b" gives "a", an empty
    // argument and "b".
    if (!current.empty()) args.push_back(current);

    const velkasim::Command command = velkasim::ParseCommandLine(args);
    if (const auto* exit = std::get_if<velkasim::CommandLineExit>(&command)) {
        FUZZ_CHECK(!exit->text.empty(), "an exit always says why");
        FUZZ_CHECK(exit->status == 0 || exit->status == 2, "status 0 for help, 2 for a usage error");
    }
    if (const auto* record = std::get_if<velkasim::RecordCommand>(&command)) {
        FUZZ_CHECK(record->options.frames >= 1 && record->options.frames <= 10000, "frames in range");
    }
    return 0;
}
