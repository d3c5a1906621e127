#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "velkasim/Recording.h"
#include "velkasim/ServerOptions.h"

namespace velkasim {

struct RecordCommand {
    RecordOptions options;
    bool verbose = false;
};

/// Writes the simulated scanner's three parameter files, for a host that talks to `serve`.
struct ConfigCommand {
    std::filesystem::path out_dir;
};

/// `count` scanners: the i-th (from 0) binds the bind port + i and sends to the host port + i, so that
/// each streams to a host socket of its own (a bind port of 0 gives each a free port).
struct ServeCommand {
    ServerOptions options;
    uint32_t count = 1;
};

/// Usage text or an error: print it and exit.
struct CommandLineExit {
    std::string text;
    int status = 0;
};

using Command = std::variant<RecordCommand, ServeCommand, ConfigCommand, CommandLineExit>;

/// Parses the command line: "record", "serve" or "config" followed by their options. Never throws.
Command ParseCommandLine(const std::vector<std::string>& args);

/// "ADDR:PORT" with an IPv4 address; false for anything else.
bool ParseEndpoint(const std::string& text, Endpoint& endpoint);

}  // namespace velkasim
