// The reader thread of a playback device: decodes or reads the files of the list, in order, into the
// frame buffer, ahead of the player.
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <quarn/logging/Logging.h>

#include "../../io/BinFile.h"
#include "../../io/CaptureFile.h"
#include "../../io/PCDFile.h"
#include "../../io/SourceFile.h"
#include "PlaybackImpl.h"

namespace tovan::lidar {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

/// The packets and capture times of the frame a reader's status describes while it passes the frame on.
template <class Status>
FrameStatus FrameTimes(const Status& status) {
    FrameStatus times;
    times.packets = status.frame_packets;
    times.first_packet_time_ns = status.frame_first_capture_ns;
    times.last_packet_time_ns = status.frame_last_capture_ns;
    return times;
}

}  // namespace

void PlaybackDevice::Impl::ReadFiles() {
    for (uint32_t position = 0; position < m_file_list.size() && !m_destroyed; ++position) {
        // A file that cannot be read is reported and passed over; the rest of the list still plays.
        try {
            ReadFile(position);
        } catch (const std::exception& e) {
            logger->error("Failed to read {}, because {}", m_file_list[position], e.what());
        } catch (...) {
            logger->error("Failed to read {}, because {}", m_file_list[position], "of an unknown error");
        }
    }
    m_buffer.FinishReading();
    logger->debug("Pointcloud reader thread is done");
}

void PlaybackDevice::Impl::ReadFile(uint32_t position) {
    const std::string& file = m_file_list[position];
    const std::string extension = std::filesystem::path(file).extension().string();
    if (extension.empty()) return;

    if (IsSourceFile(file) || IsCaptureFile(file)) {
        // The point type a recording decodes into is that of the callback: a device whose callback is
        // registered after Init waits for it here rather than passing the file over.
        const Callbacks callbacks = AwaitCallbacks(file);
        if (callbacks.xyzi) {
            ReadRecording<PointXYZI>(file, position);
        } else if (callbacks.rawdata) {
            ReadRecording<PointRawData>(file, position);
        }
    } else if (extension == ".bin" || extension == ".pcd") {
        // Point-cloud files only ever fill the PointXYZI buffer. Without its callback nothing could play
        // them, and a full buffer that nobody empties would hold the reader for good.
        if (CurrentCallbacks().xyzi) ReadCloudFile(file, extension, position);
    } else {
        throw std::runtime_error("PlaybackDevice::PointcloudReader: Unsupported file format!");
    }
}

template <class T>
void PlaybackDevice::Impl::ReadRecording(const std::string& file, uint32_t position) {
    const auto param = Parameter();
    if (!param)
        throw std::runtime_error("PlaybackDevice::PointcloudReader: no calibration to decode it with");
    if (!WaitForSpace<T>()) return;

    std::vector<PointCloud<T>> frames;
    // Each completed frame moves into the buffer at once (the reader does not touch it again), so a file
    // is never held twice.
    const auto take = [&](PointCloud<T>& frame, const auto& status) {
        if (m_destroyed) return false;
        m_buffer.Append<T>(std::move(frame), position, FrameTimes(status));
        return true;
    };
    if (IsCaptureFile(file)) {
        // A capture carries no settings, so the parameter set is only read.
        CaptureReadStatus status;
        ReadPointCloudsFromCapture<T>(
            file, *param, frames, [&](PointCloud<T>& frame) { return take(frame, status); }, status,
            GetCaptureOptions());
        if (const auto port = DescribeCapturePort(file, status); !port.empty()) logger->info("{}", port);
        for (const auto& line : DescribeCaptureSkips(file, status)) logger->warn("{}", line);
        if (status.measurements == 0)
            logger->warn("PlaybackDevice: {}: {}", file, ExplainNoMeasurements(status));
        return;
    }
    // Each file's header settings go into a copy: the parameter set the application may read is never
    // written behind its back.
    auto settings = std::make_unique<VelkaDeviceParameter>(*param);
    VelkaFileHeader header{};
    SourceReadStatus status;
    ReadPointCloudsFromSource<T>(
        file, *settings, header, frames, [&](PointCloud<T>& frame) { return take(frame, status); }, status);
    for (const auto& line : DescribeSourceDamage(file, status)) logger->warn("{}", line);
}

void PlaybackDevice::Impl::ReadCloudFile(const std::string& file, const std::string& extension,
                                         uint32_t position) {
    if (!WaitForSpace<PointXYZI>()) return;
    PointCloud<PointXYZI> cloud;
    if (extension == ".bin") {
        ReadPointCloudFromBin(file, cloud, m_field_padding);
    } else {
        ReadPointCloudFromPCD(file, cloud, m_field_padding);
    }
    m_buffer.Append<PointXYZI>(std::move(cloud), position);
}

PlaybackDevice::Impl::Callbacks PlaybackDevice::Impl::AwaitCallbacks(const std::string& file) {
    std::unique_lock<std::mutex> lock(m_callback_mutex);
    if (!m_callbacks.Any() && !m_destroyed)
        logger->debug("PlaybackDevice: {} waits for a frame callback to decode it into", file);
    m_callback_registered.wait(lock, [this] { return m_callbacks.Any() || m_destroyed.load(); });
    return m_callbacks;
}

template <class T>
bool PlaybackDevice::Impl::WaitForSpace() {
    if (!m_buffer.IsFull<T>()) return true;
    logger->debug("Pointcloud queue is full, waiting for consumer");
    if (!m_buffer.WaitForSpace<T>()) return false;
    logger->debug("Pointcloud queue has been cleared");
    return true;
}

}  // namespace tovan::lidar
