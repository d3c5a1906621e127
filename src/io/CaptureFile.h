#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../DeviceParams.h"
#include "../Export.h"
#include "../PointCloud.h"
#include "PacketTime.h"

namespace tovan::lidar {

/// The data port a scanner streams to unless it was set up otherwise.
constexpr uint16_t kDefaultCapturePort = 2368;

/// Which datagrams of a capture are the scanner's stream.
struct CaptureOptions {
    /// UDP destination port of the measurement datagrams; 0 finds it. A capture file is then searched
    /// first: the one port its measurement packets go to is read; of several, kDefaultCapturePort when it
    /// is among them, otherwise the capture is refused (UnsupportedFile naming the ports). A capture read
    /// from a stream cannot be searched and is read on kDefaultCapturePort.
    uint16_t udp_port = 0;
};

/// What reading a capture met. Every packet that is not a whole measurement datagram to the chosen port is
/// skipped and counted under the first reason that applies, so the counts add up to `Skipped()`. The frame
/// readers fill in the counts when the reading ends; while their per-frame function runs, only the frame
/// fields are current.
struct CaptureReadStatus {
    int link_type = -1;              ///< the capture's link-layer type (a DLT_ value of libpcap)
    uint64_t packets = 0;            ///< packets in the capture, read or skipped
    uint64_t measurements = 0;       ///< measurement datagrams decoded
    uint64_t not_ipv4 = 0;           ///< another network protocol (ARP, IPv6, ...)
    uint64_t not_udp = 0;            ///< IPv4 but another transport (TCP, ICMP, ...)
    uint64_t other_port = 0;         ///< UDP to another destination port
    uint64_t ipv4_fragments = 0;     ///< a fragment of an IPv4 datagram (the scanner's are never fragmented)
    uint64_t snap_cut = 0;           ///< the capture kept fewer bytes than the packet had (snap length)
    uint64_t truncated_headers = 0;  ///< the packet ends inside its link, IPv4 or UDP header
    uint64_t bad_lengths = 0;        ///< IPv4 or UDP length fields that contradict each other or the packet
    uint64_t not_measurement = 0;    ///< UDP to the port whose payload is not a measurement packet
    /// Why the capture ended before its end (a file cut off in a packet record, a damaged record); empty
    /// when it was read to its end. The packets before that place were read.
    std::string ended_early;
    /// UDP datagrams by destination port, of every port (the measurements' included).
    std::map<uint16_t, uint64_t> udp_ports;
    /// Whole measurement packets by destination port, of every port (those of the port read included):
    /// where the scanner's stream went when it was not the port read.
    std::map<uint16_t, uint64_t> measurement_ports;
    uint16_t udp_port = 0;    ///< the destination port read
    bool port_found = false;  ///< `udp_port` was found by searching the capture, not given

    /// The frame being passed to the per-frame function, while it runs: its packets and the capture times
    /// of its first and last packets (nanoseconds since 1970, UTC, as precise as the capture keeps them).
    uint32_t frame_packets = 0;
    uint64_t frame_first_capture_ns = 0;  ///< capture time of the frame's first packet (ns since 1970, UTC)
    uint64_t frame_last_capture_ns = 0;   ///< capture time of the frame's last packet (ns since 1970, UTC)
    /// The frame's packets in order, each with where its points end and its capture time: each point's own
    /// time, as motion compensation needs it.
    std::vector<PacketTime> frame_packet_times;

    /// True when datagrams of the scanner were damaged or the capture was cut off: data was passed over.
    /// Other traffic is expected in a capture and is no damage.
    bool Damaged() const { return snap_cut + truncated_headers + bad_lengths > 0 || !ended_early.empty(); }

    /// Packets skipped for any reason: the sum of the reasons' counts.
    uint64_t Skipped() const {
        return not_ipv4 + not_udp + other_port + ipv4_fragments + snap_cut + truncated_headers + bad_lengths +
               not_measurement;
    }
};

/// True when `filename` names a capture by its extension: ".pcap" or ".pcapng", in any case.
RANGIX_API bool IsCaptureFile(const std::string& filename);

/// Reads the measurement packets of a capture (.pcap or .pcapng, read with libpcap) one at a time, in
/// capture order. Takes IPv4/UDP datagrams to `options.udp_port` on Ethernet (one or two VLAN tags), BSD
/// loopback, raw IP and Linux cooked (v1 and v2) captures; everything else is skipped and counted.
class RANGIX_API CapturePacketReader {
  public:
    /// Throws NonexistentFile (empty name, missing file), UnsupportedFile (another extension, a link type
    /// without IPv4, measurement packets to several ports of which none was chosen) or BadFile (not a
    /// capture libpcap can open).
    explicit CapturePacketReader(const std::string& filename, const CaptureOptions& options = {});
    /// Reads from an open stream holding a capture, which the reader owns and closes (also when the
    /// constructor throws); `name` stands for the stream in error messages.
    CapturePacketReader(std::FILE* stream, const std::string& name, const CaptureOptions& options = {});
    ~CapturePacketReader();
    CapturePacketReader(const CapturePacketReader&) = delete;
    CapturePacketReader& operator=(const CapturePacketReader&) = delete;

    /// The next measurement packet and its capture time (nanoseconds since 1970, UTC, as precise as the
    /// capture keeps them); false at the end of the capture.
    bool Next(VelkaFPGAData& packet, uint64_t& capture_ns);
    /// What the reading met so far.
    const CaptureReadStatus& Status() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Receives one measurement packet of a capture and its capture time (nanoseconds since 1970, UTC);
/// returning false stops the reading.
using CapturePacketFunction = std::function<bool(const VelkaFPGAData& packet, uint64_t capture_ns)>;

/// Passes the measurement packets of a capture (.pcap or .pcapng, read with libpcap), in capture order, to
/// `on_packet`. Takes IPv4/UDP datagrams to `options.udp_port` on Ethernet (one or two VLAN tags), BSD
/// loopback, raw IP and Linux cooked (v1 and v2) captures; everything else is skipped and counted in
/// `status`. Throws NonexistentFile (empty name, missing file), UnsupportedFile (another extension, a link
/// type without IPv4) or BadFile (not a capture libpcap can open).
RANGIX_API void ForEachCapturePacket(const std::string& filename, const CapturePacketFunction& on_packet,
                                     CaptureReadStatus& status, const CaptureOptions& options = {});

/// As above on an open stream holding a capture, which is closed before the function returns or throws;
/// `name` stands for the stream in error messages.
RANGIX_API void ForEachCapturePacket(std::FILE* stream, const std::string& name,
                                     const CapturePacketFunction& on_packet, CaptureReadStatus& status,
                                     const CaptureOptions& options = {});

/// Reads a whole capture into `pointclouds`, one cloud per frame, as ReadPointCloudsFromSource reads a
/// recording: the last cloud is the frame under construction when reading stopped, and `callback`, if set,
/// receives every completed frame and stops the reading by returning false. A capture holds no settings:
/// `dev_param` must hold an initialised calibration and the operating parameters the capture was made
/// with, and is not changed. Throws as ForEachCapturePacket; what was skipped is told in `status`.
template <class T>
RANGIX_API void ReadPointCloudsFromCapture(const std::string& filename, const VelkaDeviceParameter& dev_param,
                                           std::vector<PointCloud<T>>& pointclouds,
                                           std::function<bool(PointCloud<T>&)> callback,
                                           CaptureReadStatus& status, const CaptureOptions& options = {});

/// Reads a capture frame by frame in the memory of one frame, as StreamPointCloudsFromSource reads a
/// recording: `on_frame` receives every completed frame (`complete` true) and, at the end, the frame then
/// under construction (`complete` false) when it holds any points. Returns the number of frames passed.
template <class T>
RANGIX_API std::size_t StreamPointCloudsFromCapture(const std::string& filename,
                                                    const VelkaDeviceParameter& dev_param,
                                                    const std::function<bool(PointCloud<T>&, bool)>& on_frame,
                                                    CaptureReadStatus& status,
                                                    const CaptureOptions& options = {});

/// One line for each reason packets of `filename` were skipped, and for an early end: what callers print.
RANGIX_API std::vector<std::string> DescribeCaptureSkips(const std::string& filename,
                                                         const CaptureReadStatus& status);

/// Which port was read and why, when the port was found rather than given or measurement packets went
/// to other ports as well: a line naming the port (and the others) for the log; empty otherwise.
RANGIX_API std::string DescribeCapturePort(const std::string& filename, const CaptureReadStatus& status);

/// Why a capture in which no measurement packet was read yielded none, with what to do about it: the
/// ports its measurement packets went to (and the port option to give), or what its traffic was.
RANGIX_API std::string ExplainNoMeasurements(const CaptureReadStatus& status);

/// \cond
extern template RANGIX_API void ReadPointCloudsFromCapture<PointXYZI>(
    const std::string&, const VelkaDeviceParameter&, std::vector<PointCloud<PointXYZI>>&,
    std::function<bool(PointCloud<PointXYZI>&)>, CaptureReadStatus&, const CaptureOptions&);
extern template RANGIX_API void ReadPointCloudsFromCapture<PointRawData>(
    const std::string&, const VelkaDeviceParameter&, std::vector<PointCloud<PointRawData>>&,
    std::function<bool(PointCloud<PointRawData>&)>, CaptureReadStatus&, const CaptureOptions&);
extern template RANGIX_API std::size_t StreamPointCloudsFromCapture<PointXYZI>(
    const std::string&, const VelkaDeviceParameter&, const std::function<bool(PointCloud<PointXYZI>&, bool)>&,
    CaptureReadStatus&, const CaptureOptions&);
extern template RANGIX_API std::size_t StreamPointCloudsFromCapture<PointRawData>(
    const std::string&, const VelkaDeviceParameter&,
    const std::function<bool(PointCloud<PointRawData>&, bool)>&, CaptureReadStatus&, const CaptureOptions&);
/// \endcond

}  // namespace tovan::lidar
