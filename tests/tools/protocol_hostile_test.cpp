// Hostile datagrams reaching the simulator: each case runs in a child process limited to 2 GiB of address
// space, on a buffer of exactly the datagram's size, and must be recognised as the one request it is, or
// as none, without reading beyond the datagram.

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velkasim/Protocol.h>

#include "support/Isolated.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low byte first whatever the machine's own byte order is: 0xA5A50011 goes out as 11
// 00 A5 A5.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

/// A write packet of `writes` register writes, each of register 0x34.
Bytes WritePacket(int writes) {
    // Two head words, ten bytes for each write and an end word make 12 + 10 * writes bytes: 146
    // writes give 1472 bytes, which must be accepted, and 147 give 1482, which must not.
    Bytes b;
    Put32(b, 0xA5A50011);
    Put32(b, 0xAABBCCDD);
    for (int i = 0; i < writes; ++i) {
        Put32(b, 0xB2B2A3A3);
        b.push_back(0x34);
        b.push_back(0x00);
        Put32(b, 0x07050301);
    }
    Put32(b, 0xA5A6A7A8);
    return b;
}

/// A galvanometer table packet of `values` values whose count word says `count`.
Bytes TablePacket(int values, uint16_t count) {
    // The count is passed separately from the number of values so that the two can disagree. In an
    // accepted packet it is one more than the number of values, as with 4 values and a count of 5.
    Bytes b;
    Put32(b, 0xE5E5E5E5);
    b.push_back(static_cast<uint8_t>(count));
    b.push_back(static_cast<uint8_t>(count >> 8));
    for (int i = 0; i < values; ++i) {
        b.push_back(0x00);
        b.push_back(0x08);
    }
    Put32(b, 0xA7A7A7A7);
    return b;
}

struct HostileDatagram {
    const char* why;
    Bytes datagram;
    std::string expected;  ///< "N writes", "read of A", "galvanometer table" or "nothing"
};

// GoogleTest finds this by argument type and prints the reason in failures instead of the
// datagram's contents.
void PrintTo(const HostileDatagram& c, std::ostream* os) { *os << c.why; }

class HostileSimulatorDatagram : public ::testing::TestWithParam<HostileDatagram> {};

TEST_P(HostileSimulatorDatagram, IsRecognisedWithinTheDatagram) {
    const Bytes& datagram = GetParam().datagram;
    const auto outcome = rangix::test::RunIsolated([&]() -> std::string {
        // A vector may own spare capacity in which a read past the end goes unnoticed; this block
        // ends where the datagram ends. For length 0 it is still a non-null pointer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size()]);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!datagram.empty()) std::memcpy(exact.get(), datagram.data(), datagram.size());
        std::string kinds;
        // The three recognisers are asked independently and their answers joined, so a datagram
        // taken for two kinds gives a text that matches no expected one.
        if (const auto writes = velkasim::ParseWritePacket(exact.get(), datagram.size()))
            kinds += std::to_string(writes->size()) + " writes";
        if (const auto address = velkasim::ParseReadRequest(exact.get(), datagram.size()))
            kinds += "read of " + std::to_string(*address);
        if (velkasim::IsGalvanometerTablePacket(exact.get(), datagram.size())) kinds += "galvanometer table";
        return kinds.empty() ? "nothing" : kinds;
    });
    // If the child did not come back normally, its text is no list of kinds, so it is shown here
    // and the comparison is skipped.
    ASSERT_TRUE(outcome.returned) << outcome.text;
    EXPECT_EQ(outcome.text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileSimulatorDatagram,
    ::testing::Values(HostileDatagram{"an empty datagram", {}, "nothing"},
                      HostileDatagram{"a write packet without writes", WritePacket(0), "nothing"},
                      HostileDatagram{"a write packet of one write", WritePacket(1), "1 writes"},
                      HostileDatagram{"the largest write packet", WritePacket(146), "146 writes"},
                      HostileDatagram{"a write packet one write too long", WritePacket(147), "nothing"},
                      HostileDatagram{"a write packet cut inside its end marker",
                                      [] {
                                          // Two writes make 32 bytes; dropping the last leaves 31,
                                          // with three of the end marker's four bytes in place.
                                          Bytes b = WritePacket(2);
                                          b.pop_back();
                                          return b;
                                      }(),
                                      "nothing"},
                      HostileDatagram{"a read request",
                                      {0xE2, 0xE2, 0xE2, 0xE2, 0x64, 0x00, 0xA9, 0xA8, 0xA3, 0xA2},
                                      "read of 100"},
                      HostileDatagram{"a read request cut by one byte",
                                      {0xE2, 0xE2, 0xE2, 0xE2, 0x64, 0x00, 0xA9, 0xA8, 0xA3},
                                      "nothing"},
                      HostileDatagram{"a table whose count matches", TablePacket(4, 5), "galvanometer table"},
                      HostileDatagram{"a table whose count claims more values than it holds",
                                      TablePacket(4, 0xFFFF), "nothing"},
                      HostileDatagram{"a table of odd length",
                                      [] {
                                          // The extra byte goes in right after the six bytes of
                                          // marker and count, turning 18 bytes into 19. Both
                                          // markers and the count stay intact, so the length alone
                                          // gives the packet away.
                                          Bytes b = TablePacket(4, 5);
                                          b.insert(b.begin() + 6, 0);
                                          return b;
                                      }(),
                                      "nothing"},
                      HostileDatagram{"a datagram of 64 KiB", Bytes(65507, 0xA5), "nothing"}),
    [](const auto& info) {
        std::string name = info.param.why;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

}  // namespace
