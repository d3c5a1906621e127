/*
 * Plays a recording or a network capture as an endless stream of packets. ReadPacket hides which
 * of the two kinds is open, Rewind puts either back at its first packet, and NextPacket joins the
 * passes together. The constructor reads one packet as a trial, so a file without any is refused
 * at once, and then rewinds so that this packet is still delivered.
 */
#include "velkasim/Replay.h"

#include <stdexcept>

namespace velkasim {

using tovan::lidar::VelkaFileHeader;
using tovan::lidar::VelkaFPGAData;
using tovan::lidar::VelkaPacketHeader;

namespace {

constexpr std::size_t kReadBuffer = 1 << 20;

}  // namespace

ReplaySource::ReplaySource(const std::filesystem::path& file, const tovan::lidar::CaptureOptions& capture)
    : m_file(file),
      m_capture(tovan::lidar::IsCaptureFile(file.string())),
      m_buffer(kReadBuffer),
      m_capture_options(capture) {
    // The buffer has to be set before the file is opened to take effect reliably. m_buffer is
    // declared ahead of m_in and so outlives the stream that uses it.
    m_in.rdbuf()->pubsetbuf(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
    Rewind();
    VelkaFPGAData first;
    if (!ReadPacket(first)) {
        std::string why;
        if (m_capture) why = ": " + tovan::lidar::ExplainNoMeasurements(m_capture_reader->Status());
        throw std::runtime_error("no measurement packet in " + file.string() + why);
    }
    if (m_capture) {
        // Taken after the trial read and before Rewind, which replaces the reader and its status.
        const auto& status = m_capture_reader->Status();
        m_port_note = tovan::lidar::DescribeCapturePort(file.string(), status);
        // Every later pass reads the port found in the first.
        m_capture_options.udp_port = status.udp_port;
        m_usual_port =
            status.udp_port == tovan::lidar::kDefaultCapturePort && status.measurement_ports.size() <= 1;
    }
    Rewind();
}

void ReplaySource::Rewind() {
    if (m_capture) {
        m_capture_reader.reset();
        try {
            m_capture_reader =
                std::make_unique<tovan::lidar::CapturePacketReader>(m_file.string(), m_capture_options);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("cannot open ") + m_file.string() + ": " + e.what());
        }
        return;
    }
    // On the first call nothing is open, so close() sets the fail bit; on later calls the
    // end-of-file state is left over. clear() removes both.
    m_in.close();
    m_in.clear();
    m_in.open(m_file, std::ios::binary);
    if (!m_in) throw std::runtime_error("cannot open " + m_file.string());
    m_in.seekg(sizeof(VelkaFileHeader));
}

bool ReplaySource::ReadPacket(VelkaFPGAData& packet) {
    if (m_capture) {
        uint64_t capture_ns = 0;
        return m_capture_reader->Next(packet, capture_ns);
    }
    VelkaPacketHeader header;
    if (!m_in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    // Records are not resynchronised: the first one with another length ends the pass, and what
    // follows it is not read.
    if (header.capture_len != sizeof packet || header.len != sizeof packet) return false;
    return static_cast<bool>(m_in.read(reinterpret_cast<char*>(&packet), sizeof packet));
}

VelkaFPGAData ReplaySource::NextPacket() {
    VelkaFPGAData packet;
    if (ReadPacket(packet)) return packet;
    // A second failure straight after rewinding throws, so a file that was emptied during playback
    // cannot cause an endless loop.
    ++m_loops;
    Rewind();
    if (!ReadPacket(packet))
        throw std::runtime_error(m_file.string() + " no longer holds a measurement packet");
    return packet;
}

}  // namespace velkasim
