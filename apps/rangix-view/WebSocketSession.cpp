/*
 * Runs one WebSocket client from the handshake until it leaves. Two loops share the I/O thread:
 * Read and OnRead take client messages and act on them, while Write and OnWrite send one thing at
 * a time, queued answers first and then channel messages in turn. Answers enter through QueueText
 * and channel messages through Offer, and both call Write, which does nothing while a write is
 * under way. Each pending handler holds a shared pointer to the session, so after Leave it lives
 * on until the last handler has run.
 */
#include "WebSocketSession.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rangix_view {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;

namespace {
/// Answers a client may leave unread before it is taken for gone.
constexpr std::size_t kMaxQueuedAnswers = 64;
/// Deepest nesting of a client message; ours are three deep.
constexpr int kMaxNesting = 16;
constexpr uint8_t kMessageDataOpcode = 0x01;
/// Problems named in one status answer; the rest are counted.
constexpr std::size_t kProblemsNamed = 8;

// The numbers themselves are sent, as the "level" of a status message.
enum StatusLevel { kInfo = 0, kWarning = 1, kError = 2 };

/// Nesting depth of the JSON text's arrays and objects, outside strings.
int Nesting(const std::string& text) {
    // Works on the raw text, so HandleText can turn a message away before any JSON value is built
    // from it. Brackets inside strings do not count: {"a":"[["} has depth 1.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // Goes below zero when the text closes more than it opened; the parser rejects such
            // text afterwards.
            --depth;
        }
    }
    return deepest;
}

// Writes the lowest byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01 00
// 00.
void PutLittleEndian(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

/// One answer for all the problems of one client message, however many entries it had: a client that
/// reads is never taken for one that does not because its message was long.
std::string Summary(const std::vector<std::string>& problems) {
    std::string text;
    for (std::size_t i = 0; i < problems.size() && i < kProblemsNamed; ++i)
        text += (i ? "; " : "") + problems[i];
    // Ten problems give the first eight, then " (and 2 more)".
    if (problems.size() > kProblemsNamed)
        text += " (and " + std::to_string(problems.size() - kProblemsNamed) + " more)";
    return text;
}

// Refuses negative numbers, fractions and strings, as well as values over 4294967295, so the later
// get<uint32_t>() cannot cut a value short.
bool IsId(const json& value) { return value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX; }
}  // namespace

// Taking over the ticket keeps the connection counted without a gap. The subscriptions get their
// full size here and are never resized, so a channel index stays valid for the whole session.
WebSocketSession::WebSocketSession(beast::tcp_stream&& stream, ConnectionTicket ticket,
                                   ViewServer::Impl& server)
    : m_ws(std::move(stream)),
      m_ticket(std::move(ticket)),
      m_server(server),
      m_subscriptions(server.channels.size()) {}

WebSocketSession::~WebSocketSession() {
    // Only a finished handshake was counted as a client, so only that is taken back.
    if (m_accepted) --m_server.clients;
}

// The session must already be owned by a shared pointer, because the handler takes one from
// shared_from_this.
void WebSocketSession::Run(http::request<http::empty_body>&& request, std::string subprotocol) {
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.handshake_timeout = m_server.options.handshake_timeout;
    m_ws.set_option(timeout);
    // The decorator keeps its own copy of the name and adds it to the upgrade response, which
    // tells the client which of its offers was chosen.
    m_ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol, subprotocol);
        response.set(http::field::server, "rangix-view");
    }));
    // A longer message fails the read, and OnRead then ends the session.
    m_ws.read_message_max(m_server.options.max_incoming_message);
    // A message leaves as one frame in one gathered write rather than as frames of 4 KiB, each a write
    // of its own (which, with Nagle's algorithm off, would each be sent as a segment of its own).
    m_ws.auto_fragment(false);
    m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
}

void WebSocketSession::OnAccept(beast::error_code ec) {
    // No new handler is started, so the session is released with this one.
    if (ec) return;
    // Set before the greetings are queued, because Write sends nothing until the handshake is
    // accepted.
    m_accepted = true;
    ++m_server.clients;
    m_server.sessions.insert(shared_from_this());
    QueueText(m_server.server_info_json);
    QueueText(m_server.advertise_json);
    Read();
}

void WebSocketSession::Read() {
    m_ws.async_read(m_read_buffer,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void WebSocketSession::OnRead(beast::error_code ec) {
    if (ec) return Leave();  // closed, reset, or a message over the size limit
    if (m_ws.got_text()) {
        HandleText(beast::buffers_to_string(m_read_buffer.data()));
    } else {
        SendStatus(kError, "binary client messages are not supported by this server");
    }
    // The next read appends to this buffer, so the handled message must be removed first.
    m_read_buffer.consume(m_read_buffer.size());
    // Handling the message may have ended the session, through QueueText; reading on would keep it
    // alive.
    if (!m_left) Read();
}

void WebSocketSession::HandleText(const std::string& text) {
    if (Nesting(text) > kMaxNesting) return SendStatus(kError, "client message nested too deeply");
    // With exceptions turned off, bad JSON comes back as a discarded value.
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) return SendStatus(kError, "client message is not valid JSON");
    // The order matters: operator[] on a constant object requires the key to exist.
    if (!message.is_object() || !message.contains("op") || !message["op"].is_string())
        return SendStatus(kError, "client message has no \"op\"");
    const std::string op = message["op"].get<std::string>();
    if (op == "subscribe") {
        if (!message.contains("subscriptions") || !message["subscriptions"].is_array())
            return SendStatus(kError, "subscribe: \"subscriptions\" must be an array");
        return Subscribe(message["subscriptions"]);
    }
    if (op == "unsubscribe") {
        if (!message.contains("subscriptionIds") || !message["subscriptionIds"].is_array())
            return SendStatus(kError, "unsubscribe: \"subscriptionIds\" must be an array");
        return Unsubscribe(message["subscriptionIds"]);
    }
    SendStatus(kError, "operation not supported by this server: " + op.substr(0, 64));
}

// Each entry is judged by itself: a bad one is reported and skipped, while the good ones before
// and after it take effect.
void WebSocketSession::Subscribe(const json& subscriptions) {
    std::vector<std::string> problems;
    for (const json& entry : subscriptions) {
        if (!entry.is_object() || !entry.contains("id") || !entry.contains("channelId") ||
            !IsId(entry["id"]) || !IsId(entry["channelId"])) {
            problems.push_back(
                "subscribe: each subscription needs an \"id\" and a \"channelId\" (unsigned 32-bit)");
            continue;
        }
        const auto id = entry["id"].get<uint32_t>();
        const auto channel_id = entry["channelId"].get<uint32_t>();
        const int index = m_server.ChannelIndex(channel_id);
        if (index < 0) {
            problems.push_back("subscribe: no channel " + std::to_string(channel_id));
            continue;
        }
        bool id_taken = false;
        // Checks against entries accepted earlier in this same message too. An id freed by
        // Unsubscribe can be used again.
        for (const auto& s : m_subscriptions) id_taken = id_taken || (s.active && s.id == id);
        if (id_taken) {
            problems.push_back("subscribe: subscription id " + std::to_string(id) + " is already in use");
            continue;
        }
        Subscription& subscription = m_subscriptions[static_cast<std::size_t>(index)];
        // A channel has a single place per client, so a second subscription to it is refused even
        // under another id.
        if (subscription.active) {
            problems.push_back("subscribe: channel " + std::to_string(channel_id) + " is already subscribed");
            continue;
        }
        // Nothing is sent yet: the first frame comes with the channel's next Offer.
        subscription.active = true;
        subscription.id = id;
    }
    if (!problems.empty()) SendStatus(kError, Summary(problems));
}

void WebSocketSession::Unsubscribe(const json& subscription_ids) {
    std::vector<std::string> problems;
    for (const json& entry : subscription_ids) {
        if (!IsId(entry)) {
            problems.push_back("unsubscribe: subscription ids are unsigned 32-bit numbers");
            continue;
        }
        const auto id = entry.get<uint32_t>();
        for (auto& s : m_subscriptions) {
            // Also discards the message waiting, without counting it as dropped. A frame already
            // being written is unaffected, as its header and message are held apart. An id that is
            // not in use is ignored without an answer.
            if (s.active && s.id == id) s = Subscription{};
        }
    }
    if (!problems.empty()) SendStatus(kError, Summary(problems));
}

void WebSocketSession::SendStatus(int level, const std::string& message) {
    QueueText(json{{"op", "status"}, {"level", level}, {"message", message}}.dump());
}

void WebSocketSession::QueueText(std::string text) {
    if (m_left) return;
    // Counts the answers still waiting, not the one being written.
    if (m_text.size() >= kMaxQueuedAnswers) {
        std::fprintf(stderr, "rangix-view: closing a client that does not read its answers\n");
        // Leave stops new work and empties the queues; closing the socket then makes the pending
        // read and write finish with an error, which releases the session.
        Leave();
        beast::get_lowest_layer(m_ws).close();
        return;
    }
    m_text.push_back(std::move(text));
    Write();
}

void WebSocketSession::Offer(std::size_t channel_index,
                             const std::shared_ptr<const OutgoingMessage>& message) {
    Subscription& subscription = m_subscriptions[channel_index];
    if (!subscription.active) return;
    // A waiting message is about to be replaced unsent. Those flagged add_client_drops are left
    // out of the count.
    if (subscription.waiting && !subscription.waiting->add_client_drops) {
        ++m_frames_dropped;
        ++m_server.frames_dropped;
    }
    subscription.waiting = message;
    Write();
}

void WebSocketSession::Write() {
    // The stream allows only one write at a time; OnWrite calls again to send whatever gathered
    // meanwhile.
    if (m_writing || m_left || !m_accepted) return;
    if (!m_text.empty()) {
        // async_write does not copy the bytes, so they are moved to a member that stays unchanged
        // until OnWrite.
        m_text_in_flight = std::move(m_text.front());
        m_text.pop_front();
        m_writing = true;
        m_ws.text(true);
        m_ws.async_write(
            boost::asio::buffer(m_text_in_flight),
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
        return;
    }
    WriteNextMessage();
}

// Starts after the channel served last, so a busy channel cannot starve the others. With three
// channels and m_next_channel at 2 it looks at 2, 0, 1; if 0 has a message, the next search starts
// at 1. With no channels the loop does not run, so there is no division by zero.
bool WebSocketSession::WriteNextMessage() {
    const std::size_t count = m_subscriptions.size();
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t index = (m_next_channel + step) % count;
        Subscription& subscription = m_subscriptions[index];
        if (!subscription.active || !subscription.waiting) continue;
        m_next_channel = (index + 1) % count;
        // Moving the message out of its place lets a newer one wait there during the write without
        // disturbing this one.
        m_message_in_flight = std::move(subscription.waiting);
        subscription.waiting.reset();
        // The 13 bytes are the opcode, the subscription id (4) and the log time (8). Subscription
        // 7 begins 01 07 00 00 00. The client's own subscription id goes out, not the channel id.
        m_header_in_flight[0] = kMessageDataOpcode;
        PutLittleEndian(&m_header_in_flight[1], subscription.id, 4);
        PutLittleEndian(&m_header_in_flight[5], m_message_in_flight->log_time_ns, 8);
        boost::asio::const_buffer payload(m_message_in_flight->payload.data(),
                                          m_message_in_flight->payload.size());
        if (m_message_in_flight->add_client_drops) {
            // The shared payload is the same for all clients, so this client's drop count goes
            // into a separate text. m_text_in_flight is free for it, since no answer can be in
            // flight at the same time.
            m_text_in_flight = WithClientDrops(m_message_in_flight->payload, m_frames_dropped);
            payload = boost::asio::buffer(m_text_in_flight);
        }
        const std::array<boost::asio::const_buffer, 2> frame{boost::asio::buffer(m_header_in_flight),
                                                             payload};
        m_writing = true;
        m_ws.binary(true);
        m_ws.async_write(
            frame, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
        return true;
    }
    return false;
}

void WebSocketSession::OnWrite(beast::error_code ec) {
    // Cleared first, or the Write below would return at once and sending would stop.
    m_writing = false;
    m_message_in_flight.reset();
    if (ec) return Leave();
    Write();
}

void WebSocketSession::Leave() {
    // A failed read, a failed write and a full answer queue can each lead here, so a second call
    // must do nothing.
    if (m_left) return;
    m_left = true;
    m_text.clear();
    for (auto& s : m_subscriptions) s.waiting.reset();
    // The handlers still pending hold the session until they have run.
    m_server.sessions.erase(shared_from_this());
}

}  // namespace rangix_view
