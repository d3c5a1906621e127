/*
 * Checks how an argument vector becomes either a command with its options or an early exit. The
 * cases go through ParseCommandLine, whose result is a variant: a test asks for the alternative it
 * expects, stops if another one is held, and then compares the option fields. Help and version
 * come back as an exit with status 0, while the parameterized table near the end holds command
 * lines that must give a nonzero status and a message. Defaults are checked as well as given
 * values. One test goes on to NthScanner, which derives one scanner's settings from those parsed
 * for a group.
 */
#include <gtest/gtest.h>

#include <velkasim/CommandLine.h>
#include <velkasim/Serve.h>

#include <rangix/Version.h>

namespace {

using velkasim::CommandLineExit;
using velkasim::ParseCommandLine;

// The vector has the shape of argv, program name first, so Args({}) yields one element and stands
// for a bare call without a command.
std::vector<std::string> Args(std::initializer_list<const char*> rest) {
    std::vector<std::string> args = {"velkasim"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

TEST(CommandLineTest, RecordTakesItsOptions) {
    const auto cmd =
        ParseCommandLine(Args({"record", "--out", "dir", "--frames", "5", "--velka1", "--seed", "9"}));
    // std::get_if gives null when another alternative is held, for example an exit with an error
    // text, so the assertion has to come before the first dereference.
    const auto* record = std::get_if<velkasim::RecordCommand>(&cmd);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->options.out_dir, "dir");
    EXPECT_EQ(record->options.frames, 5u);
    EXPECT_TRUE(record->options.velka1);
    EXPECT_EQ(record->options.seed, 9u);
}

TEST(CommandLineTest, VersionIsTheLibraryVersion) {
    const auto cmd = ParseCommandLine(Args({"--version"}));
    const auto* exit = std::get_if<CommandLineExit>(&cmd);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 0);
    // The text is compared whole, so the program name, the single space and the closing newline
    // are all part of what is promised.
    EXPECT_EQ(exit->text, std::string("velkasim ") + tovan::lidar::GetVersion() + "\n");
}

// The top-level help is the whole command line: every command's options, so that one page documents all.
TEST(CommandLineTest, HelpListsTheOptionsOfEveryCommand) {
    const auto cmd = ParseCommandLine(Args({"--help"}));
    const auto* exit = std::get_if<CommandLineExit>(&cmd);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 0);
    // A sample across the commands, such as --frames of record and --replay of serve. A missing
    // option is named in the failure, and the loop still goes on to the others.
    for (const char* option : {"--frames", "--velka1", "--bind", "--replay", "--drop-fraction",
                               "--bad-marker-every", "--out", "--version"}) {
        EXPECT_NE(exit->text.find(option), std::string::npos) << option;
    }
}

TEST(CommandLineTest, ServeDefaultsToTheDocumentedEndpoints) {
    const auto cmd = ParseCommandLine(Args({"serve"}));
    const auto* serve = std::get_if<velkasim::ServeCommand>(&cmd);
    ASSERT_NE(serve, nullptr);
    EXPECT_EQ(serve->options.bind.address, "127.0.0.1");
    EXPECT_EQ(serve->options.bind.port, velkasim::VELKASIM_DEFAULT_PORT);
    EXPECT_EQ(serve->options.host.address, "127.0.0.1");
    EXPECT_EQ(serve->options.host.port, 2368);
    EXPECT_EQ(serve->options.config_dir, "config");
    // A default-constructed FaultOptions asks for no fault, so comparing the whole struct shows
    // that a plain serve switches none on.
    EXPECT_EQ(serve->options.faults, velkasim::FaultOptions{});
    // Zero here means that no rate was given; it cannot be confused with a request, because an
    // explicit --pps 0 is refused in the table of bad command lines.
    EXPECT_EQ(serve->options.pps, 0u) << "the scanner's own rate";
}

TEST(CommandLineTest, ServeReplaysARecordingAndConfigWritesTheParameterFiles) {
    const auto serve = ParseCommandLine(Args({"serve", "--replay", "day.vk", "--pps", "100000"}));
    ASSERT_TRUE(std::holds_alternative<velkasim::ServeCommand>(serve));
    EXPECT_EQ(std::get<velkasim::ServeCommand>(serve).options.replay, "day.vk");
    EXPECT_EQ(std::get<velkasim::ServeCommand>(serve).options.pps, 100000u);
    EXPECT_TRUE(std::get<velkasim::ServeCommand>(ParseCommandLine(Args({"serve"}))).options.replay.empty());
    EXPECT_EQ(std::get<velkasim::ServeCommand>(serve).options.replay_udp_port, 0) << "found in the capture";
    const auto port = ParseCommandLine(Args({"serve", "--replay", "b.pcap", "--udp-port", "2369"}));
    ASSERT_TRUE(std::holds_alternative<velkasim::ServeCommand>(port));
    EXPECT_EQ(std::get<velkasim::ServeCommand>(port).options.replay_udp_port, 2369);

    const auto config = ParseCommandLine(Args({"config", "--out", "cfg"}));
    ASSERT_TRUE(std::holds_alternative<velkasim::ConfigCommand>(config));
    EXPECT_EQ(std::get<velkasim::ConfigCommand>(config).out_dir, "cfg");
}

TEST(CommandLineTest, ServeTakesEveryFaultOption) {
    // The numeric values differ from one another, so a value that landed in the wrong field would
    // show up in the comparisons below.
    const auto cmd = ParseCommandLine(Args({"serve",
                                            "--bind",
                                            "127.0.0.1:0",
                                            "--host",
                                            "127.0.0.1:4000",
                                            "--pps",
                                            "500",
                                            "-v",
                                            "--silent",
                                            "--corrupt-echo",
                                            "--short-echo",
                                            "--echo-delay-ms",
                                            "150",
                                            "--echo-reads",
                                            "--drop-fraction",
                                            "0.25",
                                            "--junk-every",
                                            "7",
                                            "--bad-marker-every",
                                            "3"}));
    const auto* serve = std::get_if<velkasim::ServeCommand>(&cmd);
    ASSERT_NE(serve, nullptr);
    const auto& o = serve->options;
    // Port 0 is accepted for --bind, where the system then picks a free port, but refused for
    // --host, because a destination needs a real port.
    EXPECT_EQ(o.bind.port, 0);
    EXPECT_EQ(o.host.port, 4000);
    EXPECT_EQ(o.pps, 500u);
    EXPECT_TRUE(o.verbose);
    velkasim::FaultOptions expected;
    expected.silent = expected.corrupt_echo = expected.short_echo = expected.echo_reads = true;
    expected.echo_delay = std::chrono::milliseconds(150);
    // A quarter has an exact binary form, so the parsed number can be compared for equality
    // without a tolerance.
    expected.drop_fraction = 0.25;
    expected.junk_every = 7;
    expected.bad_marker_every = 3;
    EXPECT_EQ(o.faults, expected);
}

TEST(CommandLineTest, ServeRunsSeveralScannersOnConsecutivePorts) {
    const auto cmd = ParseCommandLine(Args({"serve", "--count", "3", "--bind", "127.0.0.1:3000", "--host",
                                            "127.0.0.1:4000", "--seed", "7", "--fixed-host"}));
    const auto* serve = std::get_if<velkasim::ServeCommand>(&cmd);
    ASSERT_NE(serve, nullptr);
    EXPECT_EQ(serve->count, 3u);
    EXPECT_TRUE(serve->options.fixed_host);
    // The index counts from 0, so 2 is the third scanner: bind port 3000 + 2, host port 4000 + 2
    // and seed 7 + 2. Different seeds keep the scanners from sending the same data.
    const velkasim::ServerOptions third = velkasim::NthScanner(serve->options, 2);
    EXPECT_EQ(third.bind.port, 3002);
    EXPECT_EQ(third.host.port, 4002);
    EXPECT_EQ(third.seed, 9u);
    // Free ports stay free ports.
    velkasim::ServerOptions any = serve->options;
    // Adding the index to port 0 would give the fixed port 2 instead of one chosen by the system,
    // so 0 has to pass through unchanged.
    any.bind.port = 0;
    EXPECT_EQ(velkasim::NthScanner(any, 2).bind.port, 0);
    EXPECT_EQ(std::get<velkasim::ServeCommand>(ParseCommandLine(Args({"serve"}))).count, 1u);
}

// One rejected command line. The reason also becomes the test's name, so two reasons must still
// differ once their punctuation has been replaced by underscores.
struct BadCommandLine {
    const char* why;
    std::vector<std::string> args;
};

class BadCommandLineTest : public ::testing::TestWithParam<BadCommandLine> {};

// Just the nonzero status and the presence of a message are required, so error texts can be
// reworded without touching the table.
TEST_P(BadCommandLineTest, IsRejectedWithAnError) {
    const auto cmd = ParseCommandLine(GetParam().args);
    const auto* exit = std::get_if<CommandLineExit>(&cmd);
    ASSERT_NE(exit, nullptr);
    EXPECT_NE(exit->status, 0);
    EXPECT_FALSE(exit->text.empty());
}

// Limits are tried from just outside: 65536 is one above the last port, and three scanners
// starting at host port 65534 would need 65534, 65535 and 65536.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLineTest,
    ::testing::Values(BadCommandLine{"no command", Args({})},
                      BadCommandLine{"unknown command", Args({"play"})},
                      BadCommandLine{"record without --out", Args({"record"})},
                      BadCommandLine{"zero frames", Args({"record", "--out", "d", "--frames", "0"})},
                      BadCommandLine{"frames not a number", Args({"record", "--out", "d", "--frames", "x"})},
                      BadCommandLine{"stray argument", Args({"record", "--out", "d", "extra"})},
                      BadCommandLine{"config without --out", Args({"config"})},
                      BadCommandLine{"host without port", Args({"serve", "--host", "127.0.0.1"})},
                      BadCommandLine{"host port 0", Args({"serve", "--host", "127.0.0.1:0"})},
                      BadCommandLine{"host name, not an address",
                                     Args({"serve", "--host", "localhost:2368"})},
                      BadCommandLine{"port too large", Args({"serve", "--bind", "127.0.0.1:65536"})},
                      BadCommandLine{"pps 0", Args({"serve", "--pps", "0"})},
                      BadCommandLine{"udp port 0", Args({"serve", "--replay", "b.pcap", "--udp-port", "0"})},
                      BadCommandLine{"udp port above 65535",
                                     Args({"serve", "--replay", "b.pcap", "--udp-port", "65536"})},
                      BadCommandLine{"udp port without a replay", Args({"serve", "--udp-port", "2369"})},
                      BadCommandLine{"no scanner", Args({"serve", "--count", "0"})},
                      BadCommandLine{"scanners beyond the last port",
                                     Args({"serve", "--count", "3", "--host", "127.0.0.1:65534"})},
                      BadCommandLine{"drop fraction above 1", Args({"serve", "--drop-fraction", "1.5"})},
                      BadCommandLine{"unknown option", Args({"serve", "--loud"})},
                      // cxxopts' regular expression would recurse once per character of it.
                      BadCommandLine{"an argument of a hundred thousand characters",
                                     [] {
                                         // The command is complete without the extra argument, so
                                         // the refusal has to come from the long one.
                                         auto args = Args({"record", "--out", "d"});
                                         args.push_back("--" + std::string(100000, 'a') + "=1");
                                         return args;
                                     }()}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in these names: "zero frames"
        // becomes zero_frames. The cast matters because std::isalnum is undefined for negative
        // char values.
        std::string name;
        for (char c : std::string(info.param.why))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
