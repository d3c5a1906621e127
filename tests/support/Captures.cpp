/*
 * Builds captures from the inside out: IPv4Datagram puts IP and UDP headers before a payload,
 * Frame puts a link-layer header before that, and PcapFile joins finished frames under a file
 * header, each with its record header. The bytes pass between the stages as strings, so a test can
 * replace or damage a layer in between. Network fields are written big-endian, the pcap fields
 * little-endian whatever the host.
 */
#include "support/Captures.h"

#include <cstring>

namespace rangix::test {
namespace {

// Overwrites in place, so `out` must already hold at + 2 bytes.
void Big16(std::string& out, std::size_t at, uint16_t v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xFF);
}

void AppendBig16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

template <class Int>
void AppendLittle(std::string& out, Int v) {
    // The shift binds tighter than the mask, so byte i comes from bit 8 * i upwards: 0xA1B23C4D
    // goes out as 4D 3C B2 A1.
    for (std::size_t i = 0; i < sizeof(Int); ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

}  // namespace

std::string PacketBytes(const tovan::lidar::VelkaFPGAData& packet) {
    return std::string(reinterpret_cast<const char*>(&packet), sizeof packet);
}

std::string IPv4Datagram(const std::string& payload, const DatagramFields& f) {
    const std::size_t header = std::size_t{f.header_words} * 4;
    // Never shorter than 20 bytes, because the fixed fields below are written up to byte 19; with
    // header_words of 3 the header claims 12 bytes but still occupies 20.
    std::string ip(header < 20 ? 20 : header, '\0');
    // Version 4 in the high nibble, so 5 words give 0x45; a count above 15 would spill into the
    // version.
    ip[0] = static_cast<char>(0x40 | f.header_words);
    Big16(ip, 4, 1);
    Big16(ip, 6, f.fragment);
    ip[8] = 64;
    ip[9] = static_cast<char>(f.protocol);
    const char addresses[] = {'\xC0', '\xA8', 1, '\xC8', 127, 0, 0, 1};
    std::memcpy(&ip[12], addresses, sizeof addresses);
    std::string body;
    if (f.protocol == 17) {
        AppendBig16(body, 2369);
        AppendBig16(body, f.dst_port);
        // With -1 the 8 header bytes are counted too, 108 for a payload of 100; a value from 0 up
        // is written unchecked, so a test can make it contradict the payload.
        AppendBig16(body, static_cast<uint16_t>(f.udp_length >= 0 ? f.udp_length : 8 + payload.size()));
        // A zero UDP checksum over IPv4 means that none was computed.
        AppendBig16(body, 0);
    }
    body += payload;
    const std::size_t total = ip.size() + body.size();
    Big16(ip, 2, static_cast<uint16_t>(f.total_length >= 0 ? f.total_length : total));
    return ip + body;
}

std::string Frame(Link link, const std::string& network, uint16_t ether_type, bool vlan) {
    std::string head;
    switch (link) {
        case Link::Ethernet:
            head.assign(12, '\x02');
            if (vlan) {
                // The tag sits between the MAC addresses and the real ether type; its second word,
                // 7, is VLAN 7 with priority 0.
                AppendBig16(head, 0x8100);
                AppendBig16(head, 7);
            }
            AppendBig16(head, ether_type);
            break;
        case Link::Null:
            // Little-endian family, 02 00 00 00 for IPv4, where Loop writes 00 00 00 02.
            AppendLittle<uint32_t>(head, ether_type == 0x0800 ? 2 : 30);
            break;
        case Link::Loop:
            head.assign(3, '\0');
            head.push_back(ether_type == 0x0800 ? 2 : 30);
            break;
        case Link::Raw:
        case Link::Ieee80211:
            break;
        case Link::LinuxCooked:
            head.assign(14, '\0');
            AppendBig16(head, ether_type);
            break;
        case Link::LinuxCooked2:
            AppendBig16(head, ether_type);
            head.append(18, '\0');
            break;
    }
    return head + network;
}

std::string PcapFile(Link link, const std::vector<CapturedPacket>& packets) {
    std::string out;
    // This magic announces nanosecond fractions, which is why the records below store the
    // remainder unscaled.
    AppendLittle<uint32_t>(out, 0xA1B23C4D);
    AppendLittle<uint16_t>(out, 2);
    AppendLittle<uint16_t>(out, 4);
    AppendLittle<uint32_t>(out, 0);
    AppendLittle<uint32_t>(out, 0);
    AppendLittle<uint32_t>(out, 262144);
    AppendLittle<uint32_t>(out, static_cast<uint32_t>(link));
    for (const auto& p : packets) {
        AppendLittle<uint32_t>(out, static_cast<uint32_t>(p.time_ns / 1'000'000'000u));
        AppendLittle<uint32_t>(out, static_cast<uint32_t>(p.time_ns % 1'000'000'000u));
        AppendLittle<uint32_t>(out, static_cast<uint32_t>(p.bytes.size()));
        // An `original` above bytes.size() describes a packet that the capture cut short.
        AppendLittle<uint32_t>(out, static_cast<uint32_t>(p.original >= 0 ? p.original : p.bytes.size()));
        out += p.bytes;
    }
    return out;
}

}  // namespace rangix::test
