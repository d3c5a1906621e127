#include "DeviceFeeds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <quarn/common/FileSystem.h>
#include <rangix/config/ParameterFiles.h>
#include <rangix/devices/LiveScanner.h>
#include <rangix/devices/PlaybackDevice.h>
#include <rangix/io/CaptureFile.h>
#include <rangix/io/SourceFile.h>

#include "LiveScanners.h"

namespace rangix_view {
namespace fs = std::filesystem;
using rangix_apps::ExpandPlayPaths;
using tovan::lidar::FrameStatus;
using tovan::lidar::PlaybackDevice;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;
using tovan::lidar::Rangix;

namespace {
/// Every device draws in one coordinate frame: the viewer knows nothing of how scanners are mounted.
constexpr char kFrameId[] = "velka";

uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

/// Why the files cannot be opened now, as the system says it ("Too many open files"), or empty when
/// they can: a device that fails to open a file reports only which one.
std::string SystemReason(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        errno = 0;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno == ENOENT) continue;  // an optional file, or one the device names itself
        return "cannot open " + file.string() + ": " + std::strerror(errno);
    }
    return {};
}

}  // namespace

struct DeviceFeeds::Feed {
    std::string name;  ///< topic prefix
    uint32_t points_channel = 0;
    uint32_t health_channel = 0;
    std::unique_ptr<Rangix> scanner;
    std::unique_ptr<PlaybackDevice> playback;
    // Written by the device's one callback thread only.
    uint64_t frames = 0;
    uint64_t packets_lost_total = 0;

    /// The frame callback: encode, hand over, return. `scanner` is the live scanner delivering the frame,
    /// or null for a playback (the callback never reads the owning pointers, which the owner's thread
    /// sets).
    void OnFrame(ViewServer& server, PointCloud<PointXYZI>& cloud, const FrameStatus& status, Rangix* live) {
        DeviceHealth health;
        health.device = name;
        health.frame = status;
        health.points = cloud.size();
        health.frames = ++frames;
        packets_lost_total += health.frame.packets_lost;
        health.packets_lost_total = packets_lost_total;
        if (live) {
            health.live = true;
            health.counters = live->GetHealthCounters();
        }
        // .bin and PCD frames carry no time: they are stamped when they are shown.
        const uint64_t time_ns =
            health.frame.first_packet_time_ns ? health.frame.first_packet_time_ns : NowNs();
        server.Publish(points_channel, EncodePointCloud(cloud, time_ns, kFrameId));
        server.Publish(health_channel, EncodeHealth(health, time_ns));
    }

    /// Tells the health channel's clients why no frames come (no device thread runs meanwhile).
    void ReportError(ViewServer& server, const std::string& error) const {
        DeviceHealth health;
        health.device = name;
        health.frames = frames;
        health.packets_lost_total = packets_lost_total;
        health.error = error;
        server.Publish(health_channel, EncodeHealth(health, NowNs()));
    }
};

DeviceFeeds::DeviceFeeds(const Options& options) : m_options(options) {
    uint32_t next_id = 1;
    auto add = [&](const std::string& name) {
        auto feed = std::make_unique<Feed>();
        feed->name = name;
        feed->points_channel = next_id++;
        feed->health_channel = next_id++;
        m_channels.push_back(PointCloudChannel(feed->points_channel, name + "/points"));
        m_channels.push_back(HealthChannel(feed->health_channel, name + "/health"));
        m_feeds.push_back(std::move(feed));
    };
    for (std::size_t i = 0; i < options.scanners.size(); ++i) add("/rangix/scanner" + std::to_string(i));
    if (!options.play.empty()) add("/rangix/playback");
}

DeviceFeeds::~DeviceFeeds() { Close(); }

bool DeviceFeeds::Open(ViewServer& server, std::string& error) {
    m_server = &server;
    const bool opened =
        StartScanners(error) && (m_options.play.empty() || OpenPlayback(*m_feeds.back(), error));
    if (!opened) Close();
    return opened;
}

bool DeviceFeeds::StartScanners(std::string& error) {
    for (std::size_t i = 0; i < m_options.scanners.size(); ++i) {
        Feed& feed = *m_feeds[i];
        feed.scanner = rangix_apps::StartScanner(
            m_options.scanners[i],
            [&feed, &server = *m_server](Rangix& scanner) {
                scanner.RegisterPointCloudCallback<PointXYZI>(
                    [&feed, &server, device = &scanner](unsigned int, PointCloud<PointXYZI>& cloud) {
                        feed.OnFrame(server, cloud, device->GetFrameStatus(), device);
                    });
            },
            quarn::filesystem::GetConfigDir(), error);
        if (!feed.scanner) return false;
    }
    return true;
}

bool DeviceFeeds::OpenPlayback(Feed& feed, std::string& error) {
    const std::vector<std::string> files = ExpandPlayPaths(m_options.play);
    if (files.empty()) {
        const std::string reason = SystemReason({m_options.play.begin(), m_options.play.end()});
        error =
            reason.empty() ? "--play: no .vk, .pcap, .pcapng, .bin or .pcd files found" : "--play: " + reason;
        return false;
    }
    const fs::path config_dir = quarn::filesystem::GetConfigDir();
    bool calibrated = false;
    if (!rangix_apps::CheckPlaybackCalibration(files, config_dir.string(), calibrated, error)) return false;
    auto device = std::make_unique<PlaybackDevice>(files, 0);
    tovan::lidar::CaptureOptions capture;
    capture.udp_port = m_options.udp_port;
    device->SetCaptureOptions(capture);
    try {
        device->SetFPS(m_options.fps);
    } catch (const std::exception& e) {
        error = std::string("--fps: ") + e.what();
        return false;
    }
    // .bin and PCD frames need no calibration, but a playback device only starts with a parameter set.
    if (!calibrated) device->SetParameter(std::make_shared<tovan::lidar::VelkaDeviceParameter>());
    ViewServer& server = *m_server;
    PlaybackDevice* player = device.get();
    device->RegisterPointCloudCallback<PointXYZI>(
        [&feed, &server, player](unsigned int, PointCloud<PointXYZI>& cloud) {
            feed.OnFrame(server, cloud, player->GetFrameStatus(), nullptr);
        });
    if (!device->Init() || !device->Start()) {
        std::vector<fs::path> needed(files.begin(), files.end());
        for (const char* name : {tovan::lidar::LIDAR_CHECK_FILE, tovan::lidar::LIDAR_LIMIT_FILE,
                                 tovan::lidar::LIDAR_PARAMETER_FILE})
            needed.insert(needed.begin(), config_dir / name);
        const std::string reason = SystemReason(needed);
        error = "--play: the files could not be played: " +
                (reason.empty() ? std::string("see the log above") : reason);
        return false;
    }
    feed.playback = std::move(device);
    return true;
}

void DeviceFeeds::Poll() {
    if (!m_options.loop || m_options.play.empty()) return;
    Feed& feed = *m_feeds.back();
    if (feed.playback && feed.playback->IsStarted()) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_failed_restarts > 0 && now < m_next_restart) return;
    // A new device reads the files again: the old one's buffer keeps only the frames since it last
    // wrapped.
    feed.playback.reset();
    std::string error;
    if (OpenPlayback(feed, error)) {
        if (m_failed_restarts > 0)
            std::fprintf(stderr, "rangix-view: playing again after %u failed attempts\n", m_failed_restarts);
        m_failed_restarts = 0;
        return;
    }
    // Whatever failed (descriptors used up by clients, a disk gone for a moment) may pass: try again,
    // less often the longer it lasts.
    const auto wait = std::min<std::chrono::milliseconds>(
        kLongestRetry, kFirstRetry * (1u << std::min(m_failed_restarts, 10u)));
    ++m_failed_restarts;
    m_next_restart = now + wait;
    std::fprintf(stderr, "rangix-view: %s; trying again in %.1f s\n", error.c_str(), wait.count() / 1000.0);
    if (m_server) feed.ReportError(*m_server, error);
}

void DeviceFeeds::Close() {
    for (auto& feed : m_feeds) {
        if (feed->scanner) feed->scanner->Stop();
        feed->scanner.reset();
        feed->playback.reset();
    }
}

}  // namespace rangix_view
