// Hostile register-read replies, as any peer may send them: each case runs in a child process limited to
// 2 GiB of address space, on a buffer of exactly the datagram's size, and must be refused (or read) as
// the protocol says, never read beyond the datagram or crash.

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/protocol/packetgen.h>

#include "support/Isolated.h"

namespace tovan::lidar {
namespace {

using Bytes = std::vector<uint8_t>;

// Both the address and the value are little-endian: after four bytes 0xE3 come 64 00 for address
// 0x0064, then 78 56 34 12 for 0x12345678, then the four end bytes, 14 bytes in all.
const Bytes kReply = {0xE3, 0xE3, 0xE3, 0xE3, 0x64, 0x00, 0x78, 0x56, 0x34, 0x12, 0xA9, 0xA8, 0xA3, 0xA2};

struct HostileReply {
    const char* why;
    Bytes datagram;
    std::string expected;  ///< "value 0x..." or "refused"
};

void PrintTo(const HostileReply& c, std::ostream* os) { *os << c.why; }

// Edits one byte of a copy, so the length stays 14 and a refusal can only come from that byte. The
// index is not checked and must be below 14.
Bytes Changed(std::size_t index, uint8_t value) {
    Bytes b = kReply;
    b[index] = value;
    return b;
}

class HostileReadReply : public ::testing::TestWithParam<HostileReply> {};

TEST_P(HostileReadReply, IsReadOrRefusedWithinTheDatagram) {
    const Bytes& datagram = GetParam().datagram;
    const auto outcome = rangix::test::RunIsolated([&]() -> std::string {
        // A vector may own more memory than it holds, so the bytes move to an array that ends
        // exactly where the datagram does. For an empty datagram new[] still gives a non-null
        // pointer, so that case tests length 0 and not a null buffer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size()]);
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!datagram.empty()) std::memcpy(exact.get(), datagram.data(), datagram.size());
        uint32_t value = 0;
        if (!ParseReadRegisterReply(exact.get(), datagram.size(), value)) return "refused";
        char text[32];
        std::snprintf(text, sizeof text, "value 0x%08X", value);
        return text;
    });
    // The text is an answer to compare only if the child returned; otherwise it is printed to
    // explain the failure.
    ASSERT_TRUE(outcome.returned) << outcome.text;
    EXPECT_EQ(outcome.text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileReadReply,
    ::testing::Values(HostileReply{"the reply itself", kReply, "value 0x12345678"},
                      HostileReply{"an empty datagram", {}, "refused"},
                      HostileReply{"the first byte alone", {0xE3}, "refused"},
                      HostileReply{"a reply cut before its end marker",
                                   Bytes(kReply.begin(), kReply.begin() + 10), "refused"},
                      HostileReply{"a reply with a byte too many",
                                   [] {
                                       Bytes b = kReply;
                                       b.push_back(0xA2);
                                       return b;
                                   }(),
                                   "refused"},
                      HostileReply{"a measurement-sized datagram of markers", Bytes(1468, 0xE3), "refused"},
                      HostileReply{"a broken start marker", Changed(0, 0xE2), "refused"},
                      HostileReply{"a broken end marker", Changed(13, 0x00), "refused"},
                      HostileReply{"the address bytes are not examined", Changed(4, 0xFF),
                                   "value 0x12345678"}),
    [](const auto& info) {
        std::string name = info.param.why;
        // GoogleTest accepts only letters, digits and underscores in a case name. The cast matters
        // because isalnum is undefined for a negative char.
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

}  // namespace
}  // namespace tovan::lidar
