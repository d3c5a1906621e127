#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Messages.h"

namespace rangix_view {

struct ServerOptions {
    std::string bind = "127.0.0.1";
    uint16_t port = 8765;  ///< 0: any free port (see ViewServer::Port)
    std::string web_root;  ///< folder of the page; empty: no page, only the WebSocket
    std::size_t max_connections = 64;
    std::size_t max_incoming_message = 64 * 1024;  ///< bytes of one client message
};

/// Serves, on one port, the page's files over HTTP and the Foxglove WebSocket protocol
/// (foxglove.websocket.v1) with the given channels. One I/O thread does all network work.
///
/// Publish never waits for a client: it leaves the message in its channel's latest-message slot and
/// wakes the I/O thread, which offers it to every subscribed client. A client still writing an earlier
/// message of that channel when the next arrives skips the one in between (counted as dropped for that
/// client), so a slow client holds at most one waiting message per channel.
class ViewServer {
  public:
    ViewServer(ServerOptions options, std::vector<ChannelInfo> channels);
    /// Stops the server if it runs.
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    /// Binds and starts the I/O thread; false with `error` set when the address cannot be served.
    bool Start(std::string& error);
    /// Closes every connection and joins the I/O thread.
    void Stop();
    /// The port bound.
    uint16_t Port() const;

    /// From any thread: `message` becomes the latest of channel `channel_id`.
    void Publish(uint32_t channel_id, std::shared_ptr<const OutgoingMessage> message);

    /// Connections open now (page requests and WebSocket clients).
    std::size_t ConnectionCount() const;
    /// WebSocket clients open now.
    std::size_t ClientCount() const;
    /// Frames skipped for slow clients since the start, over all clients.
    uint64_t FramesDropped() const;
    /// Connections refused because the limit was reached.
    uint64_t ConnectionsRefused() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace rangix_view
