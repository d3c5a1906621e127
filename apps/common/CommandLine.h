#pragma once

#include <functional>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "DeviceSources.h"

namespace rangix_apps {

/// The options every program serving devices has: the devices, and --help and --version.
struct SourceOptions {
    std::vector<ScannerAddress> scanners;  ///< --scanner, in command-line order
    std::vector<std::string> play;         ///< --play: files and folders played as one device
    bool loop = false;                     ///< --loop: play the files over again when they end
    bool help = false;
    bool version = false;
};

/// Declares --scanner and --play, the first options of every program serving devices; the program declares
/// the rest (--loop, --help and --version among them) after.
void AddSourceOptions(cxxopts::Options& parser);

/// Reads a program's own options from the parsed command line; false with `error` set when one is wrong.
/// May throw cxxopts' exceptions (a value of the wrong type).
using OwnOptionsReader = std::function<bool(const cxxopts::ParseResult& result, std::string& error)>;

/// Parses `argv` with `parser`, which declares --scanner, --play, --loop, --help and --version beside the
/// program's own options, into `sources`, then lets `read_own` read the rest. False with `error` set on an
/// over-long argument, an argument left over, a --scanner that is no address, cxxopts' refusal of an option
/// or value, or `read_own`'s own error. --help and --version are set even then, so that they win.
bool ParseSourceCommandLine(cxxopts::Options& parser, int argc, const char* const argv[],
                            SourceOptions& sources, std::string& error, const OwnOptionsReader& read_own);

}  // namespace rangix_apps
