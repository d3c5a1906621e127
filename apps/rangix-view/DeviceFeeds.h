#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Messages.h"
#include "Options.h"
#include "ViewServer.h"

namespace rangix_view {

/// The devices a viewer shows, each with its point-cloud and health channels: the live scanners in
/// command-line order ("/rangix/scanner0", ...) and the playback of all --play paths ("/rangix/playback").
///
/// The frame callbacks run on the devices' threads; they encode the frame and leave it with the server,
/// which never makes them wait for a client.
class DeviceFeeds {
  public:
    explicit DeviceFeeds(const Options& options);
    ~DeviceFeeds();
    DeviceFeeds(const DeviceFeeds&) = delete;
    DeviceFeeds& operator=(const DeviceFeeds&) = delete;

    /// Every channel of every device, for the server to advertise.
    const std::vector<ChannelInfo>& Channels() const { return m_channels; }

    /// Creates, initialises and starts the devices, publishing to `server`; false with `error` set for
    /// the first that fails (those opened before it are closed again).
    bool Open(ViewServer& server, std::string& error);
    /// From the owner's thread, now and then: starts the playback again when it has ended and looping
    /// was asked for. A start that fails is tried again later, waiting longer each time (up to
    /// kLongestRetry); each failure is logged with the system's reason and shown on the health channel.
    void Poll();

    /// The first wait before a failed restart is tried again, and the longest.
    static constexpr std::chrono::milliseconds kFirstRetry{500};
    static constexpr std::chrono::milliseconds kLongestRetry{30000};
    /// Stops every device; when it returns, no callback runs any more.
    void Close();

    struct Feed;

  private:
    /// Starts the live scanners; false with `error` set at the first that does not start.
    bool StartScanners(std::string& error);
    bool OpenPlayback(Feed& feed, std::string& error);

    /// The playback's failed restarts in a row, and when the next is due.
    unsigned m_failed_restarts = 0;
    std::chrono::steady_clock::time_point m_next_restart;
    Options m_options;
    std::vector<ChannelInfo> m_channels;
    std::vector<std::unique_ptr<Feed>> m_feeds;
    ViewServer* m_server = nullptr;
};

}  // namespace rangix_view
