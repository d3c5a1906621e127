#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "../DeviceParams.h"
#include "../Export.h"

namespace tovan::lidar {

/// Writes measurement packets as a classic pcap capture (nanosecond time stamps, link type Ethernet): each
/// packet an Ethernet frame holding an IPv4/UDP datagram from the scanner (192.168.1.200, port 2369) to
/// the host's data port (192.168.1.100, 2368 unless chosen), as the scanner sends it. The MAC addresses
/// are placeholders (locally administered, kScannerMac and kHostMac), so a replay tool can send the file
/// onto a network as it stands or rewrite them. Any capture tool reads the file; the capture reader reads
/// it back with the same packets and times.
class RANGIX_API CaptureWriter {
  public:
    static constexpr uint32_t kScannerAddress = 0xC0A801C8;  ///< 192.168.1.200
    static constexpr uint32_t kHostAddress = 0xC0A80164;     ///< 192.168.1.100
    static constexpr uint16_t kScannerPort = 2369;           ///< UDP source port of every packet written
    static constexpr uint16_t kHostPort = 2368;  ///< UDP destination port by default: the scanner's data port
    static constexpr uint8_t kScannerMac[6] = {0x02, 0x56, 0x4B, 0x00, 0x00, 0xC8};  ///< 02:56:4b:00:00:c8
    static constexpr uint8_t kHostMac[6] = {0x02, 0x56, 0x4B, 0x00, 0x00, 0x64};     ///< 02:56:4b:00:00:64

    /// Creates (truncating) `filename` and writes the capture's file header; the datagrams go to
    /// `udp_port`. Throws BadFile naming the file when it cannot be created or written, std::invalid_argument
    /// for port 0.
    explicit CaptureWriter(const std::string& filename, uint16_t udp_port = kHostPort);

    /// Appends one packet captured at `capture_ns` (nanoseconds since 1970, UTC). Throws BadFile when the
    /// write fails.
    void Write(const VelkaFPGAData& packet, uint64_t capture_ns);

    /// Flushes and closes the file; throws BadFile when the data could not be written. The destructor
    /// closes an unclosed file without reporting.
    void Close();

    /// Packets written so far.
    uint64_t Packets() const { return m_packets; }

  private:
    void Check(const char* what);

    std::string m_filename;
    std::ofstream m_out;
    uint64_t m_packets = 0;
    uint16_t m_udp_port;
    uint16_t m_ip_id = 0;
};

}  // namespace tovan::lidar
