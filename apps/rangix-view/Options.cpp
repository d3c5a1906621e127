/*
 * Turns the command line into Options in two steps. The shared source parser runs first, with the
 * definitions from MakeParser, and calls back into ReadOwnOptions for the values of this program;
 * ParseCommandLine then checks ranges and combinations over the finished result. Failures come
 * back as text beside a false flag, and the first one found is the one reported. PrintHelp uses
 * the same definitions, so the usage text and the accepted options stay in step.
 */
#include "Options.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>

#include <cxxopts.hpp>

#include <rangix/devices/LiveScanner.h>

#include "Access.h"

namespace rangix_view {
namespace {

// No defaults are registered with cxxopts here; the help text only mentions them. The real ones
// are the member initialisers of Options, so a changed default has to be changed in both places.
cxxopts::Options MakeParser(const std::string& program) {
    cxxopts::Options parser(program,
                            " - live view of Velka scanners and recordings, in the browser and Foxglove");
    rangix_apps::AddSourceOptions(parser);
    parser.add_options()(
        "udp-port",
        "With --play: the UDP destination port of captures' measurement datagrams (default: the one port "
        "they go to in each capture, 2368 among several)",
        cxxopts::value<uint32_t>())("config", "Folder of the parameter files (default ./config)",
                                    cxxopts::value<std::string>())(
        "fps", "Playback rate, 1 to 100 frames per second", cxxopts::value<uint32_t>())(
        "loop", "Play the files over again when they end")("bind", "Address to serve on (default 127.0.0.1)",
                                                           cxxopts::value<std::string>())(
        "port", "Port of the page and the Foxglove WebSocket (default 8765)", cxxopts::value<uint32_t>())(
        "web-root", "Folder of the page's files (default: beside the program)",
        cxxopts::value<std::string>())(
        "max-clients", "Connections served at once; more are refused (default 64)", cxxopts::value<int>())(
        "max-per-address",
        "Connections one address may hold (default: a quarter of --max-clients, at least 8)",
        cxxopts::value<int>())("allow-origin",
                               "Let pages of this origin use the WebSocket, e.g. https://app.foxglove.dev "
                               "(repeatable; this machine's own pages and desktop apps need none)",
                               cxxopts::value<std::vector<std::string>>())(
        "allow-host",
        "Serve requests that name this machine NAME (repeatable; loopback names and the address "
        "served on need none)",
        cxxopts::value<std::vector<std::string>>())(
        "token",
        "Access token asked of every request (at least 16 letters, digits, '-', '_', '.', '~'; "
        "default: a random one when --bind leaves this machine)",
        cxxopts::value<std::string>())(
        "no-token", "Ask no access token even when --bind leaves this machine")("h,help", "Print usage")(
        "version", "Print the version");
    return parser;
}

// The accepted characters are the ones a URL carries without escaping, so the token can stand in
// "?token=..." as it is. Fifteen letters fail, sixteen pass.
bool IsTokenText(const std::string& token) {
    return token.size() >= 16 && token.size() <= 256 &&
           token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~") ==
               std::string::npos;
}

/// The options of this program alone; false with `error` set when one is wrong.
bool ReadOwnOptions(const cxxopts::ParseResult& result, Options& o, std::string& error) {
    // Each value is read only when its option was given: asking cxxopts for an absent option
    // without a default throws, and skipping it leaves the default in Options alone.
    if (result.count("fps")) o.fps = result["fps"].as<uint32_t>();
    if (result.count("config")) o.config_dir = result["config"].as<std::string>();
    if (result.count("udp-port")) {
        // Read as 32 bits and checked before narrowing; a plain cast would turn 70000 into 4464.
        // Zero is refused because in Options it means that the ports are found in the captures.
        const auto port = result["udp-port"].as<uint32_t>();
        if (port < 1 || port > std::numeric_limits<uint16_t>::max()) {
            error = "--udp-port must be 1 to 65535";
            return false;
        }
        o.udp_port = static_cast<uint16_t>(port);
    }
    if (result.count("bind")) o.bind = result["bind"].as<std::string>();
    if (result.count("port")) {
        const auto port = result["port"].as<uint32_t>();
        // Unlike --udp-port, zero is allowed here: it lets the system pick a free port when the
        // server binds.
        if (port > std::numeric_limits<uint16_t>::max()) {
            error = "--port must be 0 to 65535";
            return false;
        }
        o.port = static_cast<uint16_t>(port);
    }
    if (result.count("web-root")) o.web_root = result["web-root"].as<std::string>();
    if (result.count("max-clients")) o.max_clients = result["max-clients"].as<int>();
    if (result.count("max-per-address")) o.max_per_address = result["max-per-address"].as<int>();
    if (result.count("allow-origin")) {
        for (const auto& origin : result["allow-origin"].as<std::vector<std::string>>()) {
            // An origin needs a scheme, and one that NormalizeOrigin reduces to "null" is refused
            // too, so "null" never enters the list of allowed origins.
            if (origin.find("://") == std::string::npos || NormalizeOrigin(origin) == "null") {
                error = "--allow-origin " + origin + ": expected SCHEME://HOST[:PORT]";
                return false;
            }
            // The normalised form is stored, not the text as typed, so any comparison with this
            // list has to normalise the other side as well.
            o.allow_origins.push_back(NormalizeOrigin(origin));
        }
    }
    // Host names are taken over as typed, without the check or normalising that origins get.
    if (result.count("allow-host")) o.allow_hosts = result["allow-host"].as<std::vector<std::string>>();
    if (result.count("token")) o.token = result["token"].as<std::string>();
    o.no_token = result.count("no-token") > 0;
    return true;
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const argv[]) {
    ParsedCommandLine parsed;
    Options& o = parsed.options;
    auto parser = MakeParser(argc > 0 ? argv[0] : "rangix-view");
    // The callback writes through a reference into parsed.options, the same object the shared
    // parser fills, so both sets of options end up together.
    parsed.ok = rangix_apps::ParseSourceCommandLine(
        parser, argc, argv, o, parsed.error, [&o](const cxxopts::ParseResult& result, std::string& error) {
            return ReadOwnOptions(result, o, error);
        });
    // Help and version return before the checks below; otherwise --help alone would fail for
    // naming no scanner or recording.
    if (!parsed.ok || o.help || o.version) return parsed;
    // These checks need the whole command line, so they run after parsing and do not depend on the
    // order of the options. Defaults pass through them too: fps 10 and 64 clients are in range, a
    // udp_port of 0 and an empty config_dir count as not given, and a max_per_address of 0 passes
    // because it asks for the derived limit.
    if (o.scanners.empty() && o.play.empty()) {
        parsed.ok = false;
        parsed.error = "nothing to show: give --scanner ADDR:PORT or --play PATH";
    } else if (o.udp_port != 0 && o.play.empty()) {
        parsed.ok = false;
        parsed.error = "--udp-port names the port of captures given with --play";
    } else if (!o.config_dir.empty() && !std::filesystem::is_directory(o.config_dir)) {
        parsed.ok = false;
        parsed.error = "--config " + o.config_dir + ": no such folder";
    } else if (o.fps < 1 || o.fps > 100) {
        parsed.ok = false;
        parsed.error = "--fps must be 1 to 100";
    } else if (o.max_clients < 1 || o.max_clients > 4096) {
        parsed.ok = false;
        parsed.error = "--max-clients must be 1 to 4096";
    } else if (o.max_per_address < 0 || o.max_per_address > o.max_clients) {
        parsed.ok = false;
        parsed.error = "--max-per-address must be 1 to --max-clients";
    } else if (!o.token.empty() && o.no_token) {
        parsed.ok = false;
        parsed.error = "--token and --no-token contradict each other";
    } else if (!o.token.empty() && !IsTokenText(o.token)) {
        parsed.ok = false;
        parsed.error = "--token must be 16 to 256 letters, digits, '-', '_', '.' or '~'";
    }

    return parsed;
}

// For 64 clients a quarter is 16, which is the result. For 16 the quarter is 4, so the floor of 8
// applies. For 4 the floor would exceed the whole, so the result is 3. For 1 the inner value is 0,
// and the outer max lifts it to 1, since a limit of 0 would leave no connection allowed.
int DefaultMaxPerAddress(int max_clients) {
    return std::max(1, std::min(max_clients - 1, std::max(8, max_clients / 4)));
}

// Builds a parser just for its help text, so it works without a parsed command line. The examples
// repeat the program name as passed in.
void PrintHelp(std::ostream& out, const std::string& program) {
    out << MakeParser(program).help() << '\n'
        << "Open http://localhost:8765/ in a browser, or in Foxglove: Open connection -> Foxglove WebSocket "
           "->\n"
        << "ws://localhost:8765. Live scanners and recordings read their calibration from ./config (or the\n"
        << "folder --config names).\n"
        << "Served to this machine only unless --bind says otherwise; then every request needs the access\n"
        << "token of the address printed at start (?token=...), and browsers' pages from other sites are\n"
        << "refused unless --allow-origin names them.\n"
        << "e.g. " << program << " --scanner 127.0.0.1:2369\n"
        << "     " << program << " --play raw_data --fps 10 --loop\n"
        << "     " << program
        << " --scanner 10.0.0.2:2369 --bind 0.0.0.0 --allow-origin https://app.foxglove.dev\n";
}

}  // namespace rangix_view
