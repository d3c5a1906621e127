#include "DeviceFeeds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <rangix/config/ParameterFiles.h>
#include <rangix/devices/LiveScanner.h>
#include <rangix/devices/PlaybackDevice.h>
#include <rangix/io/CaptureFile.h>

namespace rangix_view {
namespace fs = std::filesystem;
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

bool IsPlayable(const fs::path& file) {
    const auto ext = file.extension();
    return ext == ".vk" || ext == ".bin" || ext == ".pcd" || tovan::lidar::IsCaptureFile(file.string());
}

/// Recordings and captures are decoded with the calibration; .bin and PCD frames are points already.
bool NeedsCalibration(const std::string& file) {
    return fs::path(file).extension() == ".vk" || tovan::lidar::IsCaptureFile(file);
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
};

std::vector<std::string> ExpandPlayPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths) {
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::string> folder;
        for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec) && IsPlayable(it->path())) folder.push_back(it->path().string());
        }
        std::sort(folder.begin(), folder.end());
        files.insert(files.end(), folder.begin(), folder.end());
    }
    return files;
}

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
    for (std::size_t i = 0; i < m_options.scanners.size(); ++i) {
        const ScannerAddress& address = m_options.scanners[i];
        Feed& feed = *m_feeds[i];
        const std::string what = "scanner " + address.ip + ":" + std::to_string(address.port) +
                                 " (local port " + std::to_string(address.local_port) + ")";
        try {
            feed.scanner = std::make_unique<Rangix>(address.ip, address.port, address.local_port);
        } catch (const std::exception& e) {
            error = what + ": " + e.what();
            Close();
            return false;
        }
        Rangix* scanner = feed.scanner.get();
        scanner->RegisterPointCloudCallback<PointXYZI>(
            [&feed, &server, scanner](unsigned int, PointCloud<PointXYZI>& cloud) {
                feed.OnFrame(server, cloud, scanner->GetFrameStatus(), scanner);
            });
        if (!feed.scanner->Init() || !feed.scanner->Start()) {
            error = what +
                    ": could not be initialised and started (see the log above; the calibration is read "
                    "from ./config)";
            Close();
            return false;
        }
    }
    if (!m_options.play.empty() && !OpenPlayback(*m_feeds.back(), error)) {
        Close();
        return false;
    }
    return true;
}

bool DeviceFeeds::OpenPlayback(Feed& feed, std::string& error) {
    const std::vector<std::string> files = ExpandPlayPaths(m_options.play);
    if (files.empty()) {
        error = "--play: no .vk, .pcap, .pcapng, .bin or .pcd files found";
        return false;
    }
    std::error_code ec;
    const bool calibrated = fs::exists(fs::path("config") / tovan::lidar::LIDAR_CHECK_FILE, ec);
    const bool has_recordings = std::any_of(files.begin(), files.end(), NeedsCalibration);
    if (!calibrated && has_recordings) {
        error =
            std::string("--play: recordings (.vk) and captures (.pcap, .pcapng) are decoded with ./config/") +
            tovan::lidar::LIDAR_CHECK_FILE + ", which does not exist";
        return false;
    }
    auto device = std::make_unique<PlaybackDevice>(files, 0);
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
        error = "--play: the files could not be played (see the log above)";
        return false;
    }
    feed.playback = std::move(device);
    return true;
}

void DeviceFeeds::Poll() {
    if (!m_options.loop || m_options.play.empty()) return;
    Feed& feed = *m_feeds.back();
    if (!feed.playback || feed.playback->IsStarted()) return;
    // A new device reads the files again: the old one's buffer keeps only the frames since it last
    // wrapped.
    feed.playback.reset();
    std::string error;
    if (!OpenPlayback(feed, error)) std::fprintf(stderr, "rangix-view: %s\n", error.c_str());
}

void DeviceFeeds::Close() {
    for (auto& feed : m_feeds) {
        if (feed->scanner) feed->scanner->Stop();
        feed->scanner.reset();
        feed->playback.reset();
    }
}

}  // namespace rangix_view
