#include "Converter.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <quarn/common/FileSystem.h>
#include <rangix/Exceptions.h>
#include <rangix/config/ParameterFiles.h>
#include <rangix/io/BinFile.h>
#include <rangix/io/PCDFile.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "Options.h"
#include "Progress.h"
#include "TextFile.h"
#include "Velka1Header.h"

namespace cloudconv {
namespace {

namespace fs = std::filesystem;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;
using tovan::lidar::VelkaDeviceParameter;
using tovan::lidar::VelkaFileHeader;

/// Ends the run early with this exit status.
struct Stop {
    int status;
};

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Why the reader turned a file down; it logs the details itself.
std::string RejectionReason(const std::string& path) {
    for (const char* name : {tovan::lidar::LIDAR_CHECK_FILE, tovan::lidar::LIDAR_LIMIT_FILE}) {
        if (EndsWith(path, name)) return "the file lacks a section or cannot be read";
    }
    if (EndsWith(path, tovan::lidar::LIDAR_PARAMETER_FILE))
        return "the file lacks a section or cannot be read";
    return std::string("its name does not end in ") + tovan::lidar::LIDAR_PARAMETER_FILE;
}

/// Loads one parameter file; a file the reader rejects ends the run instead of converting with an
/// incomplete calibration.
void LoadParameters(std::shared_ptr<VelkaDeviceParameter>& dev_param, const std::string& path,
                    std::ostream& err) {
    std::string reason;
    try {
        if (tovan::lidar::config::Deserialize(dev_param, path)) return;
        reason = RejectionReason(path);
    } catch (const std::exception& e) {
        reason = std::string("malformed XML: ") + e.what();
    }
    err << "Unable to load parameter file: " << path << " because of " << reason << '\n';
    throw Stop{1};
}

std::shared_ptr<VelkaDeviceParameter> LoadAllParameters(const Options& options, std::ostream& err) {
    std::shared_ptr<VelkaDeviceParameter> dev_param;
    const fs::path config_dir = quarn::filesystem::GetConfigDir();
    const std::string check_file = (config_dir / tovan::lidar::LIDAR_CHECK_FILE).string();
    if (!fs::exists(check_file)) {
        err << "LiDAR calibration data file (" << check_file << ") doesn't exist\n";
        throw Stop{1};
    }
    LoadParameters(dev_param, check_file, err);
    if (options.param_file.empty()) {
        const std::string limit_file = (config_dir / tovan::lidar::LIDAR_LIMIT_FILE).string();
        if (!fs::exists(limit_file)) {
            err << "LiDAR limit parameter file (" << limit_file << ") doesn't exist\n";
            throw Stop{1};
        }
        LoadParameters(dev_param, limit_file, err);
    } else {
        LoadParameters(dev_param, options.param_file, err);
    }
    tovan::lidar::processing::InitDeviceParams(dev_param.get());
    return dev_param;
}

std::vector<std::string> CollectSourceFiles(const std::string& pcd_file) {
    std::vector<std::string> files;
    std::error_code ec;
    if (fs::is_directory(pcd_file, ec)) {
        for (const auto& entry : fs::directory_iterator(pcd_file, ec)) {
            std::error_code type_ec;
            if (entry.is_regular_file(type_ec) && entry.path().extension() == ".vk") {
                files.push_back(entry.path().string());
            }
        }
        std::sort(files.begin(), files.end());
    } else if (fs::path(pcd_file).extension() == ".vk") {
        files.push_back(pcd_file);
    }
    return files;
}

bool SameFile(const fs::path& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

class Conversion {
  public:
    Conversion(const Options& options, std::shared_ptr<VelkaDeviceParameter> dev_param,
               std::vector<std::string> files, std::ostream& out, std::ostream& err, bool show_progress)
        : m_options(options),
          m_dev_param(std::move(dev_param)),
          m_files(std::move(files)),
          m_out(out),
          m_err(err),
          m_progress(err, show_progress, m_files.size()),
          m_new_header(tovan::lidar::GenerateFileHeader(m_dev_param->lidar_param)) {}

    /// Converts every file; false when any of them could not be converted completely.
    bool ConvertAll() {
        for (const auto& file : m_files) {
            if (!ConvertFile(file)) m_all_converted = false;
            m_progress.FileDone();
        }
        m_progress.Clear();
        return m_all_converted;
    }

  private:
    bool IsVelka1() const { return !m_options.param_file.empty(); }
    bool KeepsRewrite() const { return m_options.output_format == "vk"; }

    std::ostream& Err() {
        m_progress.Clear();
        return m_err;
    }

    bool IsInput(const fs::path& path) const {
        return std::any_of(m_files.begin(), m_files.end(), [&](const auto& f) { return SameFile(path, f); });
    }

    /// Where the rewritten Velka 1 file goes. A kept rewrite takes the source's name in the output
    /// directory; a passing one takes a fresh name, so that it can clobber nothing when it is removed.
    std::string RewriteTarget(const std::string& file) const {
        const fs::path name = fs::path(file).filename();
        if (KeepsRewrite()) return (fs::path(m_options.output_dir) / name).string();
        for (int n = 0;; ++n) {
            const fs::path candidate = fs::path(m_options.output_dir) /
                                       fmt::format("{}.rewriting{}.vk", fs::path(file).stem().string(), n);
            std::error_code ec;
            if (!fs::exists(candidate, ec)) return candidate.string();
        }
    }

    bool ConvertFile(const std::string& file) {
        {
            std::ifstream probe(file, std::ios::binary | std::ios::ate);
            if (!probe.is_open()) {
                Err() << "Error opening the source file: " << file << '\n';
                return false;
            }
        }
        std::string to_read = file;
        if (IsVelka1()) {
            to_read = RewriteTarget(file);
            if (IsInput(to_read)) {
                Err() << "Error converting source file: " << file
                      << ", because of the rewritten file would replace an input file; choose another output "
                         "directory\n";
                return false;
            }
            const auto outcome = RewriteVelka1Recording(file, to_read, m_new_header);
            if (outcome.kind == RewriteOutcome::CannotCreate) {
                Err() << "Error opening the new source file: " << to_read << '\n';
                return false;
            }
            if (outcome.kind == RewriteOutcome::Failed) {
                Err() << "Error converting source file: " << file << ", because of " << outcome.reason
                      << '\n';
                return false;
            }
        }
        // Reports name the rewritten file where it is kept, also when it is read from a passing name.
        const std::string shown =
            IsVelka1() ? (fs::path(m_options.output_dir) / fs::path(file).filename()).string() : file;
        const bool converted = ConvertSource(file, to_read, shown);
        if (IsVelka1() && !KeepsRewrite()) {
            std::error_code ec;
            if (!fs::remove(to_read, ec)) {
                Err() << "Error removing converted vk file: " << to_read << '\n';
                return false;
            }
        }
        return converted;
    }

    bool ConvertSource(const std::string& file, const std::string& to_read, const std::string& shown) {
        VelkaFileHeader header;
        std::vector<PointCloud<PointXYZI>> pointclouds;
        try {
            tovan::lidar::ReadPointCloudsFromSource<PointXYZI>(to_read, *m_dev_param, header, pointclouds,
                                                               {});
        } catch (const std::exception& e) {
            Err() << "Error reading source file: " << shown << ", because of " << e.what() << '\n';
            return false;
        }
        std::error_code size_ec;
        m_progress.FileRead(fs::file_size(to_read, size_ec));
        m_progress.Clear();
        m_out << "Source file(" << shown << ") contains " << pointclouds.size() << " point clouds"
              << std::endl;
        if (KeepsRewrite()) return true;

        const fs::path subdir = fs::path(m_options.output_dir) / fs::path(file).stem();
        std::error_code ec;
        if (!fs::exists(subdir, ec) && !fs::create_directory(subdir, ec)) {
            Err() << "Unable to create output sub-directory: " << subdir.string() << " because of "
                  << ec.message() << '\n';
            throw Stop{1};
        }
        return WriteFrames(file, subdir, pointclouds);
    }

    bool WriteFrames(const std::string& file, const fs::path& subdir,
                     const std::vector<PointCloud<PointXYZI>>& pointclouds) {
        const std::string& format = m_options.output_format;
        bool all_written = true;
        for (std::size_t i = 0; i < pointclouds.size(); ++i) {
            const auto& cloud = pointclouds[i];
            try {
                if (format == "bin") {
                    tovan::lidar::WritePointCloudToBin((subdir / fmt::format("{:04}.{}", i, format)).string(),
                                                       cloud, 0);
                } else if (format == "txt") {
                    save_point_cloud_txt((subdir / fmt::format("{:04}.{}", i, format)).string(), cloud);
                } else if (format == "pcd") {
                    tovan::lidar::WritePointCloudToPCD((subdir / fmt::format("{:04}.pcd", i)).string(), cloud,
                                                       0);
                } else {
                    continue;
                }
                m_progress.FrameWritten();
            } catch (const std::exception& e) {
                Err() << "Error saving point cloud in '" << format << "' format: " << file << ", because of "
                      << e.what() << '\n';
                // A PCD file cannot hold an empty frame; nothing of the recording is lost by skipping it.
                if (!(format == "pcd" && cloud.empty())) all_written = false;
            }
        }
        return all_written;
    }

    const Options& m_options;
    std::shared_ptr<VelkaDeviceParameter> m_dev_param;
    std::vector<std::string> m_files;
    std::ostream& m_out;
    std::ostream& m_err;
    Progress m_progress;
    VelkaFileHeader m_new_header;
    bool m_all_converted = true;
};

int RunChecked(int argc, const char* const argv[], std::ostream& out, std::ostream& err, bool show_progress) {
    const std::string program = argc > 0 ? argv[0] : "cloudconv";
    const auto parsed = ParseCommandLine(argc, argv);
    if (!parsed.ok) {
        err << "error parsing options: " << parsed.error << '\n';
        PrintHelp(out, program);
        return 1;
    }
    const Options& options = parsed.options;
    if (options.help) {
        PrintHelp(out, program);
        return 0;
    }
    if (const std::string problem = ValidateOptions(options); !problem.empty()) {
        err << problem << '\n';
        PrintHelp(out, program);
        return 1;
    }
    out << "pcd file: " << options.pcd_file << '\n' << "param file: " << options.param_file << std::endl;

    auto dev_param = LoadAllParameters(options, err);
    auto files = CollectSourceFiles(options.pcd_file);
    if (files.empty()) {
        out << "Error: no point cloud data found!" << std::endl;
        return 1;
    }
    std::error_code ec;
    if (!fs::exists(options.output_dir, ec) && !fs::create_directory(options.output_dir, ec)) {
        err << "Unable to create output directory: " << options.output_dir << " because of " << ec.message()
            << '\n';
        return 1;
    }
    Conversion conversion(options, std::move(dev_param), std::move(files), out, err, show_progress);
    return conversion.ConvertAll() ? 0 : 1;
}

}  // namespace

int Run(int argc, const char* const argv[], std::ostream& out, std::ostream& err, bool show_progress) {
    try {
        return RunChecked(argc, argv, out, err, show_progress);
    } catch (const Stop& stop) {
        return stop.status;
    }
}

}  // namespace cloudconv
