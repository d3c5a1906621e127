/*
 * Turns the command line of a program serving devices into its sources: the shared options are
 * declared on the program's own parser, then a single parse fills the shared fields and the same
 * result goes on to the program's reader. Failures come back as text, cxxopts' exceptions
 * included.
 */
#include "CommandLine.h"

#include <exception>

#include <quarn/common/CommandLine.h>

namespace rangix_apps {

void AddSourceOptions(cxxopts::Options& parser) {
    parser.add_options()("scanner",
                         "Live scanner ADDR:PORT[@LOCAL_PORT] (repeatable; local data port 2368, 2369, ... "
                         "in order when not given)",
                         cxxopts::value<std::vector<std::string>>())(
        "play", "Play these files and folders (.vk, .pcap, .pcapng, .bin, .pcd) as one device (repeatable)",
        cxxopts::value<std::vector<std::string>>());
}

bool ParseSourceCommandLine(cxxopts::Options& parser, int argc, const char* const argv[],
                            SourceOptions& sources, std::string& error, const OwnOptionsReader& read_own) {
    error = quarn::command_line::FindOverlongArgument(argc, argv);
    if (!error.empty()) return false;
    try {
        const auto result = parser.parse(argc, argv);
        // Stored before the checks below can return false, so that --help still counts beside a
        // stray argument.
        sources.help = result.count("help") > 0;
        sources.version = result.count("version") > 0;
        if (!result.unmatched().empty()) {
            error = "unexpected argument " + result.unmatched().front();
            return false;
        }
        // Asking as() for an option that was not given throws, hence the count first.
        if (result.count("scanner") &&
            !ParseScannerAddresses(result["scanner"].as<std::vector<std::string>>(), sources.scanners, error))
            return false;
        if (result.count("play")) sources.play = result["play"].as<std::vector<std::string>>();
        sources.loop = result.count("loop") > 0;
        // Called inside the try, so that a value of the wrong type met by the program's reader
        // becomes an error text too.
        return read_own(result, error);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace rangix_apps
