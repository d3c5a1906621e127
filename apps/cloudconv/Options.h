#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <rangix/io/LasFile.h>

namespace cloudconv {

/// Most files converted at once: each one holds a frame and a copy of the parameters.
constexpr int kMaxJobs = 256;

/// One conversion per core, within kMaxJobs.
int DefaultJobs();

/// A format as -f gives it, in the lower case the formats are known by ("PCD" is "pcd").
std::string NormalizeFormat(std::string format);

/// The PCD layouts --pcd-layout names: "intensity" (PCL's PointXYZI) and "rgb" (earlier releases).
bool IsKnownPCDLayout(const std::string& layout);

/// True for the formats cloudconv writes: vk, bin, pcd, txt, pcap, mcap and las.
bool IsKnownFormat(const std::string& format);

/// What the command line asks for; defaults as when the option is absent.
struct Options {
    std::string pcd_file;              ///< -s: a source file (.vk, .pcap, .pcapng) or a directory of them
    std::string param_file;            ///< -p: operating parameters of a Velka 1 recording
    std::string output_format = "vk";  ///< -f
    std::string output_dir = "./converted";  ///< -o
    bool help = false;                       ///< -h
    bool version = false;                    ///< --version
    int jobs = DefaultJobs();                ///< -j: files converted at once
    std::string topic = "/velka/points";     ///< --topic: MCAP channel of the frames
    std::string frame_id = "velka";          ///< --frame-id: coordinate frame of MCAP messages
    /// --udp-port: the measurement datagrams' port in captures (absent: found in each capture) and in
    /// -f pcap output (absent: 2368)
    std::optional<int> udp_port;
    std::string config_dir;  ///< --config: the folder of the parameter files; empty: ./config
    std::string pcd_layout = "intensity";    ///< --pcd-layout: the field of the intensity in PCD files
    std::string las_version = "1.4";         ///< --las-version: 1.2 or 1.4
    std::string crs;                         ///< --crs: EPSG:NNNN or WKT of the LAS points; none when empty
};

/// What -s names, for the first line of a run: "vk file", "pcap file", "folder", ...
std::string SourceLabel(const std::string& pcd_file);

/// Result of parsing: the options, or the parser's explanation of why the line is malformed.
struct ParsedCommandLine {
    Options options;
    bool ok = true;
    std::string error;
};

/// Parses the command line; options the program does not know are ignored.
ParsedCommandLine ParseCommandLine(int argc, const char* const argv[]);

/// Writes the usage text, the note on the configuration files and two examples.
void PrintHelp(std::ostream& out, const std::string& program);

/// The LAS version --las-version names, or none for a name that is neither 1.2 nor 1.4.
std::optional<tovan::lidar::LasVersion> LasVersionNamed(const std::string& name);

/// The coordinate system --crs gives, none without it. Throws std::invalid_argument as
/// ParseLasCoordinateSystem does.
std::optional<tovan::lidar::LasCoordinateSystem> LasCoordinateSystemOf(const Options& options);

/// Why the LAS options (version, coordinate system, and the two together) cannot be used; empty if they can.
std::string LasOptionsProblem(const Options& options);

/// The first check of the options that fails, as its message; empty when the options can be used.
std::string ValidateOptions(const Options& options);

}  // namespace cloudconv
