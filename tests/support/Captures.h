#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <rangix/DeviceParams.h>

namespace rangix::test {

/// Link-layer types of captures, as libpcap numbers them (DLT_ values) and writes them (LINKTYPE_).
enum class Link : uint32_t {
    Ethernet = 1,
    Null = 0,           ///< BSD loopback, address family in the capturing host's order
    Loop = 108,         ///< BSD loopback, address family big-endian
    Raw = 101,          ///< raw IP
    LinuxCooked = 113,  ///< Linux cooked v1
    LinuxCooked2 = 276,
    Ieee80211 = 105,  ///< a link type without IPv4 headers where the reader looks
};

/// How to build one IPv4/UDP datagram; defaults are the scanner's measurement datagram to port 2368.
struct DatagramFields {
    uint16_t dst_port = 2368;
    uint8_t protocol = 17;       ///< IPv4 protocol number (6 TCP)
    uint16_t fragment = 0x4000;  ///< flags and fragment offset (0x2000 more fragments)
    int udp_length = -1;         ///< -1: header + payload
    int total_length = -1;       ///< -1: the datagram's real length
    uint8_t header_words = 5;    ///< IHL
};

/// An IPv4 datagram carrying `payload` as UDP (or as the payload of another protocol).
std::string IPv4Datagram(const std::string& payload, const DatagramFields& fields = {});
/// The bytes of `packet` as a string.
std::string PacketBytes(const tovan::lidar::VelkaFPGAData& packet);

/// `network` (an IPv4 datagram, or another protocol's bytes with `ether_type`) framed for `link`; with
/// `vlan`, an Ethernet frame carries one 802.1Q tag.
std::string Frame(Link link, const std::string& network, uint16_t ether_type = 0x0800, bool vlan = false);

/// One packet record of a capture: `bytes` as captured; `original` the length on the wire (-1: as captured).
struct CapturedPacket {
    std::string bytes;
    int64_t original = -1;
    uint64_t time_ns = 0;
};

/// The bytes of a classic pcap file (nanosecond time stamps) of `link` holding `packets`.
std::string PcapFile(Link link, const std::vector<CapturedPacket>& packets);

}  // namespace rangix::test
