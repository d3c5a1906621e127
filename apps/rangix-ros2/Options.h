#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace rangix_ros2 {

using rangix_apps::ScannerAddress;

/// What the command line asks for; defaults as when the option is absent.
struct Options : rangix_apps::SourceOptions {
    std::optional<uint32_t> fps;          ///< --fps: a fixed playback rate, 1 to 100; none: as recorded
    std::string topic = "/velka/points";  ///< --topic
    std::string frame_id = "velka";       ///< --frame-id
    bool reliable = false;                ///< --reliable
    bool clock = false;                   ///< --clock
    std::string record;                   ///< --record: live scanners record into RECORD/scanner<i>
    uint32_t wait_subscribers = 0;        ///< --wait-subscribers: playback starts once this many match
};

struct ParsedCommandLine {
    Options options;
    bool ok = true;
    std::string error;
};

ParsedCommandLine ParseCommandLine(int argc, const char* const argv[]);
void PrintHelp(std::ostream& out, const std::string& program);

/// True when `name` is a valid absolute ROS 2 topic name: "/" then tokens of letters, digits and '_' that
/// do not start with a digit, separated by single '/'.
bool IsRosTopicName(const std::string& name);

/// The topic of device `index` of `count`: `topic` itself for one device; for several, `name` inserted
/// before its last token ("/velka/points" -> "/velka/scanner0/points").
std::string DeviceTopic(const std::string& topic, const std::string& name, std::size_t count);

}  // namespace rangix_ros2
