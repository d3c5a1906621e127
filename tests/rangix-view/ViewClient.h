#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace rangix::test {

/// A Foxglove WebSocket client over Beast's synchronous API, for driving the viewer's server.
class ViewClient {
  public:
    /// Connects to 127.0.0.1:`port` and completes the handshake asking for `subprotocol`; throws on failure.
    explicit ViewClient(uint16_t port, const std::string& subprotocol = "foxglove.websocket.v1");

    /// The next message as JSON; fails the test when it is binary.
    nlohmann::json ReadJson();
    /// The next message, text or binary; `binary` says which.
    std::string Read(bool& binary);
    void SendText(const std::string& text);
    void SendBinary(const std::string& bytes);
    void Subscribe(uint32_t subscription_id, uint32_t channel_id);
    /// Drops the TCP connection without a closing handshake.
    void Abort();

    boost::beast::websocket::stream<boost::beast::tcp_stream>& Stream() { return m_ws; }

  private:
    boost::asio::io_context m_ioc;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws{m_ioc};
};

/// A message data frame as the server sends it.
struct MessageData {
    uint8_t opcode = 0;
    uint32_t subscription_id = 0;
    uint64_t log_time_ns = 0;
    std::string payload;
};
MessageData ParseMessageData(const std::string& frame);

}  // namespace rangix::test
