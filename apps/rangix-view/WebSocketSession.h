#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ServerState.h"

namespace rangix_view {

/// One Foxglove WebSocket client: sends serverInfo and the channels on connect, takes subscribe and
/// unsubscribe, and sends each subscribed channel's newest message. While a write is under way, a newer
/// message of a channel replaces the one waiting (counted as dropped), so at most one message per channel
/// waits. Malformed client messages are answered with an error status; a client that does not read its
/// answers is disconnected.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
  public:
    WebSocketSession(boost::beast::tcp_stream&& stream, ConnectionTicket ticket, ViewServer::Impl& server);
    ~WebSocketSession();

    /// Completes the upgrade `request`, answering with `subprotocol` (one ChooseSubprotocol chose): both
    /// Foxglove names carry the same messages.
    void Run(boost::beast::http::request<boost::beast::http::empty_body>&& request, std::string subprotocol);
    /// `message` is the newest of the channel at `channel_index` (I/O thread).
    void Offer(std::size_t channel_index, const std::shared_ptr<const OutgoingMessage>& message);

  private:
    struct Subscription {
        bool active = false;
        uint32_t id = 0;
        std::shared_ptr<const OutgoingMessage> waiting;
    };

    void OnAccept(boost::beast::error_code ec);
    void Read();
    void OnRead(boost::beast::error_code ec);
    void HandleText(const std::string& text);
    void Subscribe(const nlohmann::json& subscriptions);
    void Unsubscribe(const nlohmann::json& subscription_ids);
    void SendStatus(int level, const std::string& message);
    void QueueText(std::string text);
    void Write();
    bool WriteNextMessage();
    void OnWrite(boost::beast::error_code ec);
    void Leave();

    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    boost::beast::flat_buffer m_read_buffer;
    ConnectionTicket m_ticket;
    ViewServer::Impl& m_server;
    bool m_accepted = false;
    bool m_writing = false;
    bool m_left = false;
    std::deque<std::string> m_text;             ///< answers waiting to be written, before any message
    std::vector<Subscription> m_subscriptions;  ///< one per channel, in channel order
    std::size_t m_next_channel = 0;             ///< where the search for a waiting message begins
    std::string m_text_in_flight;
    std::array<uint8_t, 13> m_header_in_flight{};
    std::shared_ptr<const OutgoingMessage> m_message_in_flight;
    uint64_t m_frames_dropped = 0;
};

}  // namespace rangix_view
