/*
 * Serialises measurement packets into a pcap file by hand, without a capture library. The
 * constructor writes the file header. Each packet then goes out as a record header, the Ethernet,
 * IPv4 and UDP headers from FrameHeaders, and the packet's own bytes. pcap fields are
 * little-endian while network headers are big-endian, so the two kinds of helper must not be
 * swapped. Stream errors are turned into BadFile by Check, and Close at the end reports what
 * buffering had held back.
 */
#include "CaptureWriter.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "../Exceptions.h"

namespace tovan::lidar {
namespace {

// Classic pcap layout: a 24-byte file header, then a 16-byte record header before each packet, all in the
// writer's byte order (little-endian here; the magic tells readers so). This magic announces nanosecond
// time stamps.
constexpr uint32_t kMagicNanoseconds = 0xA1B23C4D;
constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 4;
// Ethernet rather than raw IP: replay tools send a capture's frames as they stand, and an interface takes
// Ethernet frames.
constexpr uint32_t kLinkTypeEthernet = 1;
constexpr std::size_t kEthernetHeader = 14;
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::size_t kIPv4Header = 20;
constexpr std::size_t kUdpHeader = 8;
// The IPv4 total length, which goes into a 16-bit field. kFrame adds the Ethernet header and is
// the length given in each pcap record.
constexpr std::size_t kDatagram = kIPv4Header + kUdpHeader + VELKA_FPGA_RAW_DATA_SIZE;
constexpr std::size_t kFrame = kEthernetHeader + kDatagram;
constexpr uint32_t kSnapLength = 65535;
constexpr uint8_t kTimeToLive = 64;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint16_t kDontFragment = 0x4000;

// Shifts rather than copies memory, so the result does not depend on the host's byte order: 2368
// (0x0940) becomes the bytes 40 09.
template <class Int>
void Little(char* out, Int value) {
    for (std::size_t i = 0; i < sizeof(Int); ++i) out[i] = static_cast<char>(value >> (8 * i) & 0xFF);
}
void Big16(unsigned char* out, uint16_t value) {
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value & 0xFF);
}
void Big32(unsigned char* out, uint32_t value) {
    Big16(out, static_cast<uint16_t>(value >> 16));
    Big16(out + 2, static_cast<uint16_t>(value & 0xFFFF));
}

/// The one's-complement sum of the header's 16-bit words, folded and inverted (RFC 791).
uint16_t HeaderChecksum(const unsigned char* header, std::size_t size) {
    uint32_t sum = 0;
    // Takes whole words, so an odd last byte would be left out; the 20-byte header has none.
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Folding adds the carries back in: a sum of 0x2B3C4 becomes 0xB3C4 + 2 = 0xB3C6, and inverted
    // 0x4C39.
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

std::array<unsigned char, kEthernetHeader + kIPv4Header + kUdpHeader> FrameHeaders(uint16_t ip_id,
                                                                                   uint16_t udp_port) {
    // Zero-filled, so fields not set below, both checksums among them, start as 0.
    std::array<unsigned char, kEthernetHeader + kIPv4Header + kUdpHeader> h{};
    std::memcpy(h.data(), CaptureWriter::kHostMac, 6);
    std::memcpy(h.data() + 6, CaptureWriter::kScannerMac, 6);
    Big16(h.data() + 12, kEtherTypeIPv4);
    unsigned char* ip = h.data() + kEthernetHeader;
    ip[0] = 0x45;  // version 4, five words of header
    Big16(ip + 2, static_cast<uint16_t>(kDatagram));
    Big16(ip + 4, ip_id);
    Big16(ip + 6, kDontFragment);
    ip[8] = kTimeToLive;
    ip[9] = kProtocolUdp;
    Big32(ip + 12, CaptureWriter::kScannerAddress);
    Big32(ip + 16, CaptureWriter::kHostAddress);
    // Comes after the other IPv4 fields are set and while bytes 10 and 11 are still 0, because the
    // sum covers them all.
    Big16(ip + 10, HeaderChecksum(ip, kIPv4Header));
    unsigned char* udp = ip + kIPv4Header;
    Big16(udp, CaptureWriter::kScannerPort);
    Big16(udp + 2, udp_port);
    Big16(udp + 4, static_cast<uint16_t>(kUdpHeader + VELKA_FPGA_RAW_DATA_SIZE));
    // UDP checksum 0: not computed, which IPv4 allows; readers do not flag it.
    return h;
}

}  // namespace

CaptureWriter::CaptureWriter(const std::string& filename, uint16_t udp_port)
    : m_filename(filename), m_udp_port(udp_port) {
    // Checked before the file is opened, so a refused port does not truncate an existing file.
    if (udp_port == 0) throw std::invalid_argument("CaptureWriter: the UDP port must not be 0");
    m_out.open(filename, std::ios::binary | std::ios::trunc);
    if (!m_out) throw BadFile("CaptureWriter: the capture file can't be created: " + filename);
    char header[24] = {};
    Little(header, kMagicNanoseconds);
    Little(header + 4, kVersionMajor);
    Little(header + 6, kVersionMinor);
    Little(header + 16, kSnapLength);
    Little(header + 20, kLinkTypeEthernet);
    m_out.write(header, sizeof header);
    Check("header");
}

void CaptureWriter::Write(const VelkaFPGAData& packet, uint64_t capture_ns) {
    char record[16];
    // Splits the time as the nanosecond magic requires: 1,500,000,000 ns is stored as 1 and
    // 500,000,000.
    Little(record, static_cast<uint32_t>(capture_ns / 1'000'000'000u));
    Little(record + 4, static_cast<uint32_t>(capture_ns % 1'000'000'000u));
    // Captured and original length are equal because the frame is stored whole. Both count
    // VELKA_FPGA_RAW_DATA_SIZE for the payload, so sizeof packet must match it or the next record
    // would be looked for at the wrong place.
    Little(record + 8, static_cast<uint32_t>(kFrame));
    Little(record + 12, static_cast<uint32_t>(kFrame));
    // The IPv4 identification goes up by one per packet and wraps from 65535 to 0.
    const auto headers = FrameHeaders(m_ip_id++, m_udp_port);
    m_out.write(record, sizeof record);
    m_out.write(reinterpret_cast<const char*>(headers.data()), static_cast<std::streamsize>(headers.size()));
    m_out.write(reinterpret_cast<const char*>(&packet), sizeof packet);
    Check("packet");
    ++m_packets;
}

void CaptureWriter::Close() {
    // A second call does nothing, nor does a call after a failed write, since Check has already
    // closed the stream.
    if (!m_out.is_open()) return;
    m_out.flush();
    Check("packet");
    m_out.close();
    if (m_out.fail()) throw BadFile("CaptureWriter: the capture file can't be closed: " + m_filename);
}

void CaptureWriter::Check(const char* what) {
    if (!m_out) {
        // Closing does not clear the error state, so a later Write fails here again.
        m_out.close();
        throw BadFile(std::string("CaptureWriter: the ") + what + " can't be written to " + m_filename);
    }
}

}  // namespace tovan::lidar
