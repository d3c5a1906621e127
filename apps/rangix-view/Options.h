#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace rangix_view {

/// A live scanner to show: the scanner's address and UDP port, and the host's data port it streams to.
using rangix_apps::ScannerAddress;

/// What the command line asks for; defaults as when the option is absent.
struct Options : rangix_apps::SourceOptions {
    uint32_t fps = 10;                       ///< --fps: playback rate, 1 to 100
    std::string bind = "127.0.0.1";          ///< --bind
    uint16_t port = 8765;                    ///< --port
    std::string web_root;                    ///< --web-root: empty, found beside the program
    int max_clients = 64;                    ///< --max-clients: connections served at once
    int max_per_address = 0;                 ///< --max-per-address; 0: derived from max_clients
    std::vector<std::string> allow_origins;  ///< --allow-origin, normalised
    std::vector<std::string> allow_hosts;    ///< --allow-host
    std::string token;                       ///< --token: empty, generated when the bind leaves loopback
    bool no_token = false;                   ///< --no-token: no token even off loopback
    std::string config_dir;                  ///< --config: the parameter files' folder; empty: ./config
    uint16_t udp_port = 0;                   ///< --udp-port: captures' data port; 0: found in each
};

/// Result of parsing: the options, or why the command line cannot be used.
struct ParsedCommandLine {
    Options options;
    bool ok = true;
    std::string error;
};

/// Parses and checks the command line.
ParsedCommandLine ParseCommandLine(int argc, const char* const argv[]);

/// Connections one address may hold when --max-per-address is not given: a quarter of the whole, at least
/// the eight a browser opens while it loads the page, always fewer than the whole.
int DefaultMaxPerAddress(int max_clients);

void PrintHelp(std::ostream& out, const std::string& program);

}  // namespace rangix_view
