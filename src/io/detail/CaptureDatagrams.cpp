#include "CaptureDatagrams.h"

#include <pcap/dlt.h>

#include "../../DeviceParams.h"

namespace tovan::lidar::detail {
namespace {

// Link layers carry their protocol numbers big-endian, except the BSD loopback header, which carries the
// address family in the capturing host's order: both orders of AF_INET (2) are taken.
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint32_t kLoopbackInet = 2;
constexpr uint32_t kLoopbackInetSwapped = 0x02000000;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kVlanTag = 4;
constexpr int kMaxVlanTags = 2;
constexpr std::size_t kLoopbackHeader = 4;
constexpr std::size_t kSllHeader = 16;
constexpr std::size_t kSll2Header = 20;
constexpr std::size_t kIPv4MinHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kFragmentOffset = 0x1FFF;

uint16_t Big16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Big32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

/// A packet cut short: by the snap length when the wire had more, otherwise a malformed packet.
DatagramKind Cut(std::size_t captured, std::size_t original) {
    return captured < original ? DatagramKind::SnapCut : DatagramKind::TruncatedHeaders;
}

struct NetworkLayer {
    bool known = false;  ///< the link header was whole
    bool ipv4 = false;
    std::size_t offset = 0;  ///< where the IPv4 header begins
};

NetworkLayer FindNetworkLayer(int link_type, const unsigned char* data, std::size_t captured) {
    NetworkLayer layer;
    switch (link_type) {
        case DLT_EN10MB: {
            if (captured < kEthernetHeader) return layer;
            std::size_t offset = kEthernetHeader;
            uint16_t type = Big16(data + 12);
            // A switch may tag the scanner's port, and a provider's network tag it again (QinQ: an outer
            // 802.1ad or 802.1Q tag before the inner 802.1Q one).
            for (int tags = 0; tags < kMaxVlanTags && (type == kEtherTypeVlan || type == kEtherTypeQinQ);
                 ++tags) {
                if (captured < offset + kVlanTag) return layer;
                type = Big16(data + offset + 2);
                offset += kVlanTag;
            }
            return {true, type == kEtherTypeIPv4, offset};
        }
        case DLT_NULL:
        case DLT_LOOP: {
            if (captured < kLoopbackHeader) return layer;
            const uint32_t family = Big32(data);
            return {true, family == kLoopbackInet || family == kLoopbackInetSwapped, kLoopbackHeader};
        }
        case DLT_RAW:
        case DLT_IPV4:
            if (captured < 1) return layer;
            return {true, (data[0] >> 4) == 4, 0};
        case DLT_LINUX_SLL:
            if (captured < kSllHeader) return layer;
            return {true, Big16(data + 14) == kEtherTypeIPv4, kSllHeader};
        case DLT_LINUX_SLL2:
            if (captured < kSll2Header) return layer;
            return {true, Big16(data) == kEtherTypeIPv4, kSll2Header};
        default:
            return layer;
    }
}

/// What the UDP datagram whose header begins at `udp_offset` carries, within `ip_payload` bytes of the
/// IPv4 datagram.
DatagramKind ClassifyPayload(const unsigned char* data, std::size_t captured, std::size_t original,
                             std::size_t udp_offset, std::size_t ip_payload) {
    const std::size_t udp_length = Big16(data + udp_offset + 4);
    if (udp_length < kUdpHeader || udp_length > ip_payload) return DatagramKind::BadLengths;
    const std::size_t payload_size = udp_length - kUdpHeader;
    const std::size_t payload_offset = udp_offset + kUdpHeader;
    if (payload_size != VELKA_FPGA_RAW_DATA_SIZE) return DatagramKind::NotMeasurement;
    if (captured - payload_offset < payload_size) return Cut(captured, original);
    if (!IsVelkaFPGAPacket(data + payload_offset, payload_size)) return DatagramKind::NotMeasurement;
    return DatagramKind::Measurement;
}

}  // namespace

bool IsReadableLinkType(int link_type) {
    switch (link_type) {
        case DLT_EN10MB:
        case DLT_NULL:
        case DLT_LOOP:
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_LINUX_SLL:
        case DLT_LINUX_SLL2:
            return true;
        default:
            return false;
    }
}

Datagram ClassifyPacket(int link_type, const unsigned char* data, std::size_t captured, std::size_t original,
                        uint16_t udp_port) {
    const NetworkLayer layer = FindNetworkLayer(link_type, data, captured);
    if (!layer.known) return {Cut(captured, original)};
    if (!layer.ipv4) return {DatagramKind::NotIPv4};

    const unsigned char* ip = data + layer.offset;
    const std::size_t ip_captured = captured - layer.offset;
    if (ip_captured < kIPv4MinHeader) return {Cut(captured, original)};
    if ((ip[0] >> 4) != 4) return {DatagramKind::NotIPv4};
    const std::size_t ip_header = std::size_t{ip[0] & 0x0Fu} * 4;
    const std::size_t ip_total = Big16(ip + 2);
    if (ip_header < kIPv4MinHeader || ip_total < ip_header) return {DatagramKind::BadLengths};
    if (ip_captured < ip_header) return {Cut(captured, original)};
    if ((Big16(ip + 6) & (kMoreFragments | kFragmentOffset)) != 0) return {DatagramKind::IPv4Fragment};
    if (ip[9] != kProtocolUdp) return {DatagramKind::NotUDP};

    const unsigned char* udp = ip + ip_header;
    if (ip_total < ip_header + kUdpHeader) return {DatagramKind::BadLengths};
    if (ip_captured < ip_header + kUdpHeader) return {Cut(captured, original)};
    const uint16_t destination = Big16(udp + 2);
    const DatagramKind kind =
        ClassifyPayload(data, captured, original, layer.offset + ip_header, ip_total - ip_header);
    if (destination != udp_port) {
        // Measurement packets to another port are told apart: they say which port the stream went to.
        return {DatagramKind::OtherPort, nullptr, destination, kind == DatagramKind::Measurement};
    }
    if (kind != DatagramKind::Measurement) return {kind, nullptr, destination};
    return {kind, data + layer.offset + ip_header + kUdpHeader, destination};
}

}  // namespace tovan::lidar::detail
