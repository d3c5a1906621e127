#pragma once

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

struct ServeCommand {
    ServerOptions options;
};

/// Usage text or an error: print it and exit.
struct CommandLineExit {
    std::string text;
    int status = 0;
};

using Command = std::variant<RecordCommand, ServeCommand, CommandLineExit>;

/// Parses the command line: "record" or "serve" followed by their options. Never throws.
Command ParseCommandLine(const std::vector<std::string>& args);

/// "ADDR:PORT" with an IPv4 address; false for anything else.
bool ParseEndpoint(const std::string& text, Endpoint& endpoint);

}  // namespace velkasim
