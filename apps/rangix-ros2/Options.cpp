/*
 * Turns the command line into Options and checks topic names. ParseCommandLine builds the parser,
 * lets the shared source parser fill the common options and call back for this program's own, and
 * only then checks values and combinations. A failure is reported through ok and error in the
 * returned ParsedCommandLine, not by exiting. DeviceTopic relies on a topic name that has passed
 * IsRosTopicName.
 */
#include "Options.h"

#include <cxxopts.hpp>

namespace rangix_ros2 {
namespace {

// Parsing and PrintHelp both build their parser here, so the help text lists exactly the options
// that are accepted.
cxxopts::Options MakeParser(const std::string& program) {
    cxxopts::Options parser(program, " - publish Velka scanners and recordings as ROS 2 topics");
    rangix_apps::AddSourceOptions(parser);
    parser.add_options()(
        "fps",
        "Play at this fixed rate, 1 to 100 frames per second (default: as recorded, frames leaving with the "
        "gaps between their capture times; .bin and .pcd files, which carry no time, at 10)",
        cxxopts::value<uint32_t>())("loop", "Play the files over again when they end")(
        "topic",
        "Point-cloud topic (default /velka/points; with several devices /velka/scanner0/points, ...)",
        cxxopts::value<std::string>())("frame-id", "header.frame_id of the clouds (default velka)",
                                       cxxopts::value<std::string>())(
        "reliable", "Reliable delivery, keep last 10 (default: ROS 2 sensor data, best effort, keep last 5)")(
        "clock", "In playback, publish /clock with the recording's time (for use_sim_time)")("h,help",
                                                                                             "Print usage")(
        "record", "Record each live scanner's raw stream into DIR/scanner0, DIR/scanner1, ... as well",
        cxxopts::value<std::string>())(
        "wait-subscribers",
        "Start playing once N subscribers of every point-cloud topic have been found (default 0: at once)",
        cxxopts::value<uint32_t>())("version", "Print the version");
    return parser;
}

bool IsTokenStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsTokenChar(char c) { return IsTokenStart(c) || (c >= '0' && c <= '9'); }

/// The options of this program alone; their values are checked once all are read.
void ReadOwnOptions(const cxxopts::ParseResult& result, Options& o) {
    // An option with a value is read only when it was given; otherwise the default in Options
    // stands, and fps stays empty, which means as recorded.
    if (result.count("fps")) o.fps = result["fps"].as<uint32_t>();
    if (result.count("topic")) o.topic = result["topic"].as<std::string>();
    if (result.count("frame-id")) o.frame_id = result["frame-id"].as<std::string>();
    o.reliable = result.count("reliable") > 0;
    o.clock = result.count("clock") > 0;
    if (result.count("record")) o.record = result["record"].as<std::string>();
    if (result.count("wait-subscribers")) o.wait_subscribers = result["wait-subscribers"].as<uint32_t>();
}

}  // namespace

// Walks the name once, with token_start true just after a '/'. "/a/b2" passes; "/2b" fails because
// a digit comes where a token must start; "/" alone fails on its length.
bool IsRosTopicName(const std::string& name) {
    if (name.size() < 2 || name.front() != '/' || name.back() == '/') return false;
    bool token_start = true;
    for (std::size_t i = 1; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '/') {
            if (token_start) return false;  // "//"
            token_start = true;
        } else if (token_start ? !IsTokenStart(c) : !IsTokenChar(c)) {
            return false;
        } else {
            token_start = false;
        }
    }
    // No token can be left empty here: a trailing '/' was already refused at the top.
    return true;
}

// Splits at the last '/', which must exist, since substr throws when rfind finds none. "/points"
// with "scanner0" gives an empty first part and so "/scanner0/points".
std::string DeviceTopic(const std::string& topic, const std::string& name, std::size_t count) {
    if (count <= 1) return topic;
    const std::size_t last = topic.rfind('/');
    return topic.substr(0, last) + "/" + name + topic.substr(last);
}

ParsedCommandLine ParseCommandLine(int argc, const char* const argv[]) {
    ParsedCommandLine parsed;
    // A reference into the result, so what the callback reads lands directly in parsed.options.
    Options& o = parsed.options;
    // argc may be 0, and then there is no argv[0] to name the program.
    auto parser = MakeParser(argc > 0 ? argv[0] : "rangix-ros2");
    parsed.ok = rangix_apps::ParseSourceCommandLine(parser, argc, argv, o, parsed.error,
                                                    [&o](const cxxopts::ParseResult& result, std::string&) {
                                                        ReadOwnOptions(result, o);
                                                        // Reading never refuses a value; ranges and
                                                        // combinations are judged below.
                                                        return true;
                                                    });
    // Help and version requests return before the checks, so that --help alone is not refused for
    // naming no source.
    if (!parsed.ok || o.help || o.version) return parsed;
    // The checks form one chain, so only the first problem found is reported.
    if (o.scanners.empty() && o.play.empty()) {
        parsed.ok = false;
        parsed.error = "nothing to publish: give --scanner ADDR:PORT or --play PATH";
    } else if (o.fps && (*o.fps < 1 || *o.fps > 100)) {
        parsed.ok = false;
        parsed.error = "--fps must be 1 to 100";
    } else if (!IsRosTopicName(o.topic)) {
        parsed.ok = false;
        parsed.error = "--topic " + o.topic +
                       ": expected an absolute ROS 2 name, /TOKEN[/TOKEN...], tokens of letters, digits and "
                       "'_' not starting with a digit";
    } else if (!o.record.empty() && o.scanners.empty()) {
        parsed.ok = false;
        parsed.error = "--record needs --scanner: recordings are made of live streams";
    } else if (o.clock && o.play.empty()) {
        parsed.ok = false;
        parsed.error = "--clock needs --play: a live scanner runs on the system's time";
    }
    return parsed;
}

void PrintHelp(std::ostream& out, const std::string& program) {
    out << MakeParser(program).help() << '\n'
        << "Publishes sensor_msgs/msg/PointCloud2 (x, y, z, intensity as float32) on the topic and\n"
        << "diagnostic_msgs/msg/DiagnosticArray on /diagnostics once a second, over Cyclone DDS in the\n"
        << "domain ROS_DOMAIN_ID (default 0); CYCLONEDDS_URI configures the DDS (interfaces, peers).\n"
        << "Live scanners and recordings read their calibration from ./config.\n"
        << "e.g. " << program << " --scanner 192.168.1.200:2369\n"
        << "     " << program << " --play raw_data --loop --clock\n"
        << "then: ros2 topic echo /velka/points --no-arr\n";
}

}  // namespace rangix_ros2
