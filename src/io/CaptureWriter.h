#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "../DeviceParams.h"
#include "../Export.h"

namespace tovan::lidar {

/// Writes measurement packets as a classic pcap capture (nanosecond time stamps, link type raw IPv4): each
/// packet an IPv4/UDP datagram from the scanner (192.168.1.200, port 2369) to the host's data port 2368
/// (192.168.1.100), as the scanner sends it. Any capture tool reads the file; the capture reader reads it
/// back with the same packets and times.
class RANGIX_API CaptureWriter {
  public:
    static constexpr uint32_t kScannerAddress = 0xC0A801C8;  ///< 192.168.1.200
    static constexpr uint32_t kHostAddress = 0xC0A80164;     ///< 192.168.1.100
    static constexpr uint16_t kScannerPort = 2369;           ///< UDP source port of every packet written
    static constexpr uint16_t kHostPort = 2368;  ///< UDP destination port: the scanner's data port

    /// Creates (truncating) `filename` and writes the capture's file header. Throws BadFile naming the file
    /// when it cannot be created or written.
    explicit CaptureWriter(const std::string& filename);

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
    uint16_t m_ip_id = 0;
};

}  // namespace tovan::lidar
