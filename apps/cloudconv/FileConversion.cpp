#include "FileConversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <rangix/io/BinFile.h>
#include <rangix/io/LasFile.h>
#include <rangix/io/PCDFile.h>
#include <rangix/io/SourceFile.h>

#include "RewriteFile.h"
#include "StreamOutputs.h"
#include "TextFile.h"
#include "Velka1Header.h"

namespace cloudconv {
namespace {

namespace fs = std::filesystem;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;
using Outcome = FileReport::Outcome;

/// A regular file that this process may read. Opening does not wait for a writer, so a pipe given as
/// the source is reported instead of blocking the run.
bool CanOpen(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular;
}

bool SameFile(const fs::path& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

class FileConversion {
  public:
    FileConversion(const ConversionSettings& settings, std::size_t index,
                   tovan::lidar::VelkaDeviceParameter& dev_param, OutputOrder& order, Progress& progress)
        : m_settings(settings),
          m_file(settings.inputs[index]),
          m_dev_param(dev_param),
          m_order(order),
          m_turn(order, index),
          m_index(index),
          m_progress(progress),
          m_subdir(fs::path(settings.output_dir) / fs::path(m_file).stem()),
          m_mcap((fs::path(settings.output_dir) / fs::path(m_file).stem()).string() + ".mcap",
                 McapOptions(settings)) {}

    FileReport Run() {
        if (m_order.EndedBefore(m_index)) return Cancelled();
        if (!CanOpen(m_file)) {
            m_report.Err("Error opening the source file: " + m_file);
            return Ended(Outcome::Failed);
        }
        if (m_settings.velka1) return ConvertVelka1();
        ConvertSource(m_file, m_file);
        return m_report;
    }

  private:
    bool KeepsRewrite() const { return m_settings.output_format == "vk"; }
    /// MCAP gathers a recording's frames in one file beside the other recordings' files, not in a
    /// sub-directory of frame files.
    bool WritesMcap() const { return m_settings.output_format == "mcap"; }

    static tovan::lidar::McapWriterOptions McapOptions(const ConversionSettings& settings) {
        tovan::lidar::McapWriterOptions options;
        options.topic = settings.topic;
        options.frame_id = settings.frame_id;
        return options;
    }

    FileReport Ended(Outcome outcome) {
        m_report.outcome = outcome;
        return m_report;
    }
    FileReport Cancelled() {
        FileReport report;
        report.outcome = Outcome::Cancelled;
        return report;
    }

    bool IsInput(const fs::path& path) const {
        return std::any_of(m_settings.inputs.begin(), m_settings.inputs.end(),
                           [&](const auto& f) { return SameFile(path, f); });
    }

    FileReport ConvertVelka1() {
        // Reports name the rewritten file where it is kept, also when it only passes through.
        const std::string kept = (fs::path(m_settings.output_dir) / fs::path(m_file).filename()).string();
        if (KeepsRewrite() && IsInput(kept)) {
            m_report.Err("Error converting source file: " + m_file +
                         ", because of the rewritten file would replace an input file; choose another "
                         "output directory");
            return Ended(Outcome::Failed);
        }
        RewriteFile rewrite(m_settings.output_dir, fs::path(m_file).filename().string());
        if (!rewrite.ok()) {
            m_report.Err("Error opening the new source file: " + kept + ", because of " + rewrite.error());
            return Ended(Outcome::Failed);
        }
        const auto outcome = RewriteVelka1Recording(m_file, rewrite.path(), m_settings.new_header);
        if (outcome.kind == RewriteOutcome::CannotCreate) {
            m_report.Err("Error opening the new source file: " + kept + ", because of " + outcome.reason);
            return Ended(Outcome::Failed);
        }
        if (outcome.kind == RewriteOutcome::Failed) {
            m_report.Err("Error converting source file: " + m_file + ", because of " + outcome.reason);
            return Ended(Outcome::Failed);
        }
        if (KeepsRewrite()) {
            if (const auto ec = rewrite.KeepAs(kept)) {
                m_report.Err("Error converting source file: " + m_file +
                             ", because of the rewritten file cannot be moved to " + kept + ": " +
                             ec.message());
                return Ended(Outcome::Failed);
            }
            ConvertSource(kept, kept);
            return m_report;
        }
        ConvertSource(rewrite.path(), kept);
        if (m_report.outcome == Outcome::Cancelled) return Cancelled();
        if (rewrite.Remove()) {
            m_report.Err("Error removing converted vk file: " + rewrite.path());
            if (m_report.outcome == Outcome::Converted) m_report.outcome = Outcome::Failed;
        }
        return m_report;
    }

    /// Streams the frames of `to_read` into the output files; `shown` is its name in the reports.
    void ConvertSource(const std::string& to_read, const std::string& shown) {
        tovan::lidar::VelkaFileHeader header;
        tovan::lidar::SourceReadStatus& status = m_status;
        std::size_t frames = 0;
        try {
            frames = tovan::lidar::StreamPointCloudsFromSource<PointXYZI>(
                to_read, m_dev_param, header,
                [this](PointCloud<PointXYZI>& frame, bool) { return TakeFrame(frame); }, status);
        } catch (const std::exception& e) {
            m_report.Err("Error reading source file: " + shown + ", because of " + e.what());
            m_report.outcome = Outcome::Failed;
            return;
        }
        if (m_cancelled) {
            m_report = Cancelled();
            return;
        }
        std::error_code size_ec;
        m_progress.FileRead(fs::file_size(to_read, size_ec));
        m_report.Out("Source file(" + shown + ") contains " + std::to_string(frames) + " point clouds");
        for (auto& line : tovan::lidar::DescribeSourceDamage(shown, status)) m_report.Err(std::move(line));
        m_report.skipped_data = status.Damaged();
        // The reader passes at least the open frame, so the sub-directory has been dealt with by now.
        if (!m_subdir_error.empty()) {
            m_report.Err("Unable to create output sub-directory: " + m_subdir.string() + " because of " +
                         m_subdir_error);
            m_report.outcome = Outcome::EndsRun;
            return;
        }
        if (WritesMcap() && !m_mcap_failed) CloseMcap();
        for (auto& message : m_frame_errors) m_report.Err(std::move(message));
        if (!m_all_written) m_report.outcome = Outcome::Failed;
    }

    void CloseMcap() {
        try {
            m_mcap.Close();
        } catch (const std::exception& e) {
            m_frame_errors.push_back("Error saving point cloud in 'mcap' format: " + m_file +
                                     ", because of " + e.what());
            m_all_written = false;
        }
    }

    /// Capture time of the frame being passed: that of its first record. A frame without records (the
    /// empty rest after the last cut) takes the time of the last record before it.
    uint64_t FrameCaptureTime() {
        if (m_status.frame_packets > 0) {
            m_last_capture_ns = m_status.frame_last_capture_ns;
            return m_status.frame_first_capture_ns;
        }
        return m_last_capture_ns;
    }

    /// The reader's per-frame function: writes the frame and leaves its memory for the next one.
    bool TakeFrame(const PointCloud<PointXYZI>& frame) {
        const std::size_t index = m_frames_seen++;
        const uint64_t capture_ns = FrameCaptureTime();
        if (KeepsRewrite()) return true;
        if (!m_subdir_tried && !PrepareSubdirectory()) return false;
        // Without a sub-directory the rest of the file is still read: the report gives its frame count.
        if (m_subdir_error.empty()) WriteFrame(index, frame, capture_ns);
        return true;
    }

    /// This file's step that can end the run; false when an earlier file ended it.
    bool PrepareSubdirectory() {
        m_subdir_tried = true;
        if (!m_turn.WaitForEarlierFiles()) {
            m_cancelled = true;
            return false;
        }
        if (WritesMcap()) {
            m_turn.Pass();
            return true;
        }
        std::error_code ec;
        if (!fs::is_directory(m_subdir, ec) && !fs::create_directory(m_subdir, ec) && ec) {
            m_subdir_error = ec.message();
            m_turn.Fail();
        } else {
            m_turn.Pass();
        }
        return true;
    }

    void WriteFrame(std::size_t index, const PointCloud<PointXYZI>& frame, uint64_t capture_ns) {
        const std::string& format = m_settings.output_format;
        const bool pcd = format == "pcd";
        if (!pcd && format != "bin" && format != "txt" && format != "las" && format != "mcap") return;
        if (WritesMcap() && m_mcap_failed) return;  // its first error is reported; the file is lost
        const std::string name = (m_subdir / fmt::format("{:04}.{}", index, format)).string();
        try {
            if (WritesMcap()) {
                m_mcap.Write(frame, capture_ns);
            } else if (format == "las") {
                WriteLas(name, frame, capture_ns);
            } else if (pcd) {
                tovan::lidar::WritePointCloudToPCD(name, frame, 0);
            } else if (format == "bin") {
                tovan::lidar::WritePointCloudToBin(name, frame, 0);
            } else {
                save_point_cloud_txt(name, frame);
            }
            m_progress.FrameWritten();
        } catch (const std::exception& e) {
            m_frame_errors.push_back("Error saving point cloud in '" + format + "' format: " + m_file +
                                     ", because of " + e.what());
            // A PCD file cannot hold an empty frame; nothing of the recording is lost by skipping it.
            if (!(pcd && frame.empty())) m_all_written = false;
            if (WritesMcap()) m_mcap_failed = true;
        }
    }

    void WriteLas(const std::string& name, const PointCloud<PointXYZI>& frame, uint64_t capture_ns) {
        tovan::lidar::LasFrameInfo info;
        info.capture_time_ns = capture_ns;
        // The frames of one recording are one project: they share its ID.
        if (!m_las_guid) m_las_guid = NewProjectGuid();
        info.project_guid = *m_las_guid;
        tovan::lidar::WritePointCloudToLas(name, frame, info);
    }

    const ConversionSettings& m_settings;
    const std::string& m_file;
    tovan::lidar::VelkaDeviceParameter& m_dev_param;
    OutputOrder& m_order;
    OutputTurn m_turn;
    const std::size_t m_index;
    Progress& m_progress;
    const fs::path m_subdir;

    FileReport m_report;
    std::size_t m_frames_seen = 0;
    bool m_subdir_tried = false;
    std::string m_subdir_error;
    bool m_cancelled = false;
    std::vector<std::string> m_frame_errors;
    bool m_all_written = true;
    tovan::lidar::SourceReadStatus m_status;  ///< also tells the frame being passed its capture times
    uint64_t m_last_capture_ns = 0;
    McapOutput m_mcap;
    bool m_mcap_failed = false;
    std::optional<std::array<uint8_t, 16>> m_las_guid;
};

}  // namespace

FileReport ConvertSourceFile(const ConversionSettings& settings, std::size_t index,
                             tovan::lidar::VelkaDeviceParameter& dev_param, OutputOrder& order,
                             Progress& progress) {
    return FileConversion(settings, index, dev_param, order, progress).Run();
}

}  // namespace cloudconv
