/*
 * Reads scanner measurement packets out of pcap and pcapng captures and hands them on singly or
 * assembled into frames. A packet goes from libpcap through classification, which counts it by
 * kind, and only measurement packets for the chosen UDP port reach the caller. Without a chosen
 * port, a named file is first read once in full to find it and then opened again. The counts
 * gathered on the way live in the reader's status, which is copied to the caller when reading ends
 * and from which the last functions build their messages.
 */
#include "CaptureFile.h"

#include <pcap/pcap.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>

#include "../Exceptions.h"
#include "SourceFile.h"
#include "detail/CaptureDatagrams.h"
#include "detail/FrameAssembly.h"

namespace tovan::lidar {
namespace {

namespace fs = std::filesystem;
using detail::DatagramKind;

const std::string kReader = "ReadPointCloudsFromCapture";

struct PcapCloser {
    void operator()(pcap_t* handle) const { pcap_close(handle); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

// One packet raises exactly one of these counters. A kind added here also needs its line in
// DescribeCaptureSkips, or its packets are skipped without a message.
void Count(DatagramKind kind, CaptureReadStatus& status) {
    switch (kind) {
        case DatagramKind::Measurement:
            ++status.measurements;
            break;
        case DatagramKind::NotIPv4:
            ++status.not_ipv4;
            break;
        case DatagramKind::NotUDP:
            ++status.not_udp;
            break;
        case DatagramKind::OtherPort:
            ++status.other_port;
            break;
        case DatagramKind::IPv4Fragment:
            ++status.ipv4_fragments;
            break;
        case DatagramKind::SnapCut:
            ++status.snap_cut;
            break;
        case DatagramKind::TruncatedHeaders:
            ++status.truncated_headers;
            break;
        case DatagramKind::BadLengths:
            ++status.bad_lengths;
            break;
        case DatagramKind::NotMeasurement:
            ++status.not_measurement;
            break;
    }
}

// With nanosecond precision libpcap puts nanoseconds into tv_usec despite its name, so 2 s and 5
// give 2000000005. The seconds are widened before the multiplication so that the product is formed
// in 64 bits.
uint64_t CaptureTimeNs(const pcap_pkthdr& header) {
    // The handle is opened for nanosecond time stamps: libpcap scales microsecond captures up.
    return static_cast<uint64_t>(header.ts.tv_sec) * 1'000'000'000u +
           static_cast<uint64_t>(header.ts.tv_usec);
}

void CheckName(const std::string& filename) {
    if (filename.empty()) throw NonexistentFile(kReader + ": the file name is empty");
    if (!IsCaptureFile(filename)) {
        throw UnsupportedFile(kReader + ": the file extension is neither '.pcap' nor '.pcapng': " + filename);
    }
    // The error_code overloads do not throw. A file counts as missing only if the check itself
    // worked; after a failed check, such as a denied directory, fopen decides.
    std::error_code ec;
    if (!fs::exists(filename, ec) && !ec) {
        throw NonexistentFile(kReader + ": the source file doesn't exist: " + filename);
    }
    // On Linux fopen can open a directory for reading and only the first read fails, so
    // directories are turned away here.
    if (fs::is_directory(filename, ec))
        throw BadFile(kReader + ": the source file can't be opened: " + filename);
}

// Takes over the stream in every case: on success the handle closes it, on failure it is closed
// here before the throw. Callers must not close it themselves.
PcapHandle OpenStream(std::FILE* stream, const std::string& name) {
    char error[PCAP_ERRBUF_SIZE] = {};
    // libpcap owns the stream once it has opened it, and closes it with the handle.
    PcapHandle handle(pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO, error));
    if (!handle) {
        std::fclose(stream);
        throw BadFile(kReader + ": the file is not a readable capture: " + name + ": " + error);
    }
    return handle;
}

/// An open capture, and the stream buffer it reads through (released after the handle).
struct OpenedCapture {
    // Members are destroyed in reverse order, so the buffer has to stay declared above the handle:
    // closing the handle closes the stream, which uses this memory until then.
    std::unique_ptr<char[]> buffer;
    PcapHandle handle;
};

OpenedCapture Open(const std::string& filename) {
    CheckName(filename);
    std::FILE* stream = std::fopen(filename.c_str(), "rb");
    if (stream == nullptr) throw BadFile(kReader + ": the source file can't be opened: " + filename);
    // libpcap reads a record at a time; a large stream buffer turns that into few large reads, as the
    // recording reader makes them.
    constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;
    OpenedCapture opened;
    opened.buffer.reset(new char[kStreamBuffer]);
    // setvbuf must come before the first read of the stream, and OpenStream already reads the file
    // header. If OpenStream throws, it closes the stream while the buffer is still alive.
    std::setvbuf(stream, opened.buffer.get(), _IOFBF, kStreamBuffer);
    opened.handle = OpenStream(stream, filename);
    return opened;
}

/// Bytes of the capture file, to bound the reservation of the last frames.
uint64_t FileBytes(const std::string& filename) {
    std::error_code ec;
    const auto size = fs::file_size(filename, ec);
    // An unknown size is passed on as 0 rather than failing the read, since it only serves the
    // reservation.
    return ec ? 0 : size;
}

/// Everything but the frame fields, which belong to the frame assembler.
void CopyCounts(const CaptureReadStatus& from, CaptureReadStatus& to) {
    const uint32_t frame_packets = to.frame_packets;
    const uint64_t first = to.frame_first_capture_ns;
    const uint64_t last = to.frame_last_capture_ns;
    // Saved before the assignment below overwrites the whole struct; moving spares a copy of the
    // list. A counter added to the status is carried over by itself, but a new frame field must be
    // saved and restored here too.
    std::vector<PacketTime> packet_times = std::move(to.frame_packet_times);
    to = from;
    to.frame_packets = frame_packets;
    to.frame_first_capture_ns = first;
    to.frame_last_capture_ns = last;
    to.frame_packet_times = std::move(packet_times);
}

// Gives "1 packet", but "0 packets" and "2 packets".
std::string Plural(uint64_t count, const char* what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

void CheckLinkType(pcap_t* handle, const std::string& name) {
    const int link_type = pcap_datalink(handle);
    if (!detail::IsReadableLinkType(link_type)) {
        // libpcap returns null for a link type it has no name for.
        const char* link_name = pcap_datalink_val_to_name(link_type);
        throw UnsupportedFile(kReader + ": the capture's link type " + std::to_string(link_type) + " (" +
                              (link_name != nullptr ? link_name : "unknown") +
                              ") carries no IPv4 datagrams that can be read: " + name);
    }
}

// The map keeps the ports in ascending order: 3 packets to 5000 and 1 to 5001 give "5000 (3
// packets), 5001 (1 packet)".
std::string PortList(const std::map<uint16_t, uint64_t>& ports) {
    std::string list;
    for (const auto& [port, count] : ports) {
        list += (list.empty() ? "" : ", ") + std::to_string(port) + " (" + Plural(count, "packet") + ")";
    }
    return list;
}

/// Measurement packets of a capture file by destination port, in one pass before the reading.
std::map<uint16_t, uint64_t> MeasurementPorts(const std::string& filename) {
    OpenedCapture opened = Open(filename);
    pcap_t* handle = opened.handle.get();
    CheckLinkType(handle, filename);
    const int link_type = pcap_datalink(handle);
    std::map<uint16_t, uint64_t> ports;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    // Port 0 is never a destination: every measurement packet shows up as one to another port.
    while (pcap_next_ex(handle, &header, &data) == 1) {
        const auto datagram = detail::ClassifyPacket(link_type, data, header->caplen, header->len, 0);
        if (datagram.kind == DatagramKind::Measurement || datagram.measurement_elsewhere)
            ++ports[static_cast<uint16_t>(datagram.udp_port)];
    }
    // A record libpcap cannot read ends the loop just as the end of the file does; the ports found
    // up to there count, and the reading proper reports the damage.
    return ports;
}

/// The port of the scanner's stream in a capture file; see CaptureOptions.
uint16_t FindPort(const std::string& filename) {
    // With no measurement packet at all the default port lets the reading go on and report what
    // the capture holds instead. A single port is taken whatever its number. Among several, the
    // default port wins even if another one has more packets; without it the choice would be a
    // guess, so the caller has to make it.
    const auto ports = MeasurementPorts(filename);
    if (ports.empty()) return kDefaultCapturePort;
    if (ports.size() == 1) return ports.begin()->first;
    if (ports.count(kDefaultCapturePort) > 0) return kDefaultCapturePort;
    throw UnsupportedFile(kReader + ": measurement packets go to several UDP ports, " + PortList(ports) +
                          "; name the one to read (the UDP port option): " + filename);
}

}  // namespace

// Judges by the name alone, without opening the file, and ignores case: "a.PCAP" passes. The cast
// to unsigned char is needed because tolower is undefined for negative char values.
bool IsCaptureFile(const std::string& filename) {
    std::string extension = fs::path(filename).extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".pcap" || extension == ".pcapng";
}

struct CapturePacketReader::Impl {
    Impl(OpenedCapture opened, const std::string& name, uint16_t udp_port, bool port_found)
        : capture(std::move(opened)), handle(capture.handle.get()) {
        CheckLinkType(handle, name);
        status.link_type = pcap_datalink(handle);
        // The port is settled by now: both constructors replace a requested 0 before they build
        // this object.
        status.udp_port = udp_port;
        status.port_found = port_found;
    }

    // Skips packets until one is a measurement packet for the port; the skipped ones leave only
    // their counts. On false the arguments are not written. The end is remembered in `ended`, so
    // further calls return false without asking libpcap again.
    bool Next(VelkaFPGAData& packet, uint64_t& capture_ns) {
        while (!ended) {
            pcap_pkthdr* header = nullptr;
            const u_char* data = nullptr;
            const int result = pcap_next_ex(handle, &header, &data);
            if (result != 1) {
                // PCAP_ERROR_BREAK is the end of the file; anything else is a record libpcap cannot read.
                if (result != PCAP_ERROR_BREAK) status.ended_early = pcap_geterr(handle);
                ended = true;
                break;
            }
            // Counted before classification, so this total includes the skipped packets.
            ++status.packets;
            // caplen is the number of bytes the file holds and len the number on the wire; only
            // caplen bytes may be read at `data`.
            const auto datagram =
                detail::ClassifyPacket(status.link_type, data, header->caplen, header->len, status.udp_port);
            Count(datagram.kind, status);
            // A negative port means that none is known; cast without this check, -1 would be
            // counted as port 65535.
            if (datagram.udp_port >= 0) ++status.udp_ports[static_cast<uint16_t>(datagram.udp_port)];
            // Holds the port being read as well as the others, which is why the messages below
            // erase that port before they speak of others.
            if (datagram.kind == DatagramKind::Measurement || datagram.measurement_elsewhere)
                ++status.measurement_ports[static_cast<uint16_t>(datagram.udp_port)];
            if (datagram.kind != DatagramKind::Measurement) continue;
            // Copied because libpcap may reuse the memory at the next read, and because the
            // payload lies in the packet at no guaranteed alignment. This relies on the kind
            // Measurement being given only to payloads of at least the size of the struct.
            std::memcpy(static_cast<void*>(&packet), datagram.payload, sizeof packet);
            capture_ns = CaptureTimeNs(*header);
            return true;
        }
        return false;
    }

    OpenedCapture capture;
    // Borrowed from `capture`, which owns it. It has to stay declared below it, as members are
    // initialised in order of declaration and this one is read out of the capture already moved
    // in.
    pcap_t* handle;
    CaptureReadStatus status;
    bool ended = false;
};

CapturePacketReader::CapturePacketReader(const std::string& filename, const CaptureOptions& options) {
    // Without a port, the capture is searched for the one its measurement packets go to.
    const bool find = options.udp_port == 0;
    // The search uses a handle of its own and closes it, so the handle opened next starts at the
    // first packet again.
    const uint16_t port = find ? FindPort(filename) : options.udp_port;
    m_impl = std::make_unique<Impl>(Open(filename), filename, port, find);
}

// A stream may not be rewindable, so there is no search pass: port 0 means the default port here,
// and the port is not reported as found. The reader owns the stream from this call on.
CapturePacketReader::CapturePacketReader(std::FILE* stream, const std::string& name,
                                         const CaptureOptions& options)
    : m_impl(std::make_unique<Impl>(OpenedCapture{nullptr, OpenStream(stream, name)}, name,
                                    options.udp_port == 0 ? kDefaultCapturePort : options.udp_port, false)) {}

// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
CapturePacketReader::~CapturePacketReader() = default;

bool CapturePacketReader::Next(VelkaFPGAData& packet, uint64_t& capture_ns) {
    return m_impl->Next(packet, capture_ns);
}

// The reference lives as long as the reader, and its counts change with each call of Next.
const CaptureReadStatus& CapturePacketReader::Status() const { return m_impl->status; }

namespace {

void ReadAll(CapturePacketReader& reader, const CapturePacketFunction& on_packet, CaptureReadStatus& status) {
    // One packet object serves the whole loop, so a callback that wants to keep a packet must copy
    // it.
    VelkaFPGAData packet;
    uint64_t capture_ns = 0;
    while (reader.Next(packet, capture_ns) && on_packet(packet, capture_ns)) {
    }
    // Reached at the end of the capture as well as when the callback returns false; the packet it
    // refused is already counted.
    status = reader.Status();
}

}  // namespace

void ForEachCapturePacket(const std::string& filename, const CapturePacketFunction& on_packet,
                          CaptureReadStatus& status, const CaptureOptions& options) {
    // Reset first, so that an open that throws leaves no counts of an earlier read behind.
    status = CaptureReadStatus();
    CapturePacketReader reader(filename, options);
    ReadAll(reader, on_packet, status);
}

void ForEachCapturePacket(std::FILE* stream, const std::string& name, const CapturePacketFunction& on_packet,
                          CaptureReadStatus& status, const CaptureOptions& options) {
    status = CaptureReadStatus();
    CapturePacketReader reader(stream, name, options);
    ReadAll(reader, on_packet, status);
}

namespace {

// Both frame readers end up here and differ only in `Frames`, which decides where a completed
// frame goes. The device parameters are only read.
template <class T, class Frames>
void AssembleFrames(const std::string& filename, const VelkaDeviceParameter& dev_param, Frames& frames,
                    CaptureReadStatus& status, const CaptureOptions& options) {
    status = CaptureReadStatus();
    CapturePacketReader reader(filename, options);
    // The reservation follows the operating parameters, as a recording's header would give them.
    detail::FrameReservation reservation(EstimatePointSize(GenerateFileHeader(dev_param.lidar_param)),
                                         FileBytes(filename));
    detail::FrameAssembler<T, Frames, CaptureReadStatus> assembler(dev_param, frames, reservation, status);
    VelkaFPGAData packet;
    uint64_t capture_ns = 0;
    // The assembler publishes the frame fields into `status` while it passes a frame on; the reader's
    // counts join them when the reading ends.
    while (reader.Next(packet, capture_ns)) {
        // Every packet reports the same fixed size, not the real length of its record in the
        // capture.
        reservation.Consumed(detail::kSmallestStoredPacket);
        if (!assembler.Add(packet, capture_ns)) {
            // A refused packet ends the reading without Finish; the counts up to that packet are
            // still delivered.
            CopyCounts(reader.Status(), status);
            return;
        }
    }
    // The counts are copied before Finish, so whatever runs inside it already finds the final
    // totals in `status`.
    CopyCounts(reader.Status(), status);
    assembler.Finish();
}

}  // namespace

template <class T>
void ReadPointCloudsFromCapture(const std::string& filename, const VelkaDeviceParameter& dev_param,
                                std::vector<PointCloud<T>>& pointclouds,
                                std::function<bool(PointCloud<T>&)> callback, CaptureReadStatus& status,
                                const CaptureOptions& options) {
    detail::CollectedFrames<T> frames(pointclouds, callback);
    AssembleFrames<T>(filename, dev_param, frames, status, options);
}

template <class T>
std::size_t StreamPointCloudsFromCapture(const std::string& filename, const VelkaDeviceParameter& dev_param,
                                         const std::function<bool(PointCloud<T>&, bool)>& on_frame,
                                         CaptureReadStatus& status, const CaptureOptions& options) {
    detail::StreamedFrames<T> frames(on_frame);
    AssembleFrames<T>(filename, dev_param, frames, status, options);
    return frames.Passed();
}

std::vector<std::string> DescribeCaptureSkips(const std::string& filename, const CaptureReadStatus& status) {
    // A reason with a count of 0 gives no line; with not_udp at 3 the line ends in "3 packets
    // skipped, IPv4 but not UDP".
    const std::pair<uint64_t, const char*> reasons[] = {
        {status.not_ipv4, "not IPv4"},
        {status.not_udp, "IPv4 but not UDP"},
        {status.other_port, "UDP to another port"},
        {status.ipv4_fragments, "IPv4 fragments"},
        {status.snap_cut, "cut by the capture's snap length"},
        {status.truncated_headers, "ending inside their headers"},
        {status.bad_lengths, "with contradicting IPv4/UDP length fields"},
        {status.not_measurement, "UDP to the port but not a measurement packet"},
    };
    std::vector<std::string> lines;
    const std::string prefix = kReader + ": " + filename + ": ";
    for (const auto& [count, reason] : reasons) {
        if (count > 0) lines.push_back(prefix + Plural(count, "packet") + " skipped, " + reason);
    }
    if (!status.ended_early.empty()) {
        // The number is that of all packets read, skipped ones included.
        lines.push_back(prefix + "the capture ends early (" + status.ended_early + "); the " +
                        Plural(status.packets, "packet") + " before were read");
    }
    return lines;
}

std::string DescribeCapturePort(const std::string& filename, const CaptureReadStatus& status) {
    auto others = status.measurement_ports;
    others.erase(status.udp_port);
    // Nothing is worth saying when the port was not searched for and no measurement packet went
    // elsewhere.
    if (others.empty() && !status.port_found) return {};
    // A search that found nothing fell back to the default port; naming that port as read would
    // mislead.
    if (others.empty() && status.measurements == 0) return {};
    std::string line = kReader + ": " + filename + ": measurement packets read from UDP port " +
                       std::to_string(status.udp_port);
    if (!others.empty()) line += "; more went to " + PortList(others) + ", not read (the UDP port option)";
    return line;
}

// Meant for a status whose `measurements` is 0. The cases run from the most helpful to the least:
// measurement packets on another port, then UDP of another kind, then no packet at all, then
// packets without UDP.
std::string ExplainNoMeasurements(const CaptureReadStatus& status) {
    auto others = status.measurement_ports;
    others.erase(status.udp_port);
    if (!others.empty()) {
        // The suggested port is the lowest one, not the busiest: with 5000 and 5001 in the map it
        // names 5000, while the list shows both with their counts.
        return "no measurement packet went to UDP port " + std::to_string(status.udp_port) +
               "; the capture's measurement packets went to " + PortList(others) +
               ": read it with --udp-port " + std::to_string(others.begin()->first);
    }
    if (!status.udp_ports.empty()) {
        return "the capture holds no measurement packet of a scanner; its UDP datagrams went to " +
               PortList(status.udp_ports);
    }
    if (status.packets == 0) return "the capture holds no packet";
    return "the capture holds no UDP datagram (" + Plural(status.not_ipv4, "packet") + " not IPv4, " +
           Plural(status.not_udp, "packet") + " IPv4 but not UDP)";
}

// The templates are defined in this source file, so callers elsewhere can link only against the
// instantiations listed here; another point type needs its own pair.
template RANGIX_API void ReadPointCloudsFromCapture<PointXYZI>(const std::string&,
                                                               const VelkaDeviceParameter&,
                                                               std::vector<PointCloud<PointXYZI>>&,
                                                               std::function<bool(PointCloud<PointXYZI>&)>,
                                                               CaptureReadStatus&, const CaptureOptions&);
template RANGIX_API void ReadPointCloudsFromCapture<PointRawData>(
    const std::string&, const VelkaDeviceParameter&, std::vector<PointCloud<PointRawData>>&,
    std::function<bool(PointCloud<PointRawData>&)>, CaptureReadStatus&, const CaptureOptions&);
template RANGIX_API std::size_t StreamPointCloudsFromCapture<PointXYZI>(
    const std::string&, const VelkaDeviceParameter&, const std::function<bool(PointCloud<PointXYZI>&, bool)>&,
    CaptureReadStatus&, const CaptureOptions&);
template RANGIX_API std::size_t StreamPointCloudsFromCapture<PointRawData>(
    const std::string&, const VelkaDeviceParameter&,
    const std::function<bool(PointCloud<PointRawData>&, bool)>&, CaptureReadStatus&, const CaptureOptions&);

}  // namespace tovan::lidar
