/*
 * Decides from a request's headers and target whether the viewer answers it. Host and origin
 * checks both reduce their input to a bare lower-case host with HostOf and then compare it as a
 * loopback name, as an address or as a configured entry. The token is looked for in the query
 * first and in a cookie second; the cookie and the printed URL are built here too, so the names
 * written and the names searched for stay the same. The functions keep no state: what they need
 * comes from AccessRules and the arguments.
 */
#include "Access.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include <boost/asio/ip/address.hpp>

namespace rangix_view {
namespace asio = boost::asio;
using boost::beast::string_view;

namespace {
constexpr char kTokenParameter[] = "token";
constexpr char kTokenCookie[] = "rangix-view-token-";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

/// Compares in time independent of where the texts differ, so that the token cannot be guessed byte by
/// byte from answer times.
bool SameSecret(string_view a, const std::string& b) {
    // The loop indexes both texts by the length of b, so it needs equal sizes.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < b.size(); ++i)
        difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return difference == 0;
}

/// An IPv4 client of a socket bound to "::" arrives as ::ffff:a.b.c.d; it is the address a.b.c.d.
asio::ip::address Unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

bool SameAddress(const std::string& a, const std::string& b) {
    boost::system::error_code ec_a, ec_b;
    const auto x = asio::ip::make_address(a, ec_a);
    const auto y = asio::ip::make_address(b, ec_b);
    return !ec_a && !ec_b && Unmapped(x) == Unmapped(y);
}

/// The value of `name` in a list of `name=value` pairs separated by `separator` (and blanks); or none.
bool FindPair(string_view list, char separator, string_view name, string_view& value) {
    // The first pair with the name wins, and its value runs from the first '=' on: "a=1; b=x=y"
    // searched for b gives "x=y". Nothing is unescaped, and `value` points into `list`, so it
    // lives no longer than that text.
    while (!list.empty()) {
        const auto end = std::min(list.find(separator), list.size());
        string_view pair = list.substr(0, end);
        list = end < list.size() ? list.substr(end + 1) : string_view();
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto equals = pair.find('=');
        if (equals != string_view::npos && pair.substr(0, equals) == name) {
            value = pair.substr(equals + 1);
            return true;
        }
    }
    return false;
}
}  // namespace

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    const std::string suffix = ".localhost";
    // The host must be longer than the suffix, so ".localhost" alone does not pass. Case is not
    // folded here; callers pass what HostOf made lower case.
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    return !ec && Unmapped(address).is_loopback();
}

std::string HostOf(string_view authority) {
    std::string host;
    // "[::1]:8080" gives "::1" and "Box:80" gives "box". An IPv6 address without brackets has a
    // second colon and gives an empty host, as its port could not be told apart.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == string_view::npos) return {};
        const string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        host = Lower(authority.substr(1, close - 1));
    } else {
        const auto colon = authority.find(':');
        host = Lower(authority.substr(0, colon));
        if (colon != string_view::npos && authority.find(':', colon + 1) != string_view::npos) return {};
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    // Other characters, such as '@', '/' or '%', make the whole host empty, which the callers
    // refuse.
    const bool plain = std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
    return plain ? host : std::string();
}

bool HostAllowed(const AccessRules& rules, string_view host_header, const std::string& local_address) {
    const std::string host = HostOf(host_header);
    if (host.empty()) return false;
    // With a wildcard bound address, `local_address` is what recognises the address the client
    // really connected to.
    if (IsLoopbackHost(host) || SameAddress(host, rules.bound_address) || SameAddress(host, local_address))
        return true;
    for (const auto& allowed : rules.allowed_hosts) {
        // The host has lost its port and brackets by now, so an allowed entry matches only when
        // written without them.
        if (host == Lower(allowed) || SameAddress(host, allowed)) return true;
    }
    return false;
}

std::string NormalizeOrigin(const std::string& origin) {
    std::string out = Lower(origin);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool OriginAllowed(const AccessRules& rules, string_view origin, string_view host_header) {
    if (origin.empty()) return true;
    const std::string lower = Lower(origin);
    const auto separator = lower.find("://");
    if (separator == std::string::npos || separator == 0) return false;  // "null" among them
    const std::string scheme = lower.substr(0, separator);
    if (scheme != "http" && scheme != "https") return true;
    const std::string normal = NormalizeOrigin(lower);
    const std::string authority = normal.substr(separator + 3);
    const std::string host = HostOf(authority);
    if (host.empty()) return false;
    // The port is part of this comparison: a page from box:8000 is not the own origin of box:9000
    // and needs an allowed entry, unless its host is loopback.
    if (IsLoopbackHost(host) || authority == Lower(host_header)) return true;
    // Entries are compared as they stand, so they must have gone through NormalizeOrigin before.
    return std::find(rules.allowed_origins.begin(), rules.allowed_origins.end(), normal) !=
           rules.allowed_origins.end();
}

TokenSource PresentedToken(const AccessRules& rules, string_view target, string_view cookie_header) {
    if (rules.token.empty()) return TokenSource::kQuery;
    string_view value;
    const auto query = target.find('?');
    if (query != string_view::npos) {
        string_view parameters = target.substr(query + 1);
        parameters = parameters.substr(0, parameters.find('#'));
        // A wrong token in the query does not end the search; a valid cookie still lets the
        // request through.
        if (FindPair(parameters, '&', kTokenParameter, value) && SameSecret(value, rules.token))
            return TokenSource::kQuery;
    }
    // Browsers do not separate cookies by port, so the port in the name keeps two viewers on one
    // host from overwriting each other's token.
    const std::string cookie = kTokenCookie + std::to_string(rules.port);
    if (FindPair(cookie_header, ';', cookie, value) && SameSecret(value, rules.token))
        return TokenSource::kCookie;
    return TokenSource::kNone;
}

std::string TokenCookie(const AccessRules& rules) {
    return kTokenCookie + std::to_string(rules.port) + "=" + rules.token +
           "; Path=/; HttpOnly; SameSite=Strict";
}

std::string GenerateToken() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        // Eight digits and the terminating zero. The padding keeps leading zeros, so four draws
        // always give 32 characters.
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

std::string ServingUrl(const std::string& scheme, const std::string& address, uint16_t port,
                       const std::string& token) {
    const bool v6 = address.find(':') != std::string::npos;
    std::string url =
        scheme + "://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
    // The token is added without escaping, so it has to consist of characters a URL takes as they
    // are; GenerateToken's digits do.
    if (!token.empty()) url += std::string("?") + kTokenParameter + "=" + token;
    return url;
}

}  // namespace rangix_view
