#pragma once

#include <string>
#include <string_view>

namespace rangix_view {

/// The Foxglove WebSocket subprotocol of the current Foxglove app and bridge. Its messages are those of
/// the older name below; only the name differs.
constexpr char kFoxgloveSdkSubprotocol[] = "foxglove.sdk.v1";
/// The name older Foxglove apps, and the programs forked from them, ask for.
constexpr char kFoxgloveWebSocketSubprotocol[] = "foxglove.websocket.v1";

/// The subprotocol to answer a WebSocket upgrade whose Sec-WebSocket-Protocol header is `offered` (a
/// comma-separated list): foxglove.sdk.v1 when the client offers it, else foxglove.websocket.v1 when
/// offered, else empty (the upgrade is refused). A client names what it speaks; the order of its list
/// only tells its preference, and the newer name wins here whatever its place.
std::string ChooseSubprotocol(std::string_view offered);

}  // namespace rangix_view
