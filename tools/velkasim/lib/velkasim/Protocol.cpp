/*
 * Recognises the host's control packets and builds the read reply. Each parser tests the length
 * before it touches a byte, then compares the markers, and gives an empty result or false on a
 * mismatch. Words are assembled byte by byte, so the result depends on neither the machine's byte
 * order nor alignment.
 */
#include "velkasim/Protocol.h"

namespace velkasim {
namespace {

constexpr uint32_t kCmdHeader1 = 0xA5A50011;
constexpr uint32_t kCmdHeader2 = 0xAABBCCDD;
constexpr uint32_t kRegWriteFlag = 0xB2B2A3A3;
constexpr uint32_t kCmdEnd = 0xA5A6A7A8;
constexpr std::size_t kMaxWritePacket = 1472;
constexpr uint32_t kReadRequestFlag = 0xE2E2E2E2;
constexpr uint32_t kReadRequestEnd = 0xA2A3A8A9;
constexpr uint32_t kReadReplyFlag = 0xE3E3E3E3;
constexpr uint32_t kReadReplyEnd = 0xA2A3A8A9;
constexpr uint32_t kGalvanoHeader = 0xE5E5E5E5;
constexpr uint32_t kGalvanoEnd = 0xA7A7A7A7;
constexpr std::size_t kMaxGalvanoPacket = 1028;

// Bytes are widened to unsigned before the shift, as p[3] << 24 on a promoted int could overflow.
// The bytes 11 00 A5 A5 give 0xA5A50011.
uint32_t Word32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Word16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<std::vector<RegisterWrite>> ParseWritePacket(const uint8_t* data, std::size_t size) {
    // Eight header bytes, ten per write and a four-byte end marker: 22 bytes hold one write, 32
    // hold two.
    if (size < 22 || size > kMaxWritePacket || (size - 12) % 10 != 0) return std::nullopt;
    if (Word32(data) != kCmdHeader1 || Word32(data + 4) != kCmdHeader2 || Word32(data + size - 4) != kCmdEnd)
        return std::nullopt;
    std::vector<RegisterWrite> writes;
    for (std::size_t at = 8; at + 4 < size; at += 10) {
        // One wrong flag rejects the whole packet, so a caller never gets part of its writes.
        if (Word32(data + at) != kRegWriteFlag) return std::nullopt;
        writes.push_back({Word16(data + at + 4), Word32(data + at + 6)});
    }
    return writes;
}

std::optional<uint16_t> ParseReadRequest(const uint8_t* data, std::size_t size) {
    if (size != kReadRequestSize || Word32(data) != kReadRequestFlag || Word32(data + 6) != kReadRequestEnd)
        return std::nullopt;
    return Word16(data + 4);
}

bool IsGalvanometerTablePacket(const uint8_t* data, std::size_t size) {
    if (size < 12 || size > kMaxGalvanoPacket || size % 2 != 0) return false;
    // Six bytes precede the table and four follow it. The count word is one more than the number
    // of values: 20 bytes hold 5 values and carry the count 6.
    const std::size_t values = (size - 10) / 2;
    return Word32(data) == kGalvanoHeader && Word16(data + 4) == values + 1 &&
           Word32(data + size - 4) == kGalvanoEnd;
}

std::array<uint8_t, kReadReplySize> MakeReadReply(uint16_t address, uint32_t value) {
    std::array<uint8_t, kReadReplySize> reply{};
    Put32(reply.data(), kReadReplyFlag);
    reply[4] = static_cast<uint8_t>(address);
    reply[5] = static_cast<uint8_t>(address >> 8);
    Put32(reply.data() + 6, value);
    Put32(reply.data() + 10, kReadReplyEnd);
    return reply;
}

std::optional<std::size_t> RegisterIndex(uint16_t address) {
    // Registers are four bytes apart: 0x2C gives index 11, 0x2E is unaligned, and 192 lies just
    // past the end.
    if (address % 4 != 0 || address / 4 >= kRegisterCount) return std::nullopt;
    return address / 4;
}

}  // namespace velkasim
