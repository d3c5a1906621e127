/*
 * Turns a command line into an exit status: options are parsed and checked, calibration parameters
 * loaded, source files collected, their outputs planned, and then the files are converted by
 * several workers. Run wraps RunChecked, which goes through these steps in order and stops at the
 * first that fails, so nothing is written before the parameters and the plan are complete.
 * Conversion holds what the workers share, namely the settings, the output order and the progress
 * display, and gives each worker a parameter set of its own. Each file comes back as a FileReport,
 * whose lines are printed and whose outcome feeds the exit status.
 */
#include "Converter.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <quarn/common/FileSystem.h>
#include <rangix/Version.h>
#include <rangix/config/ParameterFiles.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "FileConversion.h"
#include "FileScheduler.h"
#include "FramePipeline.h"
#include "Info.h"
#include "Options.h"
#include "OutputPlan.h"
#include "Progress.h"
#include "SourceFiles.h"

namespace cloudconv {
namespace {

namespace fs = std::filesystem;
using tovan::lidar::VelkaDeviceParameter;

// The size test comes first because the subtraction is unsigned: for a name shorter than the
// suffix it would wrap round to a huge position and compare would throw.
bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Why the reader turned a file down; it logs the details itself.
std::string RejectionReason(const std::string& path) {
    // A path with one of the known endings was not turned down for its name, so the reason must
    // lie in its content; only a path with none of them gets the message about the name.
    for (const char* name : {tovan::lidar::LIDAR_CHECK_FILE, tovan::lidar::LIDAR_LIMIT_FILE}) {
        if (EndsWith(path, name)) return "the file lacks a section or cannot be read";
    }
    if (EndsWith(path, tovan::lidar::LIDAR_PARAMETER_FILE))
        return "the file lacks a section or cannot be read";
    return std::string("its name does not end in ") + tovan::lidar::LIDAR_PARAMETER_FILE;
}

void ReportUnusable(std::ostream& err, const std::string& path, const std::string& reason) {
    err << "Unable to load parameter file: " << path << " because of " << reason << '\n';
}

/// Loads one parameter file; false (after reporting) when the reader rejects it, so that nothing is
/// converted with an incomplete calibration.
bool LoadParameters(std::shared_ptr<VelkaDeviceParameter>& dev_param, const std::string& path,
                    std::ostream& err) {
    std::string reason;
    try {
        if (tovan::lidar::config::Deserialize(dev_param, path)) return true;
        reason = RejectionReason(path);
    } catch (const tovan::lidar::config::ParseError& e) {
        reason = "malformed XML at line " + std::to_string(e.line()) + ", column " +
                 std::to_string(e.column()) + " (byte offset " + std::to_string(e.offset()) +
                 "): " + e.reason();
    } catch (const std::exception& e) {
        reason = std::string("malformed XML: ") + e.what();
    }
    ReportUnusable(err, path, reason);
    return false;
}

/// Loads a file of the configuration directory; `missing` is the message when it does not exist. A
/// directory that cannot be searched makes the file unusable, not missing.
bool LoadConfigurationFile(std::shared_ptr<VelkaDeviceParameter>& dev_param, const std::string& path,
                           const std::string& missing, std::ostream& err) {
    std::error_code ec;
    // For a file that is simply absent, exists returns false and leaves ec clear; ec is set only
    // when the path could not be examined. That is what separates the two messages below.
    const bool exists = fs::exists(path, ec);
    if (ec) {
        ReportUnusable(err, path, ec.message());
        return false;
    }
    if (!exists) {
        err << missing << '\n';
        return false;
    }
    return LoadParameters(dev_param, path, err);
}

// Returns null when any step fails, and by then the reason has been written to err, so the caller
// adds no message. The same pointer goes through every load, and InitDeviceParams runs only once
// all files are in.
std::shared_ptr<VelkaDeviceParameter> LoadAllParameters(const Options& options, std::ostream& err) {
    std::shared_ptr<VelkaDeviceParameter> dev_param;
    std::string config_dir = options.config_dir;
    try {
        if (config_dir.empty()) config_dir = quarn::filesystem::GetConfigDir();
    } catch (const std::exception& e) {
        err << "Unable to find the configuration directory because of " << e.what() << '\n';
        return nullptr;
    }
    const std::string check_file = (fs::path(config_dir) / tovan::lidar::LIDAR_CHECK_FILE).string();
    if (!LoadConfigurationFile(dev_param, check_file,
                               "LiDAR calibration data file (" + check_file + ") doesn't exist", err)) {
        return nullptr;
    }
    // A parameter file given by the user takes the place of the limit file, which is then neither
    // looked for nor required. The check file is needed in both cases.
    if (options.param_file.empty()) {
        const std::string limit_file = (fs::path(config_dir) / tovan::lidar::LIDAR_LIMIT_FILE).string();
        if (!LoadConfigurationFile(dev_param, limit_file,
                                   "LiDAR limit parameter file (" + limit_file + ") doesn't exist", err)) {
            return nullptr;
        }
    } else if (!LoadParameters(dev_param, options.param_file, err)) {
        return nullptr;
    }
    tovan::lidar::processing::InitDeviceParams(dev_param.get());
    return dev_param;
}

/// The run over every source file: conversions side by side, reports in file order.
class Conversion {
  public:
    // The sizes are taken from files in the initialisers, before the body moves it into the
    // settings. The worker count never exceeds the file count: 8 jobs for 3 files give 3 workers.
    Conversion(const Options& options, std::shared_ptr<VelkaDeviceParameter> dev_param,
               std::vector<std::string> files, std::vector<PlannedOutput> outputs, std::ostream& out,
               std::ostream& err, bool show_progress)
        : m_workers(std::min<std::size_t>(static_cast<std::size_t>(options.jobs), files.size())),
          m_dev_param(std::move(dev_param)),
          m_out(out),
          m_err(err),
          m_progress(err, show_progress, files.size()),
          m_order(files.size()) {
        m_settings.output_format = options.output_format;
        m_settings.output_dir = options.output_dir;
        m_settings.velka1 = !options.param_file.empty();
        // This has to read the member: the dev_param argument was moved from in the initialisers
        // and is null by now.
        m_settings.new_header = tovan::lidar::GenerateFileHeader(m_dev_param->lidar_param);
        m_settings.inputs = std::move(files);
        m_settings.outputs = std::move(outputs);
        m_settings.topic = options.topic;
        m_settings.frame_id = options.frame_id;
        // One option sets both the port read from captures and the port written to pcap output.
        // Without it both keep the defaults of the settings.
        if (options.udp_port) {
            m_settings.capture.udp_port = static_cast<uint16_t>(*options.udp_port);
            m_settings.pcap_port = static_cast<uint16_t>(*options.udp_port);
        }
        m_settings.writer_thread = WorthAWriterThread(m_workers);
        m_settings.pcd_layout =
            options.pcd_layout == "rgb" ? tovan::lidar::PCD_LAYOUT_RGB : tovan::lidar::PCD_LAYOUT_INTENSITY;
        // Both were checked with the other options.
        m_settings.las_version =
            LasVersionNamed(options.las_version).value_or(tovan::lidar::LasVersion::V1_4);
        if (options.output_format == "las") m_settings.crs = LasCoordinateSystemOf(options);
    }

    /// Converts every file; the exit status: 1 when any of them could not be converted completely, else
    /// kStatusSkippedData when damaged records were passed over in any of them, else 0.
    int ConvertAll() {
        // Has to run before the workers start: ConvertSafely indexes m_worker_params by worker
        // number without a lock, so the vector must not grow any more.
        PrepareWorkerParameters();
        bool all_converted = true;
        bool skipped_data = false;
        ConvertInFileOrder(
            m_settings.inputs.size(), m_workers,
            [this](std::size_t file, std::size_t worker) { return ConvertSafely(file, worker); },
            [&](FileReport& report) {
                Print(report);
                m_progress.FileDone();
                if (report.outcome != FileReport::Outcome::Converted) all_converted = false;
                if (report.skipped_data) skipped_data = true;
                // Only EndsRun, which a conversion sets when its output directory cannot be made,
                // returns false here. A Failed file returns true and counts towards the exit
                // status alone.
                return report.outcome != FileReport::Outcome::EndsRun;
            },
            [this] { m_progress.Refresh(); });
        m_progress.Clear();
        // Failure outranks skipped data: if one file fails and another merely passes over damaged
        // records, the status is 1, not kStatusSkippedData.
        if (!all_converted) return 1;
        return skipped_data ? kStatusSkippedData : 0;
    }

  private:
    /// The reader writes each file's header settings into its parameter set, so every worker needs a
    /// set of its own. Copies are initialised here, before any decoding starts.
    void PrepareWorkerParameters() {
        // Worker 0 uses the loaded set itself and the others use copies, so 3 workers need 2
        // copies. The copies sit behind unique_ptr, which keeps the raw pointers valid when
        // m_copies reallocates.
        m_worker_params.push_back(m_dev_param.get());
        for (std::size_t w = 1; w < m_workers; ++w) {
            m_copies.push_back(std::make_unique<VelkaDeviceParameter>(*m_dev_param));
            tovan::lidar::processing::InitDeviceParams(m_copies.back().get());
            m_worker_params.push_back(m_copies.back().get());
        }
    }

    /// A conversion that throws (out of memory, say) is reported as that file's failure.
    FileReport ConvertSafely(std::size_t file, std::size_t worker) {
        try {
            return ConvertSourceFile(m_settings, file, *m_worker_params[worker], m_order, m_progress);
        } catch (const std::exception& e) {
            // The report starts afresh, so lines the conversion had gathered before it threw are
            // not printed.
            FileReport report;
            report.Err("Error converting source file: " + m_settings.inputs[file] + ", because of " +
                       e.what());
            report.outcome = FileReport::Outcome::Failed;
            return report;
        }
    }

    void Print(const FileReport& report) {
        for (const auto& line : report.lines) {
            // The progress line is drawn on the error stream and may be redrawn between reports,
            // so it is wiped before each line; otherwise the text could run into it.
            m_progress.Clear();
            if (line.to_error) {
                m_err << line.text << '\n';
            } else {
                m_out << line.text << std::endl;
            }
        }
    }

    const std::size_t m_workers;
    std::shared_ptr<VelkaDeviceParameter> m_dev_param;
    std::vector<std::unique_ptr<VelkaDeviceParameter>> m_copies;
    // Indexed by worker number and owns nothing: the sets belong to m_dev_param and m_copies.
    std::vector<VelkaDeviceParameter*> m_worker_params;
    std::ostream& m_out;
    std::ostream& m_err;
    Progress m_progress;
    // Shared by all conversions, so that a file can wait for the earlier ones before it makes its
    // first output.
    OutputOrder m_order;
    ConversionSettings m_settings;
};

// For the info subcommand the arguments are shifted by one, so RunInfo finds "info" where a
// program name would stand.
int RunChecked(int argc, const char* const argv[], std::ostream& out, std::ostream& err, bool show_progress) {
    // A subcommand comes first; a source named "info" is still given with -s.
    if (argc > 1 && std::string(argv[1]) == "info") return RunInfo(argc - 1, argv + 1, out, err);
    const std::string program = argc > 0 ? argv[0] : "cloudconv";
    const auto parsed = ParseCommandLine(argc, argv);
    if (!parsed.ok) {
        err << "error parsing options: " << parsed.error << '\n';
        PrintHelp(out, program);
        return 1;
    }
    const Options& options = parsed.options;
    // Help and version are answered before validation, so they work even when the other options
    // would be refused.
    if (options.help) {
        PrintHelp(out, program);
        return 0;
    }
    if (options.version) {
        out << "cloudconv " << RANGIX_VERSION_STRING << '\n';
        return 0;
    }
    if (const std::string problem = ValidateOptions(options); !problem.empty()) {
        err << problem << '\n';
        PrintHelp(out, program);
        return 1;
    }
    out << SourceLabel(options.pcd_file) << ": " << options.pcd_file << '\n'
        << "param file: " << options.param_file << std::endl;

    auto dev_param = LoadAllParameters(options, err);
    if (!dev_param) return 1;
    std::string search_error;
    const auto found = CollectSourceFiles(options.pcd_file, options.output_dir, search_error);
    // A failed search and a search that finds nothing are told apart by search_error, not by the
    // empty list.
    if (!search_error.empty()) {
        err << search_error << '\n';
        return 1;
    }
    // Past this point there is at least one file, so the file count cannot bring the number of
    // workers down to zero.
    if (found.empty()) {
        err << "Error: no point cloud data found!" << std::endl;
        return 1;
    }
    auto plan = PlanOutputs(found, options.output_format, options.output_dir);
    if (!plan.error.empty()) {
        err << plan.error << '\n';
        return 1;
    }
    std::error_code ec;
    // create_directories also returns false, without an error, when the directory already exists,
    // so ec has to be tested as well. It then holds the result of that call, not of is_directory.
    if (!fs::is_directory(options.output_dir, ec) && !fs::create_directories(options.output_dir, ec) && ec) {
        err << "Unable to create output directory: " << options.output_dir << " because of " << ec.message()
            << '\n';
        return 1;
    }
    // The order of found must be kept: a conversion looks up its source and its planned output by
    // the same index.
    std::vector<std::string> files;
    for (const auto& source : found) files.push_back(source.path);
    Conversion conversion(options, std::move(dev_param), std::move(files), std::move(plan.outputs), out, err,
                          show_progress);
    return conversion.ConvertAll();
}

}  // namespace

// The status from RunChecked, including that of the info subcommand, is passed on unchanged; a
// standard exception from any step becomes status 1.
int Run(int argc, const char* const argv[], std::ostream& out, std::ostream& err, bool show_progress) {
    try {
        return RunChecked(argc, argv, out, err, show_progress);
    } catch (const std::exception& e) {
        // Every step reports its own failures; this only keeps an unforeseen one from aborting.
        err << "cloudconv: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace cloudconv
