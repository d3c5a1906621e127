#pragma once

#include <cstddef>
#include <cstdint>

namespace tovan::lidar::detail {

/// What one captured packet is to the capture reader.
enum class DatagramKind {
    Measurement,  ///< a whole measurement packet in a UDP datagram to the port
    NotIPv4,
    NotUDP,
    OtherPort,
    IPv4Fragment,
    SnapCut,
    TruncatedHeaders,
    BadLengths,
    NotMeasurement,
};

/// Where a link type puts the IPv4 header, or whether it carries none.
bool IsReadableLinkType(int link_type);

struct Datagram {
    DatagramKind kind = DatagramKind::NotIPv4;
    const unsigned char* payload = nullptr;  ///< the UDP payload, for Measurement only
    int udp_port = -1;                       ///< the UDP destination port, once the UDP header was read
    /// OtherPort only: the datagram is a whole measurement packet, to a port other than the one read.
    bool measurement_elsewhere = false;
};

/// Classifies one captured packet of `link_type` (a DLT_ value): `captured` bytes at `data` of a packet
/// that was `original` bytes long on the wire. Reads no byte at or beyond `data + captured`.
Datagram ClassifyPacket(int link_type, const unsigned char* data, std::size_t captured, std::size_t original,
                        uint16_t udp_port);

}  // namespace tovan::lidar::detail
