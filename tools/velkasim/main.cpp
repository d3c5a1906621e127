// velkasim: a stand-in for a Velka scanner. "record" writes a recording of a simulated scene with its
// parameter files; "serve" answers the control protocol on UDP and streams measurements; "config" writes
// the parameter files alone.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <quarn/logging/StandardError.h>

#include "velkasim/Calibration.h"
#include "velkasim/CommandLine.h"
#include "velkasim/ParameterFiles.h"
#include "velkasim/Recording.h"
#include "velkasim/Serve.h"

namespace {

int RunRecord(const velkasim::RecordCommand& cmd) {
    const auto summary = velkasim::Record(cmd.options);
    if (cmd.verbose) {
        std::fprintf(stderr, "velkasim: wrote %s (%llu packets) and the parameter files in %s\n",
                     summary.source_file.string().c_str(), static_cast<unsigned long long>(summary.packets),
                     summary.config_dir.string().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard output carries the reports; the library's log lines are diagnostics.
    quarn::logging::LogToStandardErrorUnlessConfigured();
    const std::vector<std::string> args(argv, argv + argc);
    const velkasim::Command command = velkasim::ParseCommandLine(args);
    try {
        if (const auto* exit = std::get_if<velkasim::CommandLineExit>(&command)) {
            std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
            return exit->status;
        }
        if (const auto* record = std::get_if<velkasim::RecordCommand>(&command)) return RunRecord(*record);
        if (const auto* config = std::get_if<velkasim::ConfigCommand>(&command)) {
            velkasim::WriteParameterFiles(config->out_dir, *velkasim::BuiltInDeviceParameter());
            return 0;
        }
        const auto& serve = std::get<velkasim::ServeCommand>(command);
        return velkasim::RunServe(serve.options, serve.count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velkasim: %s\n", e.what());
        return 1;
    }
}
