#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "DdsWriter.h"
#include "Options.h"
#include "PointCloudPublisher.h"
#include "StatusPublishers.h"

namespace rangix_ros2 {

/// The devices the command line names, each feeding its own point-cloud topic.
class Feeds {
  public:
    Feeds(const Options& options, const DdsParticipant& participant);
    ~Feeds();
    Feeds(const Feeds&) = delete;
    Feeds& operator=(const Feeds&) = delete;

    /// True when every point-cloud topic has at least `count` subscriptions matched.
    bool Subscribed(uint32_t count) const;
    /// Waits until every reliable subscriber has acknowledged what was sent, or `timeout_ms` passed.
    void Flush(int timeout_ms);
    /// Starts every device; false with `error` set (and nothing left running) when one cannot start.
    bool Open(std::string& error);
    /// Restarts a playback that ended, with --loop. Called from the owner's thread.
    void Poll();
    /// True when a playback without --loop ended and no live scanner runs.
    bool Finished() const;
    void Close();

    /// The topics, in command-line order (scanners, then the playback).
    std::vector<std::string> Topics() const;
    /// "TOPIC: N frames published" for each topic, and how many the DDS refused, one line each.
    std::vector<std::string> Summary() const;
    /// How each device fared so far, in command-line order.
    std::vector<DeviceReport> Reports() const;

  private:
    struct Feed;
    /// Starts the live scanners; false with `error` set at the first that does not start.
    bool StartScanners(std::string& error);
    bool OpenPlayback(Feed& feed, std::string& error);

    const Options& m_options;
    std::vector<std::unique_ptr<Feed>> m_feeds;
    std::unique_ptr<ClockPublisher> m_clock;  ///< --clock: the playback's time
};

}  // namespace rangix_ros2
