#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Access.h"
#include "Messages.h"

namespace rangix_view {

struct ServerOptions {
    std::string bind = "127.0.0.1";  ///< an address, "localhost" or a name resolved at Start
    uint16_t port = 8765;            ///< 0: any free port (see ViewServer::Port)
    std::string web_root;            ///< folder of the page; empty: no page, only the WebSocket
    std::size_t max_connections = 64;
    /// Connections one peer address may hold, so that one peer cannot take every slot.
    std::size_t max_connections_per_address = 16;
    /// Slots only loopback peers may take, so that the local user gets in while the network fills the rest.
    std::size_t loopback_reserve = 8;
    /// The longest a connection may take to send a request (and to complete a WebSocket handshake).
    std::chrono::milliseconds handshake_timeout{5000};
    /// Hosts, origins and the token (see Access.h); bound_address and port are filled in by Start.
    AccessRules access;
    /// Start makes up a token when none is given and the address bound is not a loopback one.
    bool token_off_loopback = true;
    std::size_t max_incoming_message = 64 * 1024;  ///< bytes of one client message
};

/// Serves, on one port, the page's files over HTTP and the Foxglove WebSocket protocol
/// (foxglove.sdk.v1 or foxglove.websocket.v1) with the given channels. One I/O thread does all network work.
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
    /// The address bound, as a literal ("127.0.0.1", "::").
    std::string Address() const;
    /// The access token every request must present; empty when none is asked.
    std::string Token() const;

    /// From any thread: `message` becomes the latest of channel `channel_id`.
    void Publish(uint32_t channel_id, std::shared_ptr<const OutgoingMessage> message);

    /// Connections open now (page requests and WebSocket clients).
    std::size_t ConnectionCount() const;
    /// WebSocket clients open now.
    std::size_t ClientCount() const;
    /// Frames skipped for slow clients since the start, over all clients.
    uint64_t FramesDropped() const;
    /// Connections refused because a limit was reached (the global one or a peer's share).
    uint64_t ConnectionsRefused() const;
    /// Requests refused for their Host, Origin or a missing token.
    uint64_t RequestsForbidden() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace rangix_view
