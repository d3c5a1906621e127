/*
 * Turns the argument list into one Command value: either a filled command for record, serve or
 * config, or a CommandLineExit with text and an exit code. ParseCommandLine picks the verb and
 * passes the remaining arguments to that verb's parse function, which builds a cxxopts parser,
 * converts the values and checks their ranges. Bad input reaches the caller as a CommandLineExit
 * with code 2, because exceptions thrown during a verb's parsing are caught in ParseCommandLine.
 * The same parser builders also supply the help texts.
 */
#include "velkasim/CommandLine.h"

#include <exception>
#include <limits>

#include <quarn/common/CommandLine.h>
#include <rangix/Version.h>
#include <asio/ip/address_v4.hpp>
#include <cxxopts.hpp>

namespace velkasim {
namespace {

// Inclusive upper bounds, tested after cxxopts has converted the text. The error messages print
// these constants, so changing one updates its message too.
constexpr uint32_t kMaxPps = 1'000'000;
constexpr uint32_t kMaxFrames = 10'000;  // some 10 GB of recording
constexpr uint32_t kMaxEchoDelayMs = 60'000;
constexpr uint32_t kMaxScanners = 64;

const char* const kUsage =
    "usage: velkasim record --out DIR [--frames N] [--velka1] [--seed N] [-v]\n"
    "       velkasim serve [--bind ADDR:PORT] [--host ADDR:PORT] [--count N] [--fixed-host]\n"
    "                      [--config DIR] [--replay FILE.vk|FILE.pcap [--udp-port N]] [--pps N]\n"
    "                      [--seed N] [-v]\n"
    "                      [fault options]\n"
    "       velkasim config --out DIR\n"
    "       velkasim --version\n"
    "Run 'velkasim record --help' or 'velkasim serve --help' for the options.\n";

// The pointers refer to the characters inside args, so args must outlive the result and stay
// unmodified while it is used.
std::vector<const char*> Argv(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return argv;
}

// Exit code 2 marks wrong usage, whereas requested help and version text end with 0.
CommandLineExit Error(const std::string& message) { return {"velkasim: " + message + "\n", 2}; }

// --out has no default, so its count tells whether it was given. --frames and --seed have defaults
// and can be read without such a test.
cxxopts::Options RecordParser() {
    cxxopts::Options opts("velkasim record",
                          "Writes a recording of the simulated scene and its parameter files.");
    opts.add_options()("o,out", "output directory (receives config/ and Source000000.vk)",
                       cxxopts::value<std::string>())("n,frames", "completed frames to record",
                                                      cxxopts::value<uint32_t>()->default_value("3"))(
        "velka1", "write a Velka 1 recording (28-byte header)")(
        "seed", "seed of the measurement noise", cxxopts::value<uint64_t>()->default_value("1"))(
        "v,verbose", "report what is written")("h,help", "this help");
    return opts;
}

Command ParseRecord(const std::vector<std::string>& args) {
    auto opts = RecordParser();
    auto argv = Argv(args);
    const auto result = opts.parse(static_cast<int>(argv.size()), argv.data());
    // Help is answered before the other checks, so 'record --help' works without --out.
    if (result.count("help")) return CommandLineExit{opts.help(), 0};
    // No positional arguments are declared, so a stray word such as 'record foo' ends up in
    // unmatched() and is refused instead of being ignored.
    if (!result.unmatched().empty()) return Error("unexpected argument '" + result.unmatched().front() + "'");
    if (!result.count("out")) return Error("record needs --out DIR");
    RecordCommand cmd;
    cmd.options.out_dir = result["out"].as<std::string>();
    cmd.options.frames = result["frames"].as<uint32_t>();
    if (cmd.options.frames < 1 || cmd.options.frames > kMaxFrames)
        return Error("--frames must lie between 1 and " + std::to_string(kMaxFrames));
    cmd.options.velka1 = result.count("velka1") > 0;
    cmd.options.seed = result["seed"].as<uint64_t>();
    cmd.verbose = result.count("verbose") > 0;
    return cmd;
}

cxxopts::Options ConfigParser() {
    cxxopts::Options opts("velkasim config", "Writes the simulated scanner's three parameter files.");
    opts.add_options()("o,out", "output directory", cxxopts::value<std::string>())("h,help", "this help");
    return opts;
}

Command ParseConfig(const std::vector<std::string>& args) {
    auto opts = ConfigParser();
    auto argv = Argv(args);
    const auto result = opts.parse(static_cast<int>(argv.size()), argv.data());
    if (result.count("help")) return CommandLineExit{opts.help(), 0};
    if (!result.unmatched().empty()) return Error("unexpected argument '" + result.unmatched().front() + "'");
    if (!result.count("out")) return Error("config needs --out DIR");
    return ConfigCommand{result["out"].as<std::string>()};
}

// --replay, --udp-port and --pps have no default, which lets ParseServe tell an absent option from
// a given one by its count and leave the corresponding ServerOptions member as it was.
cxxopts::Options ServeParser() {
    cxxopts::Options opts("velkasim serve", "Acts as a scanner on UDP until interrupted.");
    opts.add_options()(
        "bind", "local address and port",
        cxxopts::value<std::string>()->default_value("127.0.0.1:" + std::to_string(VELKASIM_DEFAULT_PORT)))(
        "host", "address and port of the host",
        cxxopts::value<std::string>()->default_value("127.0.0.1:" +
                                                     std::to_string(VELKASIM_DEFAULT_HOST_PORT)))(
        "count", "scanners to simulate; the i-th (from 0) binds PORT+i and sends to the host's PORT+i",
        cxxopts::value<uint32_t>()->default_value("1"))(
        "fixed-host",
        "send only to --host, as a scanner set to one destination does, instead of "
        "following the host to the port of its latest request")(
        "config", "parameter-file directory (the built-in calibration when it does not exist)",
        cxxopts::value<std::string>()->default_value("config"))(
        "replay",
        "stream the packets of this recording (.vk) or capture (.pcap, .pcapng), looping, instead of the "
        "scene",
        cxxopts::value<std::string>())("udp-port",
                                       "with --replay of a capture: the UDP destination port of its "
                                       "measurement datagrams (when absent: the one port they go to, 2368 "
                                       "among several)",
                                       cxxopts::value<uint32_t>())(
        "pps", "measurement datagrams per second (default: the scanner's own, 10 frames a second)",
        cxxopts::value<uint32_t>())("seed", "seed of noise, drops and junk",
                                    cxxopts::value<uint64_t>()->default_value("1"))(
        "v,verbose", "log packets, echoes, streaming and faults to standard error")("h,help", "this help");
    // A named group keeps these switches under their own heading; help() then has to be asked for
    // both the unnamed group and "faults".
    opts.add_options("faults")("silent", "answer nothing")("corrupt-echo", "echo with one byte changed")(
        "short-echo", "echo one byte short")("echo-delay-ms", "delay every answer",
                                             cxxopts::value<uint32_t>()->default_value("0"))(
        "echo-reads", "answer reads with an echo")("drop-fraction", "fraction of datagrams to drop (0 to 1)",
                                                   cxxopts::value<double>()->default_value("0"))(
        "junk-every", "a junk datagram after every N-th one", cxxopts::value<uint32_t>()->default_value("0"))(
        "bad-marker-every", "break the markers of every N-th datagram",
        cxxopts::value<uint32_t>()->default_value("0"));
    return opts;
}

Command ParseServe(const std::vector<std::string>& args) {
    auto opts = ServeParser();
    auto argv = Argv(args);
    const auto result = opts.parse(static_cast<int>(argv.size()), argv.data());
    if (result.count("help")) return CommandLineExit{opts.help({"", "faults"}), 0};
    if (!result.unmatched().empty()) return Error("unexpected argument '" + result.unmatched().front() + "'");

    ServeCommand cmd;
    ServerOptions& o = cmd.options;
    // Port 0 is accepted for --bind, where it conventionally lets the system choose a port, but
    // not for --host, which needs a real destination.
    if (!ParseEndpoint(result["bind"].as<std::string>(), o.bind)) return Error("--bind needs IPV4:PORT");
    if (!ParseEndpoint(result["host"].as<std::string>(), o.host) || o.host.port == 0)
        return Error("--host needs IPV4:PORT with a port above 0");
    cmd.count = result["count"].as<uint32_t>();
    // Must precede the port arithmetic below: with a count of 0, the subtraction of 1 there could
    // wrap around.
    if (cmd.count < 1 || cmd.count > kMaxScanners)
        return Error("--count must lie between 1 and " + std::to_string(kMaxScanners));
    // Computes in 32 bits so that the highest port can exceed 65535 without wrapping. Port 65500
    // with a count of 64 gives 65563, which is refused; a count of 36 gives 65535 and passes.
    const auto last = [&](uint16_t port) { return uint32_t{port} + cmd.count - 1; };
    // A bind port of 0 is exempt, since there is no fixed starting port to count up from.
    if ((o.bind.port != 0 && last(o.bind.port) > 65535) || last(o.host.port) > 65535)
        return Error("--count " + std::to_string(cmd.count) + " takes ports beyond 65535");
    o.fixed_host = result.count("fixed-host") > 0;
    o.config_dir = result["config"].as<std::string>();
    if (result.count("replay")) o.replay = result["replay"].as<std::string>();
    // Comes after --replay has been stored, because the check for an empty o.replay relies on it.
    // The range is tested before the value is narrowed to 16 bits.
    if (result.count("udp-port")) {
        const uint32_t port = result["udp-port"].as<uint32_t>();
        if (port < 1 || port > 65535) return Error("--udp-port must lie between 1 and 65535");
        if (o.replay.empty()) return Error("--udp-port names the port of a capture given with --replay");
        o.replay_udp_port = static_cast<uint16_t>(port);
    }
    if (result.count("pps")) o.pps = result["pps"].as<uint32_t>();
    // The range applies only to a rate given by the user; without --pps, the member's initial
    // value is left alone and not judged.
    if (result.count("pps") && (o.pps < 1 || o.pps > kMaxPps))
        return Error("--pps must lie between 1 and " + std::to_string(kMaxPps));
    o.seed = result["seed"].as<uint64_t>();
    o.verbose = result.count("verbose") > 0;

    FaultOptions& f = o.faults;
    f.silent = result.count("silent") > 0;
    f.corrupt_echo = result.count("corrupt-echo") > 0;
    f.short_echo = result.count("short-echo") > 0;
    const uint32_t delay = result["echo-delay-ms"].as<uint32_t>();
    if (delay > kMaxEchoDelayMs)
        return Error("--echo-delay-ms must not exceed " + std::to_string(kMaxEchoDelayMs));
    f.echo_delay = std::chrono::milliseconds(delay);
    f.echo_reads = result.count("echo-reads") > 0;
    f.drop_fraction = result["drop-fraction"].as<double>();
    // Written as a negated conjunction so that NaN, which fails both comparisons, is refused as
    // well; testing for below 0 or above 1 would let it through.
    if (!(f.drop_fraction >= 0.0 && f.drop_fraction <= 1.0))
        return Error("--drop-fraction must lie between 0 and 1");
    f.junk_every = result["junk-every"].as<uint32_t>();
    f.bad_marker_every = result["bad-marker-every"].as<uint32_t>();
    return cmd;
}

// The usage followed by every command's options: the whole command line in one text, from which the
// manual page is made as well.
std::string FullHelp() {
    // The parsers are built here just to render their help, so a new option in one of them appears
    // in this text without further edits. kUsage is written by hand and needs its own update.
    return std::string(kUsage) + "\n" + RecordParser().help() + "\n" + ServeParser().help({"", "faults"}) +
           "\n" + ConfigParser().help();
}

}  // namespace

// Splits the text at its last colon and returns false for anything but a dotted IPv4 address with
// a decimal port. The endpoint is assigned only on success, so a failed call leaves it unchanged.
// Port 0 passes; callers that cannot use it must check for themselves.
bool ParseEndpoint(const std::string& text, Endpoint& endpoint) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string address = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // The digit test excludes signs and blanks, which std::stoul would accept. The limit of five
    // characters keeps the value at 99999 or less, so the conversion cannot throw; '70000' gets
    // this far and fails the next range check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(port);
    if (value > std::numeric_limits<uint16_t>::max()) return false;
    asio::error_code ec;
    // Called only to validate: the error code overload reports a bad address without throwing, and
    // the text itself is stored. Names are not resolved, so 'localhost:2368' is refused.
    asio::ip::make_address_v4(address, ec);
    if (ec) return false;
    endpoint = {address, static_cast<uint16_t>(value)};
    return true;
}

// Expects the program name in args[0] and the verb in args[1]; with fewer than two entries the
// usage is returned with code 2.
Command ParseCommandLine(const std::vector<std::string>& args) {
    if (args.size() < 2) return CommandLineExit{kUsage, 2};
    // A non-empty result is used directly as the error message, and this check runs before cxxopts
    // sees any argument.
    const std::string overlong = quarn::command_line::FindOverlongArgument(args);
    if (!overlong.empty()) return Error(overlong);
    const std::string& verb = args[1];
    // The first entry stands in for the program name, which cxxopts skips. For example,
    // {"velkasim", "serve", "--pps", "500"} becomes {"velkasim serve", "--pps", "500"}.
    std::vector<std::string> rest = {"velkasim " + verb};
    rest.insert(rest.end(), args.begin() + 2, args.end());
    // cxxopts throws on unknown options and on values it cannot convert, such as '--frames abc';
    // the handler turns these into an ordinary error result.
    try {
        if (verb == "record") return ParseRecord(rest);
        if (verb == "serve") return ParseServe(rest);
        if (verb == "config") return ParseConfig(rest);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    // Reached only when no verb matched, so a help flag after a verb is handled by that verb's own
    // parser.
    if (verb == "-h" || verb == "--help") return CommandLineExit{FullHelp(), 0};
    if (verb == "--version")
        return CommandLineExit{std::string("velkasim ") + RANGIX_VERSION_STRING + "\n", 0};
    return CommandLineExit{std::string("velkasim: unknown command '") + verb + "'\n" + kUsage, 2};
}

}  // namespace velkasim
