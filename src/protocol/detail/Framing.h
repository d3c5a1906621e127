#pragma once

// Framing of the three request kinds. Only the packet sets call these; they are exported for the tests,
// not installed.

#include <cstdint>
#include <vector>

#include "../../Export.h"
#include "../packetgen.h"

namespace tovan::lidar {

/// The write packet of `cmds`: header words, one flag-address-value record per write, end word. Empty
/// (after logging the reason) for no writes or more than fit into `VELKA_PKG_SIZE` bytes.
RANGIX_API std::vector<uint8_t> GenerateVEROPacket(const VelkaCommandPacket& cmds);

/// The 10-byte read request of `cmd`.
RANGIX_API std::vector<uint8_t> GenerateReadVEROPacket(const VelkaRegisterReadCommand& cmd);

/// The galvanometer table packet of `values`. Empty (after logging the reason) for no values or more
/// than fit into `VELKA_GALVANO_PKG_SIZE` bytes.
RANGIX_API std::vector<uint8_t> GenerateGalvanometerPacket(const std::vector<uint16_t>& values);

}  // namespace tovan::lidar
