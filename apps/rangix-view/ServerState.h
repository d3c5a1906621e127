#pragma once

// The server's shared state, seen by the listener and the sessions. Everything here except the atomics
// and the latest-message slots belongs to the I/O thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ViewServer.h"

namespace rangix_view {

class WebSocketSession;

struct ViewServer::Impl {
    Impl(ServerOptions options, std::vector<ChannelInfo> channels);

    void Accept();
    /// Whether a connection from `peer` fits the limits; logs (throttled) when it does not.
    bool Admit(const boost::asio::ip::address& peer);
    /// Counts a request refused for its Host, Origin or token, and logs the first of each hundred.
    void Forbid(const std::string& why);
    /// Hands every channel's newest message to the clients (I/O thread).
    void Dispatch();
    /// The channel's position, or -1 for an id not advertised.
    int ChannelIndex(uint32_t channel_id) const;

    ServerOptions options;  ///< completed by Start (the address and port bound), then read only
    const std::vector<ChannelInfo> channels;
    std::string server_info_json;
    std::string advertise_json;

    // Declared before the I/O context so that they outlive every session it may still hold.
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> clients{0};
    std::atomic<uint64_t> frames_dropped{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> forbidden{0};
    std::map<boost::asio::ip::address, std::size_t> per_address;  ///< open connections of each peer

    struct Slot {
        std::mutex mutex;
        std::shared_ptr<const OutgoingMessage> latest;
    };
    std::vector<std::unique_ptr<Slot>> slots;  ///< one per channel, in channel order
    std::atomic<bool> dispatch_pending{false};

    std::set<std::shared_ptr<WebSocketSession>> sessions;  ///< WebSocket clients after their handshake

    // Destroyed by Stop, which thereby ends every session still held by a pending handler. Publish posts
    // under `post_mutex`, so it never posts to a context being destroyed.
    std::mutex post_mutex;
    std::unique_ptr<boost::asio::io_context> ioc = std::make_unique<boost::asio::io_context>(1);
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor =
        std::make_unique<boost::asio::ip::tcp::acceptor>(*ioc);
    std::unique_ptr<boost::asio::steady_timer> accept_retry =
        std::make_unique<boost::asio::steady_timer>(*ioc);
    std::thread thread;
};

/// Counts one open connection, overall and for its peer, for as long as it lives; moves from the HTTP
/// session to the WebSocket session an upgrade makes of it. Made and destroyed on the I/O thread (or after
/// it has ended).
class ConnectionTicket {
  public:
    ConnectionTicket(ViewServer::Impl& server, const boost::asio::ip::address& peer)
        : m_server(&server), m_peer(peer) {
        ++m_server->connections;
        ++m_server->per_address[m_peer];
    }
    ConnectionTicket(ConnectionTicket&& other) noexcept : m_server(other.m_server), m_peer(other.m_peer) {
        other.m_server = nullptr;
    }
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(ConnectionTicket&&) = delete;
    ~ConnectionTicket() {
        if (!m_server) return;
        --m_server->connections;
        const auto it = m_server->per_address.find(m_peer);
        if (it != m_server->per_address.end() && --it->second == 0) m_server->per_address.erase(it);
    }

  private:
    ViewServer::Impl* m_server;
    boost::asio::ip::address m_peer;
};

}  // namespace rangix_view
