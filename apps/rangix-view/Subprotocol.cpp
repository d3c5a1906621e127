/*
 * Picks the subprotocol to answer with by walking the whole comma-separated offer before deciding,
 * so the position of a name has no effect.
 */
#include "Subprotocol.h"

namespace rangix_view {

std::string ChooseSubprotocol(std::string_view offered) {
    bool sdk = false;
    bool websocket = false;
    while (!offered.empty()) {
        const std::size_t comma = offered.find(',');
        std::string_view token = offered.substr(0, comma);
        offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
        const auto first = token.find_first_not_of(" \t");
        // Empty items, as in "a,,b", are skipped.
        if (first == std::string_view::npos) continue;
        token = token.substr(first, token.find_last_not_of(" \t") - first + 1);
        // Names must match exactly, including their case.
        sdk = sdk || token == kFoxgloveSdkSubprotocol;
        websocket = websocket || token == kFoxgloveWebSocketSubprotocol;
    }
    if (sdk) return kFoxgloveSdkSubprotocol;
    if (websocket) return kFoxgloveWebSocketSubprotocol;
    return {};
}

}  // namespace rangix_view
