#include "Feeds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <rangix/devices/LiveScanner.h>
#include <rangix/devices/PlaybackDevice.h>
#include <rangix/io/CaptureFile.h>
#include <rangix/io/RawDataIO.h>

#include "FramePacer.h"
#include "LiveScanners.h"

namespace rangix_ros2 {
namespace fs = std::filesystem;
using rangix_apps::ExpandPlayPaths;
using tovan::lidar::PlaybackDevice;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;
using tovan::lidar::Rangix;

namespace {

/// The playback device's highest rate, frames a second.
constexpr uint32_t kTopPlaybackFps = 100;

uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

struct Feeds::Feed {
    PointCloudPublisher publisher;
    std::unique_ptr<Rangix> scanner;
    std::unique_ptr<PlaybackDevice> playback;
    // Written by the device's one callback thread only.
    std::string hardware_id;
    ClockPublisher* clock = nullptr;    ///< set for the playback with --clock
    std::unique_ptr<FramePacer> pacer;  ///< set for a playback paced as recorded (no --fps)
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> publish_failures{0};
    std::atomic<uint64_t> packets_lost{0};

    Feed(const DdsParticipant& participant, const std::string& topic, const Options& options)
        : publisher(participant, topic, options.frame_id, options.reliable ? kReliableQos : kSensorDataQos) {}

    /// The frame callback: wait for the frame's turn when paced as recorded, encode, publish, return. A live
    /// frame is stamped with the receive time of its first datagram, a recorded one with its capture time;
    /// .bin and PCD frames carry no time and are stamped when published.
    void OnFrame(const PointCloud<PointXYZI>& cloud, const tovan::lidar::FrameStatus& status) {
        if (pacer && !pacer->WaitForTurn(status.first_packet_time_ns)) return;  // closing
        ++frames;
        packets_lost += status.packets_lost;
        const uint64_t stamp = status.first_packet_time_ns ? status.first_packet_time_ns : NowNs();
        std::string error;
        // The clock moves first, so that a node on the recording's time never sees a cloud from its future.
        bool published = !clock || clock->Publish(stamp, error);
        published = published && publisher.Publish(cloud, stamp, error);
        if (published) return;
        // Logged at once the first time, then every thousandth: a stuck subscriber must not flood the log.
        const uint64_t failures = ++publish_failures;
        if (failures % 1000 == 1)
            std::fprintf(stderr, "rangix-ros2: %s (%llu frames not published)\n", error.c_str(),
                         static_cast<unsigned long long>(failures));
    }
};

Feeds::Feeds(const Options& options, const DdsParticipant& participant) : m_options(options) {
    const std::size_t count = options.scanners.size() + (options.play.empty() ? 0 : 1);
    for (std::size_t i = 0; i < options.scanners.size(); ++i) {
        m_feeds.push_back(std::make_unique<Feed>(
            participant, DeviceTopic(options.topic, "scanner" + std::to_string(i), count), options));
        m_feeds.back()->hardware_id = options.scanners[i].ip + ":" + std::to_string(options.scanners[i].port);
    }
    if (!options.play.empty()) {
        m_feeds.push_back(
            std::make_unique<Feed>(participant, DeviceTopic(options.topic, "playback", count), options));
        m_feeds.back()->hardware_id = "playback";
        if (!options.fps) m_feeds.back()->pacer = std::make_unique<FramePacer>();
        if (options.clock) {
            m_clock = std::make_unique<ClockPublisher>(participant);
            m_feeds.back()->clock = m_clock.get();
        }
    }
}

Feeds::~Feeds() { Close(); }

std::vector<std::string> Feeds::Topics() const {
    std::vector<std::string> topics;
    for (const auto& feed : m_feeds) topics.push_back(feed->publisher.Topic());
    return topics;
}

std::vector<std::string> Feeds::Summary() const {
    std::vector<std::string> lines;
    for (const auto& feed : m_feeds) {
        std::string line = feed->publisher.Topic() + ": " + std::to_string(feed->frames.load()) + " frames";
        if (feed->publish_failures > 0)
            line += ", " + std::to_string(feed->publish_failures.load()) + " not published";
        lines.push_back(line);
    }
    return lines;
}

std::vector<DeviceReport> Feeds::Reports() const {
    std::vector<DeviceReport> reports;
    for (const auto& feed : m_feeds) {
        DeviceReport r;
        r.topic = feed->publisher.Topic();
        r.hardware_id = feed->hardware_id;
        r.frames = feed->frames;
        r.publish_failures = feed->publish_failures;
        r.packets_lost = feed->packets_lost;
        if (feed->scanner) {
            r.live = true;
            r.counters = feed->scanner->GetHealthCounters();
        }
        reports.push_back(r);
    }
    return reports;
}

bool Feeds::Subscribed(uint32_t count) const {
    return std::all_of(m_feeds.begin(), m_feeds.end(),
                       [count](const auto& feed) { return feed->publisher.MatchedSubscriptions() >= count; });
}

void Feeds::Flush(int timeout_ms) {
    for (auto& feed : m_feeds) feed->publisher.WaitForAcknowledgements(timeout_ms);
    if (m_clock) m_clock->WaitForAcknowledgements(timeout_ms);
}

bool Feeds::Open(std::string& error) {
    const bool opened =
        StartScanners(error) && (m_options.play.empty() || OpenPlayback(*m_feeds.back(), error));
    if (!opened) Close();
    return opened;
}

bool Feeds::StartScanners(std::string& error) {
    for (std::size_t i = 0; i < m_options.scanners.size(); ++i) {
        Feed& feed = *m_feeds[i];
        feed.scanner = rangix_apps::StartScanner(
            m_options.scanners[i],
            [this, &feed, i](Rangix& scanner) {
                if (!m_options.record.empty())
                    scanner.SetRawDataSavingConfig(tovan::lidar::RawDataSavingConfig(
                        true, tovan::lidar::RawDataSavingConfig::SPECIFIED,
                        (fs::path(m_options.record) / ("scanner" + std::to_string(i))).string()));
                scanner.RegisterPointCloudCallback<PointXYZI>(
                    [&feed, device = &scanner](unsigned int, PointCloud<PointXYZI>& cloud) {
                        feed.OnFrame(cloud, device->GetFrameStatus());
                    });
            },
            "./config", error);
        if (!feed.scanner) return false;
    }
    return true;
}

bool Feeds::OpenPlayback(Feed& feed, std::string& error) {
    const std::vector<std::string> files = ExpandPlayPaths(m_options.play);
    if (files.empty()) {
        error = "--play: no .vk, .pcap, .pcapng, .bin or .pcd files found";
        return false;
    }
    bool calibrated = false;
    if (!rangix_apps::CheckPlaybackCalibration(files, "./config", calibrated, error)) return false;
    auto device = std::make_unique<PlaybackDevice>(files, 0);
    // Paced as recorded, the device runs at its top rate and the frame callback waits for each frame's turn.
    device->SetFPS(m_options.fps.value_or(kTopPlaybackFps));
    // .bin and PCD frames need no calibration, but a playback device only starts with a parameter set.
    if (!calibrated) device->SetParameter(std::make_shared<tovan::lidar::VelkaDeviceParameter>());
    PlaybackDevice* player = device.get();
    device->RegisterPointCloudCallback<PointXYZI>(
        [&feed, player](unsigned int, PointCloud<PointXYZI>& cloud) {
            feed.OnFrame(cloud, player->GetFrameStatus());
        });
    if (!device->Init() || !device->Start()) {
        error = "--play: the files could not be played (see the log above)";
        return false;
    }
    feed.playback = std::move(device);
    return true;
}

void Feeds::Poll() {
    if (!m_options.loop || m_options.play.empty()) return;
    Feed& feed = *m_feeds.back();
    if (feed.playback && feed.playback->IsStarted()) return;
    // A new device reads the files again: the old one's buffer keeps only the frames since it last wrapped.
    feed.playback.reset();
    std::string error;
    if (!OpenPlayback(feed, error)) std::fprintf(stderr, "rangix-ros2: %s\n", error.c_str());
}

bool Feeds::Finished() const {
    if (!m_options.scanners.empty() || m_options.play.empty() || m_options.loop) return false;
    const Feed& feed = *m_feeds.back();
    return !feed.playback || !feed.playback->IsStarted();
}

void Feeds::Close() {
    for (auto& feed : m_feeds) {
        if (feed->pacer) feed->pacer->Stop();
        if (feed->scanner) feed->scanner->Stop();
        feed->scanner.reset();
        feed->playback.reset();
    }
}

}  // namespace rangix_ros2
