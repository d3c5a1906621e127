#pragma once

#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace rangix_view {

/// Who may use the viewer. A browser sends the page's origin with every WebSocket upgrade and the name it
/// looked up as Host: the first tells a page of another site from our own, the second tells a request
/// that reached us through a name the user never chose (DNS rebinding) from one that did.
struct AccessRules {
    std::string bound_address;                 ///< the address served on, as a literal (no brackets)
    std::vector<std::string> allowed_hosts;    ///< --allow-host: names or addresses, any port
    std::vector<std::string> allowed_origins;  ///< --allow-origin: "scheme://host[:port]"
    std::string token;                         ///< asked of every request; empty: none asked
    uint16_t port = 0;                         ///< the port served on: names the token's cookie
};

/// True for names and addresses that reach this machine only: localhost (and *.localhost), 127.0.0.0/8,
/// ::1 and their IPv4-mapped forms. `host` is without port and brackets.
bool IsLoopbackHost(const std::string& host);

/// The host of a Host header or an origin's authority, lower case, without port, brackets or a trailing
/// dot; empty when it is not well formed.
std::string HostOf(boost::beast::string_view authority);

/// The Host header names this machine as the user chose: a loopback name, the address served on, the
/// address this connection reached (`local_address`), or a name given with --allow-host.
bool HostAllowed(const AccessRules& rules, boost::beast::string_view host_header,
                 const std::string& local_address);

/// A WebSocket upgrade may go ahead: no Origin (a native client), an origin no web page can send (file://
/// and the custom schemes of desktop apps, but never "null", which a sandboxed page sends), the page's
/// own origin (its authority is the request's Host), a loopback origin, or one given with --allow-origin.
bool OriginAllowed(const AccessRules& rules, boost::beast::string_view origin,
                   boost::beast::string_view host_header);

/// The origin as --allow-origin takes it: lower case, without a trailing slash.
std::string NormalizeOrigin(const std::string& origin);

/// Where the token came with the request: the query parameter "token", or the cookie the page was given.
enum class TokenSource { kNone, kQuery, kCookie };
/// How the request presents the token; kNone also when it presents a wrong one. Always kQuery when no
/// token is asked (nothing to present).
TokenSource PresentedToken(const AccessRules& rules, boost::beast::string_view target,
                           boost::beast::string_view cookie_header);

/// The Set-Cookie value that lets the page's own requests (its script, three.js) carry the token.
std::string TokenCookie(const AccessRules& rules);

/// A fresh random token: 128 bits in hexadecimal.
std::string GenerateToken();

/// "http://HOST:PORT/" with HOST in brackets for IPv6, and "?token=..." when a token is asked.
std::string ServingUrl(const std::string& scheme, const std::string& address, uint16_t port,
                       const std::string& token);

}  // namespace rangix_view
