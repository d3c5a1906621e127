/*
 * Serves one HTTP connection as a chain of asynchronous steps: read a request, check its host and
 * then its token, and either answer it or hand the connection to a WebSocketSession. Each
 * completed answer starts the next read if the connection is kept alive, and closes it otherwise.
 * The pending operation's handler holds a shared pointer to the session, so the object lives as
 * long as something is under way and must be owned by a shared_ptr before Run is called. Only one
 * request is handled at a time, which lets the parser, response and cookie flag be plain members.
 */
#include "HttpSession.h"

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/beast/websocket.hpp>

#include "Access.h"
#include "StaticFiles.h"
#include "Subprotocol.h"
#include "WebSocketSession.h"

namespace rangix_view {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {
/// The longest a response may take to be written: the page's three.js is a megabyte.
constexpr auto kResponseTimeout = std::chrono::seconds(30);
/// The page runs its own script files only (no inline script, no eval), draws into its canvas, and talks
/// to the server it came from; no other site may frame it.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// A longer header makes the read fail, and OnRead then closes the connection without an answer.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;

}  // namespace

// The session takes over the ticket and holds it until it ends or passes it on with an upgrade.
// The server is kept by reference and has to outlive the session.
HttpSession::HttpSession(boost::asio::ip::tcp::socket&& socket, ConnectionTicket ticket,
                         ViewServer::Impl& server)
    : m_stream(std::move(socket)), m_ticket(std::move(ticket)), m_server(server) {}

void HttpSession::Run() { ReadRequest(); }

void HttpSession::ReadRequest() {
    // A parser takes one message only, so each request gets a new one. The buffer is kept, since
    // it may already hold the start of the next request.
    m_parser.emplace();
    m_parser->header_limit(kMaxHeaderBytes);
    // This deadline covers the whole read, and so also the idle time between two requests of a
    // kept-alive connection.
    m_stream.expires_after(m_server.options.handshake_timeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void HttpSession::OnRead(beast::error_code ec) {
    if (ec) return Close();  // closed, timed out, or not HTTP: nothing to answer
    auto request = m_parser->release();
    const AccessRules& access = m_server.options.access;
    const auto host = request[http::field::host];
    beast::error_code local_ec;
    const auto local = m_stream.socket().local_endpoint(local_ec);
    // If the local endpoint cannot be read, the empty string matches no address and the remaining
    // host rules decide.
    if (!HostAllowed(access, host, local_ec ? std::string() : local.address().to_string())) {
        // The host is the client's text and may be nearly as long as the header limit, so the
        // message takes 100 characters at most.
        m_server.Forbid("refused a request for host \"" + std::string(host.substr(0, 100)) +
                        "\" (a name this machine was not asked to serve; --allow-host NAME allows it)");
        return SendError(request, http::status::forbidden,
                         "rangix-view does not serve this host name (--allow-host NAME allows it)\n");
    }
    // Asked before the request is told apart as upgrade or file, so both need the token.
    const TokenSource token = PresentedToken(access, request.target(), request[http::field::cookie]);
    if (token == TokenSource::kNone) {
        m_server.Forbid("refused a request without the access token");
        return SendError(request, http::status::unauthorized,
                         "rangix-view asks for its access token: open the address it printed at start, "
                         "which ends in ?token=...\n");
    }
    if (websocket::is_upgrade(request)) return Upgrade(std::move(request));
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return SendError(request, http::status::method_not_allowed, "only GET and HEAD are served\n");
    // PresentedToken also returns kQuery when no token is configured, hence the second test. A
    // request that came with the cookie already does not get it again.
    m_set_cookie = token == TokenSource::kQuery && !access.token.empty();
    ServeFile(request);
}

void HttpSession::Upgrade(http::request<http::empty_body>&& request) {
    const auto origin = request[http::field::origin];
    // Checked for upgrades only: browsers let a page open a WebSocket to another site without the
    // cross-origin rules that keep it from reading ordinary responses.
    if (!OriginAllowed(m_server.options.access, origin, request[http::field::host])) {
        const std::string shown(origin.substr(0, 100));
        m_server.Forbid("refused a WebSocket from the page of " + shown + " (another site; --allow-origin " +
                        shown + " allows it)");
        return SendError(request, http::status::forbidden,
                         "rangix-view does not serve pages of this origin (--allow-origin allows it)\n");
    }
    const auto offered = request[http::field::sec_websocket_protocol];
    std::string subprotocol = ChooseSubprotocol(std::string_view(offered.data(), offered.size()));
    if (subprotocol.empty()) {
        return SendError(request, http::status::bad_request,
                         std::string("this WebSocket speaks the subprotocols ") + kFoxgloveSdkSubprotocol +
                             " and " + kFoxgloveWebSocketSubprotocol + " only\n");
    }
    // The deadline set for reading the request would otherwise still run in the moved stream and
    // cut the WebSocket off.
    m_stream.expires_never();
    // Stream and ticket are gone after this, so the session must not read, send or close any more.
    // It starts no further operation and is freed when the current handler returns.
    std::make_shared<WebSocketSession>(std::move(m_stream), std::move(m_ticket), m_server)
        ->Run(std::move(request), std::move(subprotocol));
}

void HttpSession::ServeFile(const http::request<http::empty_body>& request) {
    // Without a web root the path stays empty, and every file request is answered with 404.
    const std::string path = m_server.options.web_root.empty()
                                 ? std::string()
                                 : ResolveWebFile(m_server.options.web_root, std::string(request.target()));
    if (path.empty()) return SendError(request, http::status::not_found, "not found\n");
    beast::error_code ec;
    http::file_body::value_type body;
    body.open(path.c_str(), beast::file_mode::scan, ec);
    if (ec) return SendError(request, http::status::not_found, "not found\n");
    // Taken now because the body is moved into the response next.
    const auto size = body.size();
    http::response<http::file_body> response{std::piecewise_construct, std::make_tuple(std::move(body)),
                                             std::make_tuple(http::status::ok, request.version())};
    response.set(http::field::content_type, ContentType(path));
    response.set(http::field::cache_control, "no-cache");
    response.content_length(size);
    response.keep_alive(request.keep_alive());
    // HEAD reports the type and length of the file without sending it; the opened file is closed
    // when the unused response goes out of scope.
    if (request.method() == http::verb::head) {
        http::response<http::empty_body> head{http::status::ok, request.version()};
        head.set(http::field::content_type, ContentType(path));
        head.content_length(size);
        head.keep_alive(request.keep_alive());
        return Send(std::move(head));
    }
    Send(std::move(response));
}

void HttpSession::SendError(const http::request<http::empty_body>& request, http::status status,
                            const std::string& text) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    // A refusal does not end the connection by itself: if the client asked to keep it, the next
    // request is read after this answer.
    response.keep_alive(request.keep_alive());
    response.body() = text;
    // Derives Content-Length from the body, so it has to come after the text is set.
    response.prepare_payload();
    Send(std::move(response));
}

template <class BODY_T>
void HttpSession::Send(http::response<BODY_T>&& response) {
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set("Referrer-Policy", "no-referrer");
    if (m_set_cookie) response.set(http::field::set_cookie, TokenCookie(m_server.options.access));
    // The flag is spent on one response, whether that is the file or a 404, so later answers on
    // this connection do not repeat the cookie.
    m_set_cookie = false;
    // async_write only refers to the message, so it must stay at one address until the handler
    // runs. m_response keeps it alive until then, whatever its body type.
    auto held = std::make_shared<http::response<BODY_T>>(std::move(response));
    m_response = held;
    m_stream.expires_after(kResponseTimeout);
    // keep_alive is copied into the handler because the response is released there before the
    // value is tested.
    http::async_write(
        m_stream, *held,
        [self = shared_from_this(), keep_alive = held->keep_alive()](beast::error_code ec, std::size_t) {
            self->m_response.reset();
            if (ec || !keep_alive) return self->Close();
            self->ReadRequest();
        });
}

void HttpSession::Close() {
    beast::error_code ignored;
    // Ends the sending side first, so the client sees an orderly end of the data. An error is
    // ignored because the peer may already be gone.
    m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_stream.close();
}

}  // namespace rangix_view
