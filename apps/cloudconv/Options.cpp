/*
 * Turns the command line into an Options value, checks that value and prints the usage text.
 * Parsing only copies the given options over the defaults and reports a malformed line; whether
 * the values can be used is judged separately, by a check that returns the first problem as a
 * message. A line asking for help or the version can therefore be parsed without naming a source.
 * One table of format names serves both the check and the messages, and format and layout names
 * are brought to lower case before they are compared.
 */
#include "Options.h"

#include "Converter.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <quarn/common/CommandLine.h>
#include <rangix/io/LasFile.h>
#include <rangix/io/Ros2Names.h>
#include <cxxopts.hpp>

namespace cloudconv {
namespace {

cxxopts::Options MakeParser(const std::string& program) {
    cxxopts::Options parser(program, " - LiDAR Cloudconv");
    parser.allow_unrecognised_options();
    // No default_value: the help shows none, and absent options keep the defaults of Options.
    parser.add_options()("s,source", "LiDAR source data file", cxxopts::value<std::string>())(
        "p,param",
        "LiDAR parameter file (for data from Velka 1 only, do NOT set this parameter if data from Velka 2)",
        cxxopts::value<std::string>())(
        "f,format", "Output format(vk|bin|pcd|txt|pcap|mcap|las), in any case; vk when absent",
        cxxopts::value<std::string>())("o,outdir",
                                       "Output directory, made with its parents (./converted when absent)",
                                       cxxopts::value<std::string>())(
        "j,jobs", "Files converted in parallel (all cores when absent, 1 for one at a time)",
        cxxopts::value<int>())("udp-port",
                               "UDP destination port of the measurement datagrams in .pcap/.pcapng "
                               "captures (when absent: the one port a capture's measurement packets go to, "
                               "2368 among several) and in -f pcap output (2368 when absent)",
                               cxxopts::value<int>())(
        "config", "Folder of LidarCheckParameter.xml and LimitParameter.xml (./config when absent)",
        cxxopts::value<std::string>())("h,help", "Print usage")("version", "Print the version");
    // A group of its own keeps the layout of the main options' help lines.
    parser.add_options("MCAP output")("topic", "Topic of the point clouds (/velka/points when absent)",
                                      cxxopts::value<std::string>())(
        "frame-id", "Frame id of the point clouds (velka when absent)", cxxopts::value<std::string>());
    parser.add_options("PCD output")(
        "pcd-layout",
        "Field of the intensity: intensity (x y z intensity, as PCL's PointXYZI; when absent) or rgb (x y z "
        "rgb, the layout of earlier releases, which other tools read as a colour)",
        cxxopts::value<std::string>());
    parser.add_options("LAS output")(
        "las-version",
        "1.4 (point format 6) or 1.2 (point format 3, for readers that stop at 1.3); 1.4 when absent",
        cxxopts::value<std::string>())(
        "crs", "Coordinate system of the points: EPSG:NNNN or OGC WKT (none when absent)",
        cxxopts::value<std::string>());
    return parser;
}

/// The output formats, as -f names them.
constexpr const char* kFormats[] = {"vk", "bin", "pcd", "txt", "pcap", "mcap", "las"};

// Gives "vk, bin, pcd, txt, pcap, mcap, las". ValidateOptions cuts the first four characters off
// this text to leave out vk, so vk has to stay the first entry of the table.
std::string FormatList() {
    std::string list;
    for (const char* format : kFormats) list += (list.empty() ? "" : ", ") + std::string(format);
    return list;
}

// An empty path stands for an option that was not given. The overload with an error code returns
// false where the other would throw, for example when a parent folder may not be searched.
bool Exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

std::string NormalizeFormat(std::string format) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return format;
}

bool IsKnownPCDLayout(const std::string& layout) { return layout == "intensity" || layout == "rgb"; }

bool IsKnownFormat(const std::string& format) {
    return std::any_of(std::begin(kFormats), std::end(kFormats),
                       [&](const char* known) { return format == known; });
}

int DefaultJobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is not known, and the lower bound turns
    // that into 1. The minimum is taken while the value is still unsigned, so the cast to int
    // cannot overflow. Thus 0 gives 1, 8 gives 8 and 512 gives 256.
    return std::clamp(static_cast<int>(std::min<unsigned>(cores, kMaxJobs)), 1, kMaxJobs);
}

ParsedCommandLine ParseCommandLine(int argc, const char* const argv[]) {
    ParsedCommandLine parsed;
    // No path or value of this program comes near the limit of a path.
    parsed.error = quarn::command_line::FindOverlongArgument(argc, argv);
    if (!parsed.error.empty()) {
        parsed.ok = false;
        return parsed;
    }
    try {
        // argv[0] is read only when argc says it is there; otherwise a fixed name stands in the
        // usage text.
        auto parser = MakeParser(argc > 0 ? argv[0] : "cloudconv");
        const auto result = parser.parse(argc, argv);
        Options& o = parsed.options;
        // Each option is read only when it was given. None has a default in the parser, so reading
        // an absent one would throw, and skipping it leaves the member's own default in place.
        if (result.count("source")) o.pcd_file = result["source"].as<std::string>();
        if (result.count("param")) o.param_file = result["param"].as<std::string>();
        if (result.count("format")) o.output_format = NormalizeFormat(result["format"].as<std::string>());
        if (result.count("outdir")) o.output_dir = result["outdir"].as<std::string>();
        if (result.count("jobs")) o.jobs = result["jobs"].as<int>();
        if (result.count("topic")) o.topic = result["topic"].as<std::string>();
        if (result.count("frame-id")) o.frame_id = result["frame-id"].as<std::string>();
        // Kept as an int and not checked here, so that 70000 reaches ValidateOptions as it was
        // typed and is refused there, rather than being cut down to 4464 by a 16-bit type.
        if (result.count("udp-port")) o.udp_port = result["udp-port"].as<int>();
        if (result.count("pcd-layout"))
            o.pcd_layout = NormalizeFormat(result["pcd-layout"].as<std::string>());
        if (result.count("las-version")) o.las_version = result["las-version"].as<std::string>();
        if (result.count("crs")) o.crs = result["crs"].as<std::string>();
        if (result.count("config")) o.config_dir = result["config"].as<std::string>();
        o.help = result.count("help") > 0;
        o.version = result.count("version") > 0;
    } catch (const cxxopts::exceptions::exception& e) {
        // The options may still hold defaults or be filled only in part at this point, so a caller
        // has to look at ok before using them.
        parsed.ok = false;
        parsed.error = e.what();
    }
    return parsed;
}

void PrintHelp(std::ostream& out, const std::string& program) {
    // The usage lines come from the same definition that parses the command line, so a new option
    // shows up here by itself. The notes and examples below are plain text and have to be kept in
    // step by hand.
    out << MakeParser(program).help() << '\n'
        << "Note: LidarCheckParameter.xml and LimitParameter.xml have to be put under [current_path]/config/ "
           "\n"
        << "LimitParameter.xml is required for data from Velka 2 only.\n"
        << "e.g. cloudconv -s Source00.vk -p LidarParameter.xml -f vk\n"
        << "     cloudconv -s Source00.vk -o ./converted -f bin\n"
        << "Also -f mcap: one OUTDIR/SOURCE.mcap per recording, every frame a ROS 2 "
           "sensor_msgs/msg/PointCloud2 message\n"
           "     (--topic, --frame-id; stamped with the frame's capture time, UTC);\n"
           "     -f las: one LAS 1.4 file per frame, OUTDIR/SOURCE/0000.las, ... (GPS time: adjusted "
           "standard GPS time of each point's packet;\n"
           "     --las-version 1.2 for point format 3; --crs EPSG:NNNN or WKT adds the coordinate system)\n"
        << "     cloudconv -s capture.pcap -o ./converted -f bin   (a tcpdump capture of the stream)\n"
        << "     cloudconv -s Source00.vk -o ./converted -f pcap   (the packets as a capture)\n"
        << "A folder given with -s is searched with its sub-folders; the outputs mirror its tree under -o.\n"
           "Recordings whose outputs would share a name (a.vk and a.pcap) are named after their whole file\n"
           "     names (a.vk/, a.pcap/); a frame without points is noted on standard output, not written.\n"
           "cloudconv info [--json] [--udp-port N] PATH...: what recordings (files or folders) hold without\n"
           "     converting them: header, packets, frames, first and last capture time, duration, data "
           "rate,\n"
           "     damage and, for captures, the UDP ports seen (cloudconv info --help).\n"
        << "Exit status: 0 all converted; 1 an error; " << kStatusSkippedData
        << " all converted, but damaged records were skipped "
           "(each reported on standard error)\n";
}

std::optional<tovan::lidar::LasVersion> LasVersionNamed(const std::string& name) {
    if (name == "1.2") return tovan::lidar::LasVersion::V1_2;
    if (name == "1.4") return tovan::lidar::LasVersion::V1_4;
    return std::nullopt;
}

std::optional<tovan::lidar::LasCoordinateSystem> LasCoordinateSystemOf(const Options& options) {
    // An empty value must not reach the parser of coordinate systems: it means that none was asked
    // for, which is no error.
    if (options.crs.empty()) return std::nullopt;
    return tovan::lidar::ParseLasCoordinateSystem(options.crs);
}

// The version is settled first because the coordinate system is then checked against it. A
// malformed coordinate system arrives as an exception and is turned into a message here, so
// callers see one kind of result. With "1.3" the version message is returned and the coordinate
// system is not looked at.
std::string LasOptionsProblem(const Options& options) {
    const auto version = LasVersionNamed(options.las_version);
    if (!version) return "las-version must be 1.2 or 1.4, not '" + options.las_version + "'";
    try {
        const auto crs = LasCoordinateSystemOf(options);
        return crs ? tovan::lidar::LasCoordinateSystemProblem(*crs, *version) : std::string();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

std::string SourceLabel(const std::string& pcd_file) {
    std::error_code ec;
    // Tested before the extension, so a folder named run.pcap is still called a folder. A path
    // that cannot be examined counts as no folder and falls through to its extension.
    if (std::filesystem::is_directory(pcd_file, ec)) return "source folder";
    std::string extension = NormalizeFormat(std::filesystem::path(pcd_file).extension().string());
    // The extension is already in lower case and still has its dot, which substr(1) drops:
    // SCAN.PCAP gives "pcap file". Other extensions get the general label.
    if (extension == ".vk" || extension == ".pcap" || extension == ".pcapng")
        return extension.substr(1) + " file";
    return "source file";
}

// The order decides which message a line with several mistakes gets. Topic and frame id are
// checked only for mcap, and version and coordinate system only for las, so a bad value among them
// passes with other formats. Port, config folder, PCD layout and jobs are checked whatever the
// format is.
std::string ValidateOptions(const Options& options) {
    if (!Exists(options.pcd_file)) return "pcd_file is unset or file doesn't exist";
    if (!options.param_file.empty() && !Exists(options.param_file)) return "param_file doesn't exist";
    if (!IsKnownFormat(options.output_format)) {
        return "unknown output format '" + options.output_format + "'; choose one of " + FormatList();
    }
    // vk is also the default format, so a line with neither -f nor -p ends here too.
    if (options.param_file.empty() && options.output_format == "vk") {
        return "-f vk rewrites Velka 1 recordings and needs their parameter file (-p); for Velka 2 data "
               "choose another format: " +
               FormatList().substr(4);
    }
    if (options.output_format == "mcap") {
        // Both checks run before the loop starts; when both find something, the topic's message is
        // the one returned.
        for (const std::string& problem : {tovan::lidar::Ros2TopicNameProblem(options.topic),
                                           tovan::lidar::Ros2FrameIdProblem(options.frame_id)}) {
            if (!problem.empty()) return problem;
        }
    }
    if (options.output_format == "las") {
        const std::string problem = LasOptionsProblem(options);
        if (!problem.empty()) return problem;
    }
    // An absent port is valid and left for later to decide. Of the given ones, 1 and 65535 are the
    // outermost accepted; 0 and 65536 are refused.
    if (options.udp_port && (*options.udp_port < 1 || *options.udp_port > 65535))
        return "udp-port must be from 1 to 65535";
    if (!options.config_dir.empty() && !std::filesystem::is_directory(options.config_dir))
        return "config folder doesn't exist: " + options.config_dir;
    if (!IsKnownPCDLayout(options.pcd_layout)) {
        return "unknown PCD layout '" + options.pcd_layout + "'; choose intensity or rgb";
    }
    // DefaultJobs stays within these bounds, so only a value given with -j can fail here.
    if (options.jobs < 1 || options.jobs > kMaxJobs) {
        return "jobs must be from 1 to " + std::to_string(kMaxJobs);
    }
    return {};
}

}  // namespace cloudconv
