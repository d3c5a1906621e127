#pragma once

#include <memory>
#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ServerState.h"

namespace rangix_view {

/// One connection before (or without) a WebSocket upgrade: serves the page's files with GET and HEAD,
/// and hands a WebSocket upgrade asking for a Foxglove subprotocol to a WebSocketSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(boost::asio::ip::tcp::socket&& socket, ConnectionTicket ticket, ViewServer::Impl& server);
    void Run();

  private:
    void ReadRequest();
    void OnRead(boost::beast::error_code ec);
    void Upgrade(boost::beast::http::request<boost::beast::http::empty_body>&& request);
    void ServeFile(const boost::beast::http::request<boost::beast::http::empty_body>& request);
    void SendError(const boost::beast::http::request<boost::beast::http::empty_body>& request,
                   boost::beast::http::status status, const std::string& text);
    template <class BODY_T>
    void Send(boost::beast::http::response<BODY_T>&& response);
    void Close();

    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> m_parser;
    std::shared_ptr<void> m_response;  ///< the response being written
    bool m_set_cookie = false;         ///< the next response gives the page the token's cookie
    ConnectionTicket m_ticket;
    ViewServer::Impl& m_server;
};

}  // namespace rangix_view
