/*
 * Accepts TCP connections on one port, hands each admitted one to an HTTP session, and passes the
 * newest message of each channel to the WebSocket clients. Start binds the address, queues the
 * first accept and then runs the I/O context on its own thread, where Accept re-arms itself and
 * Admit checks the limits. Publish, on the caller's thread, leaves a message in the channel's slot
 * and posts a Dispatch unless one is already pending; Dispatch empties the slots on the I/O
 * thread. Stop joins that thread before it destroys the context, after which the server cannot be
 * started again.
 */
#include <rangix/Version.h>

#include "ViewServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include <pthread.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "HttpSession.h"
#include "ServerState.h"
#include "WebSocketSession.h"

namespace rangix_view {
namespace asio = boost::asio;
using nlohmann::json;

// Builds the two greetings once, since they are the same for every client, and makes one slot per
// channel. A channel's position is the key shared by `channels`, `slots` and each session's
// subscriptions, so the three must keep the same order and length.
ViewServer::Impl::Impl(ServerOptions options_, std::vector<ChannelInfo> channels_)
    : options(std::move(options_)), channels(std::move(channels_)) {
    const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    server_info_json = json{{"op", "serverInfo"},
                            {"name", "rangix-view"},
                            {"capabilities", json::array()},
                            {"supportedEncodings", json::array()},
                            {"metadata", {{"version", RANGIX_VERSION_STRING}}},
                            {"sessionId", std::to_string(started)}}
                           .dump();
    json advertised = json::array();
    for (const auto& c : channels) {
        advertised.push_back({{"id", c.id},
                              {"topic", c.topic},
                              {"encoding", c.encoding},
                              {"schemaName", c.schema_name},
                              {"schema", c.schema},
                              {"schemaEncoding", c.schema_encoding}});
        // A slot holds a mutex, which cannot be moved, so the vector stores pointers and can still
        // grow.
        slots.push_back(std::make_unique<Slot>());
    }
    advertise_json = json{{"op", "advertise"}, {"channels", advertised}}.dump();
}

// When two channels carry the same id, the first one wins.
int ViewServer::Impl::ChannelIndex(uint32_t channel_id) const {
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].id == channel_id) return static_cast<int>(i);
    }
    return -1;
}

void ViewServer::Impl::Accept() {
    acceptor->async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
        // The acceptor was closed or cancelled: returning without another Accept ends the chain.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, for example: try again shortly instead of spinning.
            std::fprintf(stderr, "rangix-view: accepting a connection failed: %s\n", ec.message().c_str());
            accept_retry->expires_after(std::chrono::milliseconds(100));
            accept_retry->async_wait([this](boost::system::error_code wait_ec) {
                if (!wait_ec) Accept();
            });
            return;
        }
        // The peer may already have gone, in which case its address cannot be read and the socket
        // is closed like a refused one.
        boost::system::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec || !Admit(peer.address())) {
            boost::system::error_code ignored;
            socket.close(ignored);
        } else {
            // A frame leaves as one large write; with Nagle's algorithm its last segment would wait for
            // the peer's delayed acknowledgement of the one before, up to 40 ms of lag a frame.
            boost::system::error_code nodelay_ec;
            socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
            // The ticket is made only here, after Admit, so a refused connection never enters the
            // counts that Admit reads.
            std::make_shared<HttpSession>(std::move(socket), ConnectionTicket(*this, peer.address()), *this)
                ->Run();
        }
        // One accept is pending at a time; without this call no further connection would be taken.
        Accept();
    });
}

bool ViewServer::Impl::Admit(const asio::ip::address& peer) {
    const std::size_t open = connections.load();
    const auto mine = per_address.find(peer);
    const std::size_t held = mine == per_address.end() ? 0 : mine->second;
    // The reserve is kept below the maximum, so the subtraction further down cannot wrap and a
    // remote peer can still get in when nothing is open. With 64 connections and a reserve of 8,
    // remote peers are refused from 56 open on; with a maximum of 5 the reserve shrinks to 4,
    // leaving them one place. A maximum of 0 refuses everyone in the first test.
    const std::size_t reserve =
        options.max_connections > 0 ? std::min(options.loopback_reserve, options.max_connections - 1) : 0;
    const char* why = nullptr;
    std::size_t count = open;
    if (open >= options.max_connections) {
        why = "connections open (--max-clients)";
    } else if (held >= options.max_connections_per_address) {
        why = "connections open from that address (--max-per-address)";
        count = held;
    } else if (!IsLoopbackHost(peer.to_string()) && open >= options.max_connections - reserve) {
        why = "connections open; the rest are kept for this machine's own clients";
    }
    if (!why) return true;
    // One line per hundred refusals: a flood of connections must not become a flood of log lines.
    if (refused.fetch_add(1) % 100 == 0) {
        std::fprintf(stderr, "rangix-view: refusing a connection from %s: %zu %s\n", peer.to_string().c_str(),
                     count, why);
    }
    return false;
}

void ViewServer::Impl::Forbid(const std::string& why) {
    // fetch_add returns the count before this refusal, so the 1st, 101st and 201st are logged.
    if (forbidden.fetch_add(1) % 100 == 0) std::fprintf(stderr, "rangix-view: %s\n", why.c_str());
}

void ViewServer::Impl::Dispatch() {
    // Cleared before the slots are read: a Publish that comes during the loop then posts another
    // dispatch. Cleared afterwards, a message stored in a slot already passed would wait for some
    // later Publish.
    dispatch_pending = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::shared_ptr<const OutgoingMessage> message;
        {
            // The lock covers only taking the pointer, so a publisher does not wait while the
            // message is offered to the sessions.
            std::lock_guard<std::mutex> lock(slots[i]->mutex);
            message = std::move(slots[i]->latest);
            slots[i]->latest.reset();
        }
        if (!message) continue;
        // A session may leave (and erase itself) while being offered a message.
        const auto receivers = sessions;
        for (const auto& session : receivers) session->Offer(i, message);
    }
}

ViewServer::ViewServer(ServerOptions options, std::vector<ChannelInfo> channels)
    : m_impl(std::make_shared<Impl>(std::move(options), std::move(channels))) {}

ViewServer::~ViewServer() { Stop(); }

bool ViewServer::Start(std::string& error) {
    Impl& s = *m_impl;
    // The context is gone after Stop, and the thread is joinable while the server runs.
    if (!s.ioc || s.thread.joinable()) {
        error = "the server was started before";
        return false;
    }
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(s.options.bind, ec);
    if (ec && s.options.bind == "localhost") {
        // The name's first address, not whatever the resolver lists first: the page and the banner name it.
        address = asio::ip::make_address("127.0.0.1");
        ec.clear();
    } else if (ec) {
        // Not a literal address, so the name is looked up, blocking the caller; only the first
        // address found is used.
        asio::ip::tcp::resolver resolver(*s.ioc);
        const auto found = resolver.resolve(s.options.bind, "", ec);
        if (ec || found.empty()) {
            error = "--bind " + s.options.bind + ": neither an IP address nor a name of this machine";
            return false;
        }
        address = found.begin()->endpoint().address();
    }
    const asio::ip::tcp::endpoint endpoint(address, s.options.port);
    s.acceptor->open(endpoint.protocol(), ec);
    // Must come before bind to have effect; it lets a restarted server take the port while old
    // connections are still in TIME_WAIT. Each step runs only if the one before succeeded, so `ec`
    // keeps the first error.
    if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor->bind(endpoint, ec);
    if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error =
            "cannot serve on " + s.options.bind + ":" + std::to_string(s.options.port) + ": " + ec.message();
        return false;
    }
    // The options are completed here, before the I/O thread exists, so that thread can read them
    // without a lock. The literal address is stored, not the name given.
    s.options.access.bound_address = address.to_string();
    if (s.options.access.token.empty() && s.options.token_off_loopback &&
        !IsLoopbackHost(address.to_string()))
        s.options.access.token = GenerateToken();
    // Asked of the socket because a configured port of 0 lets the system choose.
    s.options.access.port = s.acceptor->local_endpoint(ec).port();
    // Queued before the thread starts: run() returns at once when the context has no work.
    s.Accept();
    s.thread = std::thread([&s] {
        // Linux thread names hold at most 15 characters; this one has 14.
        pthread_setname_np(pthread_self(), "rangix-view-io");
        s.ioc->run();
    });
    return true;
}

void ViewServer::Stop() {
    Impl& s = *m_impl;
    // Nothing to do when the server never ran or was already stopped, so the destructor may follow
    // an explicit Stop. Must not be called on the I/O thread, which would have to join itself.
    if (!s.thread.joinable()) return;
    s.ioc->stop();
    s.thread.join();
    std::lock_guard<std::mutex> lock(s.post_mutex);
    s.sessions.clear();
    // Destroying the context destroys the handlers still pending, and with them every connection.
    s.accept_retry.reset();
    // The acceptor and the timer use the context's services, so they go before the context.
    s.acceptor.reset();
    s.ioc.reset();
}

std::string ViewServer::Address() const { return m_impl->options.access.bound_address; }
std::string ViewServer::Token() const { return m_impl->options.access.token; }

uint16_t ViewServer::Port() const {
    if (!m_impl->acceptor) return 0;
    boost::system::error_code ec;
    const auto endpoint = m_impl->acceptor->local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void ViewServer::Publish(uint32_t channel_id, std::shared_ptr<const OutgoingMessage> message) {
    Impl& s = *m_impl;
    const int index = s.ChannelIndex(channel_id);
    if (index < 0 || !message) return;
    {
        std::lock_guard<std::mutex> lock(s.slots[static_cast<std::size_t>(index)]->mutex);
        // Stored before the pending flag is tested, so a dispatch already posted either finds this
        // message or has cleared the flag, and then a new one is posted. A message replaced here
        // before Dispatch takes it reaches no session and is not counted in FramesDropped.
        s.slots[static_cast<std::size_t>(index)]->latest = std::move(message);
    }
    // One wake-up at a time: however fast frames come, the I/O queue holds at most one dispatch.
    if (s.dispatch_pending.exchange(true)) return;
    // Holds off Stop while posting; once Stop has destroyed the context, nothing is posted.
    std::lock_guard<std::mutex> lock(s.post_mutex);
    if (s.ioc) asio::post(*s.ioc, [&s] { s.Dispatch(); });
}

std::size_t ViewServer::ConnectionCount() const { return m_impl->connections.load(); }
std::size_t ViewServer::ClientCount() const { return m_impl->clients.load(); }
uint64_t ViewServer::FramesDropped() const { return m_impl->frames_dropped.load(); }
uint64_t ViewServer::ConnectionsRefused() const { return m_impl->refused.load(); }
uint64_t ViewServer::RequestsForbidden() const { return m_impl->forbidden.load(); }

}  // namespace rangix_view
