/*
 * Prints what recordings hold, as text or as one JSON object, and turns the findings into an exit
 * status. Each path is expanded to source files, and each of these is summarised and either
 * printed at once or kept as JSON until all paths are done. One run record carries the summaries,
 * the JSON pieces and two flags from path to path, so a recording that cannot be read is reported
 * while the others still get their turn. Total and status are worked out at the end from that
 * record.
 */
#include "Info.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <quarn/common/CommandLine.h>
#include <rangix/io/RecordingSummary.h>
#include <cxxopts.hpp>

#include "Converter.h"
#include "SourceFiles.h"

namespace cloudconv {
namespace {

using tovan::lidar::RecordingSummary;

cxxopts::Options MakeInfoParser() {
    cxxopts::Options parser("cloudconv info", " - what a recording holds, without converting it");
    parser.positional_help("PATH...");
    parser.add_options()("json", "Print one JSON object with a list of recordings")(
        "udp-port",
        "UDP destination port of the measurement datagrams in captures (when absent: the one port "
        "their measurement packets go to, 2368 among several)",
        cxxopts::value<int>())("h,help", "Print usage")("paths", "Recordings or folders of recordings",
                                                        cxxopts::value<std::vector<std::string>>());
    // Bare arguments are gathered into this option, so several files and folders can follow one
    // another without an option name.
    parser.parse_positional({"paths"});
    return parser;
}

void PrintInfoHelp(std::ostream& out) {
    out << MakeInfoParser().help({""}) << '\n'
        << "Prints for each .vk, .pcap and .pcapng file (folders are searched with their sub-folders) the\n"
           "header, packets, frames, first and last capture time, duration, data rate, damage and, for\n"
           "captures, the UDP destination ports seen.\n"
        << "Exit status: 0 all read; 1 a recording could not be read; " << kStatusSkippedData
        << " all read, but some are damaged\n";
}

void PrintHeader(std::ostream& out, const tovan::lidar::VelkaFileHeader& h) {
    out << fmt::format(
               "Header:     file type {}, frame rate {}, echoes {}, laser level {}, laser factor {}, "
               "pulse width {}\n",
               h.file_type, h.frame_number, h.echo_number, h.lazer_type, h.factor_number, h.pulse_width)
        << fmt::format("Steps:      {} {} {} {}\n", h.step1, h.step2, h.step3, h.step4) << "Angles:     "
        << fmt::format("{:g}", fmt::join({h.angle1, h.angle2, h.angle3, h.angle4, h.angle5}, " ")) << '\n';
}

void PrintText(std::ostream& out, const RecordingSummary& s) {
    out << "File:       " << s.path << '\n';
    if (s.capture) {
        out << "Format:     capture of the measurement datagrams, link type " << s.link_type << ", "
            << s.capture_packets << " packets in all\n";
    } else {
        out << "Format:     Velka 2 source file (.vk)\n";
        PrintHeader(out, s.header);
        if (!s.header_problem.empty()) out << "            (" << s.header_problem << ")\n";
    }
    out << "Size:       " << s.file_bytes << " bytes\n"
        << "Packets:    " << s.packets << " measurement packets\n"
        << "Frames:     " << s.frames << " complete; the open frame at the end: " << s.open_frame_packets
        << (s.open_frame_packets == 1 ? " packet\n" : " packets\n");
    if (s.packets > 0) {
        const double seconds = s.DurationSeconds();
        out << "First:      " << tovan::lidar::FormatCaptureTime(s.first_capture_ns) << '\n'
            << "Last:       " << tovan::lidar::FormatCaptureTime(s.last_capture_ns) << '\n'
            << fmt::format("Duration:   {:.3f} s\n", seconds);
        // A duration of 0 would make each rate a division by zero. The byte rate comes from the
        // packet count times the fixed raw packet size, not from the file size, with 1 MB as
        // 1,000,000 bytes. For example, 1500 packets and 20 frames in 2 s print as 750.0 packets/s
        // and 10.00 frames/s.
        if (seconds > 0) {
            out << fmt::format(
                "Data rate:  {:.1f} packets/s, {:.2f} MB/s, {:.2f} frames/s\n",
                static_cast<double>(s.packets) / seconds,
                static_cast<double>(s.packets) * tovan::lidar::VELKA_FPGA_RAW_DATA_SIZE / seconds / 1e6,
                static_cast<double>(s.frames) / seconds);
        }
    }
    if (s.capture) {
        std::vector<std::string> ports;
        for (const auto& [port, count] : s.udp_ports) ports.push_back(fmt::format("{} ({})", port, count));
        out << "UDP ports:  " << (ports.empty() ? "none" : fmt::format("{}", fmt::join(ports, " ")))
            << "  (destination port (datagrams))\n";
    }
    out << "Damage:     " << (s.damaged ? "yes, data was passed over" : "none") << '\n';
    for (const auto& note : s.notes) out << "  " << note << '\n';
}

// Collected over all paths of one call. The flags are set but not cleared again, so a single bad
// recording decides the status of the whole run. The JSON list is filled only with --json, the
// summaries in both modes.
struct InfoRun {
    std::vector<RecordingSummary> summaries;
    std::vector<std::string> json;
    bool unreadable = false;
    bool damaged = false;
};

/// Summarises the recordings at `path`; reports what cannot be read on `err`.
void Inspect(const std::string& path, const tovan::lidar::CaptureOptions& options, bool as_json, InfoRun& run,
             std::ostream& out, std::ostream& err) {
    std::string search_error;
    const auto found = CollectSourceFiles(path, {}, search_error);
    if (!search_error.empty()) {
        err << search_error << '\n';
        run.unreadable = true;
    }
    // Reported only when the search gave no error of its own, so that a path does not get two
    // messages for one cause. Files found in spite of a search error are still summarised below.
    if (found.empty() && search_error.empty()) {
        err << "Error: no recording found at " << path << '\n';
        run.unreadable = true;
    }
    for (const auto& source : found) {
        // The try block covers one recording, so an exception costs only that one: it is missing
        // from the summaries and therefore from the total, and the loop goes on.
        try {
            auto summary = tovan::lidar::SummarizeRecording(source.path, options);
            run.damaged = run.damaged || summary.damaged;
            if (as_json) {
                run.json.push_back(tovan::lidar::RecordingSummaryToJson(summary));
            } else {
                // The summaries include those of earlier paths, so the blank line also separates
                // recordings across paths and none precedes the first.
                if (!run.summaries.empty()) out << '\n';
                PrintText(out, summary);
            }
            // Moved last, because the text or JSON above is made from the summary.
            run.summaries.push_back(std::move(summary));
        } catch (const std::exception& e) {
            err << "Error reading source file: " << source.path << ", because of " << e.what() << '\n';
            run.unreadable = true;
        }
    }
}

void PrintTotal(std::ostream& out, const std::vector<RecordingSummary>& summaries) {
    uint64_t packets = 0, frames = 0, bytes = 0;
    for (const auto& s : summaries) {
        packets += s.packets;
        frames += s.frames;
        bytes += s.file_bytes;
    }
    out << "\nTotal:      " << summaries.size() << " recordings, " << bytes << " bytes, " << packets
        << " measurement packets, " << frames << " complete frames\n";
}

}  // namespace

int RunInfo(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
    if (const std::string overlong = quarn::command_line::FindOverlongArgument(argc, argv);
        !overlong.empty()) {
        err << "error parsing options: " << overlong << '\n';
        return 1;
    }
    bool as_json = false;
    tovan::lidar::CaptureOptions options;
    std::vector<std::string> paths;
    try {
        // This parser does not allow unknown options, unlike the one for conversions, so a
        // mistyped option ends in the catch below.
        auto parser = MakeInfoParser();
        const auto result = parser.parse(argc, argv);
        if (result.count("help")) {
            PrintInfoHelp(out);
            return 0;
        }
        as_json = result.count("json") > 0;
        if (result.count("paths")) paths = result["paths"].as<std::vector<std::string>>();
        if (result.count("udp-port")) {
            const int port = result["udp-port"].as<int>();
            // Checked while still an int: after the cast to 16 bits, 65536 would have become 0 and
            // passed unnoticed.
            if (port < 1 || port > 65535) {
                err << "udp-port must be from 1 to 65535\n";
                return 1;
            }
            options.udp_port = static_cast<uint16_t>(port);
        }
    } catch (const cxxopts::exceptions::exception& e) {
        err << "error parsing options: " << e.what() << '\n';
        PrintInfoHelp(out);
        return 1;
    }
    if (paths.empty()) {
        err << "cloudconv info needs a recording or a folder of recordings\n";
        PrintInfoHelp(out);
        return 1;
    }
    InfoRun run;
    for (const auto& path : paths) Inspect(path, options, as_json, run, out, err);
    if (as_json) {
        // Inspect writes nothing to the output stream in JSON mode and sends errors to the other
        // one, so the stream holds one JSON object. The comma goes before each entry but the
        // first, and an empty list closes on the same line as {"recordings": []}.
        out << "{\"recordings\": [";
        for (std::size_t i = 0; i < run.json.size(); ++i) out << (i ? ",\n  " : "\n  ") << run.json[i];
        out << (run.json.empty() ? "]}\n" : "\n]}\n");
    } else if (run.summaries.size() > 1) {
        PrintTotal(out, run.summaries);
    }
    // An unreadable recording outranks a damaged one: when a run has both, the status is 1.
    if (run.unreadable) return 1;
    return run.damaged ? kStatusSkippedData : 0;
}

}  // namespace cloudconv
