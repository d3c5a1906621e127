#pragma once

// The scanner's side of the control protocol: recognising the host's requests by their wire format and
// building the read reply. Every multi-byte field is little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velkasim {

/// Registers the simulator acts on (byte offsets in the register file).
constexpr uint16_t REG_ROTARY_MOTOR_CTL = 0x2C;        ///< bit 16: motor runs
constexpr uint16_t REG_LASER_CTL = 0x34;               ///< bit 0: laser on; bits 8-15: laser factor
constexpr uint16_t REG_GALVANO2_ANGLE_INTVL_1 = 0x7C;  ///< four 8-bit step counts
constexpr uint16_t REG_GALVANO2_ANGLE_INTVL_2 = 0x80;  ///< 12-bit codes 0 (bits 0-11) and 1 (bits 16-27)
constexpr uint16_t REG_GALVANO2_ANGLE_INTVL_3 = 0x84;  ///< 12-bit codes 2 and 3
constexpr uint16_t REG_GALVANO2_ANGLE_INTVL_4 = 0x88;  ///< 12-bit code 4
constexpr std::size_t kRegisterCount = 48;             ///< offsets 0 to 188

constexpr std::size_t kReadRequestSize = 10;
constexpr std::size_t kReadReplySize = 14;

struct RegisterWrite {
    uint16_t address = 0;
    uint32_t value = 0;
};

/// The writes of a write packet (12 + 10 n bytes, 1 <= n <= 146, every marker in place); empty otherwise.
std::optional<std::vector<RegisterWrite>> ParseWritePacket(const uint8_t* data, std::size_t size);

/// The register address of a 10-byte read request; empty for anything else.
std::optional<uint16_t> ParseReadRequest(const uint8_t* data, std::size_t size);

/// True for a galvanometer table packet (2 n + 10 bytes, 1 <= n <= 509, count word and markers right).
bool IsGalvanometerTablePacket(const uint8_t* data, std::size_t size);

/// The 14-byte reply to a read of `address` holding `value`.
std::array<uint8_t, kReadReplySize> MakeReadReply(uint16_t address, uint32_t value);

/// Index of `address` in the register file; empty for an address outside the map.
std::optional<std::size_t> RegisterIndex(uint16_t address);

}  // namespace velkasim
