#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <rangix/DeviceParams.h>
#include <rangix/io/CaptureFile.h>

namespace velkasim {

/// The measurement packets of a recording (.vk, 60-byte header) or of a capture of a scanner's stream
/// (.pcap, .pcapng: the UDP datagrams to the port the capture options give, or the port found in the
/// capture), in their recorded order and over again from the first
/// one when the last has been given: a recording played back as a scanner's stream. The file is read as it
/// goes, so a recording of any length plays in little memory.
class ReplaySource {
  public:
    /// Throws std::runtime_error naming the file when it cannot be opened or holds no measurement packet
    /// (saying, for a capture, where its traffic went).
    explicit ReplaySource(const std::filesystem::path& file,
                          const tovan::lidar::CaptureOptions& capture = {});

    tovan::lidar::VelkaFPGAData NextPacket();
    /// Complete passes over the recording so far.
    uint64_t Loops() const { return m_loops; }
    /// For a capture whose port was found, or whose measurement packets also went elsewhere: a line naming
    /// the port read. Empty otherwise.
    const std::string& PortNote() const { return m_port_note; }
    /// A recording, or a capture read on port 2368 alone.
    bool UsualPort() const { return m_usual_port; }

  private:
    /// Reads the next packet of the file into `packet`; false at the end of the packets (a record that is
    /// not a whole measurement packet ends those of a .vk).
    bool ReadPacket(tovan::lidar::VelkaFPGAData& packet);
    void Rewind();

    std::filesystem::path m_file;
    bool m_capture;
    std::vector<char> m_buffer;
    std::ifstream m_in;
    std::unique_ptr<tovan::lidar::CapturePacketReader> m_capture_reader;
    tovan::lidar::CaptureOptions m_capture_options;
    std::string m_port_note;
    bool m_usual_port = true;
    uint64_t m_loops = 0;
};

}  // namespace velkasim
