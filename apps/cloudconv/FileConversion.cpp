#include "FileConversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <rangix/Exceptions.h>
#include <rangix/config/ParameterFiles.h>
#include <rangix/io/BinFile.h>
#include <rangix/io/CaptureFile.h>
#include <rangix/io/CaptureWriter.h>
#include <rangix/io/LasFile.h>
#include <rangix/io/PCDFile.h>
#include <rangix/io/SourceFile.h>

#include "FramePipeline.h"
#include "RewriteFile.h"
#include "StreamOutputs.h"
#include "TextFile.h"
#include "Velka1Header.h"
#include "Writeback.h"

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

/// Makes `dir` and its missing parents; the system's reason when it cannot. The parents mirror the
/// source's folders; the folder itself is made alone, so that a file in its way is reported as existing.
std::string CreateFolder(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return ec.message();
    }
    if (!fs::create_directory(dir, ec) && ec) return ec.message();
    return {};
}

constexpr const char* kNoPackets = "it holds no measurement packet";

std::string Velka1Hint(const std::string& shown) {
    return "Hint: " + shown +
           " looks like a Velka 1 recording (its records follow a 28-byte header): convert it with -p and "
           "the LidarParameter.xml it was recorded with";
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
          m_subdir(settings.outputs[index].base),
          m_mcap(m_subdir.string(), McapOptions(settings)) {}

    FileReport Run() {
        if (m_order.EndedBefore(m_index)) return Cancelled();
        if (!CanOpen(m_file)) {
            m_report.Err("Error opening the source file: " + m_file);
            return Ended(Outcome::Failed);
        }
        if (tovan::lidar::IsCaptureFile(m_file)) return ConvertCapture();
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

    /// A capture has no header to rewrite: its frames are read as they stand, with the parameters loaded.
    FileReport ConvertCapture() {
        if (KeepsRewrite()) {
            m_report.Err("Error converting source file: " + m_file +
                         ", because of a capture holds no source-file header to rewrite; convert it with -f "
                         "bin, pcd, txt or pcap");
            return Ended(Outcome::Failed);
        }
        ConvertSource(m_file, m_file);
        return m_report;
    }

    FileReport ConvertVelka1() {
        // Reports name the rewritten file where it is kept, also when it only passes through.
        const std::string kept = m_settings.outputs[m_index].rewrite.string();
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
            std::error_code ec;
            fs::create_directories(fs::path(kept).parent_path(), ec);
            if (!ec) ec = rewrite.KeepAs(kept);
            if (ec) {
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

    /// Reads `to_read` with `from_capture(status)` when it is a capture, else with `from_source(status)`,
    /// and keeps for the report what the reader passed over (`shown` names the file there).
    template <class FromCapture, class FromSource>
    std::size_t ReadEither(const std::string& to_read, const std::string& shown, FromCapture&& from_capture,
                           FromSource&& from_source) {
        if (tovan::lidar::IsCaptureFile(to_read)) {
            tovan::lidar::CaptureReadStatus status;
            const std::size_t read = from_capture(status);
            m_reader_notes = tovan::lidar::DescribeCaptureSkips(shown, status);
            m_report.skipped_data = status.Damaged();
            m_port_note = tovan::lidar::DescribeCapturePort(shown, status);
            m_packets = status.measurements;
            if (status.measurements == 0) m_nothing_read = tovan::lidar::ExplainNoMeasurements(status);
            return read;
        }
        tovan::lidar::SourceReadStatus status;
        const std::size_t read = from_source(status);
        m_reader_notes = tovan::lidar::DescribeSourceDamage(shown, status);
        m_report.skipped_data = status.Damaged();
        return read;
    }

    /// The per-frame function of a reading whose `status` tells each frame's capture times and packets;
    /// the frames go to `pipeline`.
    template <class Status>
    std::function<bool(PointCloud<PointXYZI>&, bool)> FrameTaker(Status& status, FramePipeline& pipeline) {
        return [this, &status, &pipeline](PointCloud<PointXYZI>& frame, bool) {
            m_packets += status.frame_packets;
            return TakeFrame(frame, FrameCaptureTime(status), status.frame_packet_times, pipeline);
        };
    }

    /// Reads the frames of `to_read` (a source file or a capture) into TakeFrame and returns once every
    /// frame is written.
    std::size_t ReadFrames(const std::string& to_read, const std::string& shown) {
        FramePipeline pipeline([this](const PendingFrame& frame) { WriteFrame(frame); },
                               m_settings.writer_thread);
        const std::size_t frames = ReadEither(
            to_read, shown,
            [&](tovan::lidar::CaptureReadStatus& status) {
                return tovan::lidar::StreamPointCloudsFromCapture<PointXYZI>(
                    to_read, m_dev_param, FrameTaker(status, pipeline), status, m_settings.capture);
            },
            [&](tovan::lidar::SourceReadStatus& status) {
                tovan::lidar::VelkaFileHeader header;
                return tovan::lidar::StreamPointCloudsFromSource<PointXYZI>(
                    to_read, m_dev_param, header, FrameTaker(status, pipeline), status);
            });
        pipeline.Finish();
        return frames;
    }

    /// Streams the frames of `to_read` into the output files; `shown` is its name in the reports.
    void ConvertSource(const std::string& to_read, const std::string& shown) {
        if (m_settings.output_format == "pcap") {
            WriteCapture(to_read, shown);
            return;
        }
        std::size_t frames = 0;
        try {
            frames = ReadFrames(to_read, shown);
        } catch (const std::exception& e) {
            m_report.Err("Error reading source file: " + shown + ", because of " + e.what());
            HintAtVelka1(shown);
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
        if (!m_port_note.empty()) m_report.Out(m_port_note);
        for (auto& note : m_frame_notes) m_report.Err(std::move(note));
        for (auto& line : m_reader_notes) m_report.Err(std::move(line));
        if (ReportNothingConverted(shown)) return;
        // The reader passes at least the open frame, so the sub-directory has been dealt with by now.
        if (!m_subdir_error.empty()) {
            m_report.Err("Unable to create output sub-directory: " +
                         (WritesMcap() ? m_subdir.parent_path() : m_subdir).string() + " because of " +
                         m_subdir_error);
            m_report.outcome = Outcome::EndsRun;
            return;
        }
        if (WritesMcap() && !m_mcap_failed) CloseMcap();
        for (auto& message : m_frame_errors) m_report.Err(std::move(message));
        if (!m_all_written) m_report.outcome = Outcome::Failed;
    }

    /// A recording that yields no point converted into nothing: an error, with the likely cause. True when
    /// it was reported.
    bool ReportNothingConverted(const std::string& shown) {
        if (m_points > 0) return false;
        std::string why = m_nothing_read;
        if (why.empty() && m_packets == 0) why = kNoPackets;
        if (why.empty()) {
            why = "its " + std::to_string(m_packets) +
                  " measurement packets yield no point with the calibration loaded (" +
                  std::string(tovan::lidar::LIDAR_CHECK_FILE) + ")";
        }
        m_report.Err("Error: nothing converted from " + shown + ": " + why);
        HintAtVelka1(shown);
        m_report.outcome = Outcome::Failed;
        return true;
    }

    /// A recording read without -p that is laid out as a Velka 1 recording was most likely meant with it.
    void HintAtVelka1(const std::string& shown) {
        if (!m_settings.velka1 && !tovan::lidar::IsCaptureFile(m_file) && LooksLikeVelka1Recording(m_file))
            m_report.Err(Velka1Hint(shown));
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

    /// Capture time of the frame being passed, as the reader's `status` tells it: that of its first record.
    /// A frame without records (the empty rest after the last cut) takes the time of the last record before
    /// it.
    template <class Status>
    uint64_t FrameCaptureTime(const Status& status) {
        if (status.frame_packets > 0) {
            m_last_capture_ns = status.frame_last_capture_ns;
            return status.frame_first_capture_ns;
        }
        return m_last_capture_ns;
    }

    /// Copies the measurement packets of `to_read` with their capture times into one capture file named
    /// after the source in the output directory.
    void WriteCapture(const std::string& to_read, const std::string& shown) {
        const fs::path& output = m_subdir;
        if (IsInput(output)) {
            m_report.Err("Error saving packets in 'pcap' format: " + shown + ", because of " +
                         output.string() + " is an input file; choose another output directory");
            m_report.outcome = Outcome::Failed;
            return;
        }
        // The capture is this file's first output, as the sub-directory is for the other formats.
        if (!m_turn.WaitForEarlierFiles()) {
            m_report = Cancelled();
            return;
        }
        if (!MakeDirectory(output.parent_path())) {
            m_report.Err("Unable to create output sub-directory: " + output.parent_path().string() +
                         " because of " + m_subdir_error);
            m_report.outcome = Outcome::EndsRun;
            return;
        }
        uint64_t packets = 0;
        try {
            tovan::lidar::CaptureWriter writer(output.string(), m_settings.pcap_port);
            const auto copy = [&](const tovan::lidar::VelkaFPGAData& packet, uint64_t capture_ns) {
                writer.Write(packet, capture_ns);
                ++m_packets;
                return true;
            };
            ReadEither(
                to_read, shown,
                [&](tovan::lidar::CaptureReadStatus& status) {
                    tovan::lidar::ForEachCapturePacket(to_read, copy, status, m_settings.capture);
                    return std::size_t{0};
                },
                [&](tovan::lidar::SourceReadStatus& status) {
                    tovan::lidar::VelkaFileHeader header;
                    tovan::lidar::ForEachSourcePacket(to_read, header, copy, status);
                    return std::size_t{0};
                });
            writer.Close();
            packets = writer.Packets();
        } catch (const std::exception& e) {
            // A capture cut off where the error struck would pass for the whole recording.
            std::error_code remove_ec;
            fs::remove(output, remove_ec);
            m_report.Err("Error saving packets in 'pcap' format: " + shown + ", because of " + e.what());
            HintAtVelka1(shown);
            m_report.outcome = Outcome::Failed;
            return;
        }
        std::error_code size_ec;
        m_progress.FileRead(fs::file_size(to_read, size_ec));
        if (packets == 0) {
            // A capture without packets would only stand for nothing.
            fs::remove(output, size_ec);
            for (auto& line : m_reader_notes) m_report.Err(std::move(line));
            m_report.Err("Error: nothing converted from " + shown + ": " +
                         (m_nothing_read.empty() ? kNoPackets : m_nothing_read));
            m_report.outcome = Outcome::Failed;
            return;
        }
        m_report.Out("Source file(" + shown + ") contains " + std::to_string(packets) +
                     " measurement packets, written to " + output.string());
        if (!m_port_note.empty()) m_report.Out(m_port_note);
        for (auto& line : m_reader_notes) m_report.Err(std::move(line));
    }

    /// The reader's per-frame function: hands the frame to be written and leaves the storage of a written
    /// one for the next.
    bool TakeFrame(PointCloud<PointXYZI>& frame, uint64_t capture_ns,
                   std::vector<tovan::lidar::PacketTime>& packet_times, FramePipeline& pipeline) {
        const std::size_t index = m_frames_seen++;
        m_points += frame.size();
        if (KeepsRewrite()) return true;
        if (!m_subdir_tried && !PrepareSubdirectory()) return false;
        // Without a sub-directory the rest of the file is still read: the report gives its frame count.
        if (m_subdir_error.empty() && WritesFrameFiles())
            pipeline.Hand(index, capture_ns, frame, packet_times);
        return true;
    }

    /// The formats written frame by frame; any other name only has its sub-directories made.
    bool WritesFrameFiles() const {
        const std::string& format = m_settings.output_format;
        return format == "pcd" || format == "bin" || format == "txt" || format == "las" || format == "mcap";
    }

    /// This file's step that can end the run; false when an earlier file ended it.
    bool PrepareSubdirectory() {
        m_subdir_tried = true;
        if (!m_turn.WaitForEarlierFiles()) {
            m_cancelled = true;
            return false;
        }
        // An MCAP file lies beside the other recordings' files, in the folder that mirrors its source's.
        MakeDirectory(WritesMcap() ? m_subdir.parent_path() : m_subdir);
        return true;
    }

    /// Makes `dir` and its missing parents and decides this file's turn by the outcome; false (with the
    /// reason in m_subdir_error) when it cannot be made.
    bool MakeDirectory(const fs::path& dir) {
        m_subdir_error = CreateFolder(dir);
        if (!m_subdir_error.empty()) {
            m_turn.Fail();
            return false;
        }
        m_turn.Pass();
        return true;
    }

    /// Runs on the pipeline's thread, if it has one: what it touches is read by the conversion only after
    /// the pipeline has finished.
    void WriteFrame(const PendingFrame& pending) {
        const std::string& format = m_settings.output_format;
        const std::size_t index = pending.index;
        const PointCloud<PointXYZI>& frame = pending.cloud;
        if (WritesMcap() && m_mcap_failed) return;  // its first error is reported; the file is lost
        // Every recording ends in the frame that was open when it stopped, mostly empty; an empty file
        // (or a PCD file, which cannot be empty) would only stand for nothing.
        if (frame.empty()) {
            m_frame_notes.push_back("frame " + std::to_string(index) + " has no points; nothing written");
            return;
        }
        const std::string name = (m_subdir / fmt::format("{:04}.{}", index, format)).string();
        try {
            if (WritesMcap()) {
                m_mcap.Write(frame, pending.capture_ns);
            } else if (format == "las") {
                WriteLas(name, pending);
            } else if (format == "pcd") {
                tovan::lidar::WritePointCloudToPCD(name, frame, 0, m_settings.pcd_layout);
            } else if (format == "bin") {
                tovan::lidar::WritePointCloudToBin(name, frame, 0);
            } else {
                save_point_cloud_txt(name, frame);
            }
            // Decoding does not wait for the disk here: the frame is on its own thread.
            if (m_settings.writer_thread) StartWriteback(WritesMcap() ? m_mcap.path() : name);
            m_progress.FrameWritten();
        } catch (const std::exception& e) {
            m_frame_errors.push_back("Error saving point cloud in '" + format + "' format: " + m_file +
                                     ", because of " + e.what());
            m_all_written = false;
            if (WritesMcap()) m_mcap_failed = true;
        }
    }

    void WriteLas(const std::string& name, const PendingFrame& pending) {
        tovan::lidar::LasFrameInfo info;
        info.capture_time_ns = pending.capture_ns;
        info.packet_times = pending.packet_times;
        info.version = m_settings.las_version;
        info.crs = m_settings.crs;
        // The frames of one recording are one project: they share its ID.
        if (!m_las_guid) m_las_guid = NewProjectGuid();
        info.project_guid = *m_las_guid;
        tovan::lidar::WritePointCloudToLas(name, pending.cloud, info);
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
    std::vector<std::string> m_frame_notes;
    std::vector<std::string> m_reader_notes;
    std::string m_port_note;     ///< the capture port read, when it is worth naming
    std::string m_nothing_read;  ///< why no measurement packet was read, when none was
    uint64_t m_packets = 0;      ///< measurement packets read
    uint64_t m_points = 0;       ///< points of every frame read
    bool m_all_written = true;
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
