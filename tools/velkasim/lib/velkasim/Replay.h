#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <rangix/DeviceParams.h>

namespace velkasim {

/// The measurement packets of a recording (.vk, 60-byte header), in their recorded order and over again
/// from the first one when the last has been given: a recording played back as a scanner's stream. The file
/// is read as it goes, so a recording of any length plays in little memory.
class ReplaySource {
  public:
    /// Throws std::runtime_error naming the file when it cannot be opened or holds no measurement packet.
    explicit ReplaySource(const std::filesystem::path& file);

    tovan::lidar::VelkaFPGAData NextPacket();
    /// Complete passes over the recording so far.
    uint64_t Loops() const { return m_loops; }

  private:
    /// Reads the next packet of the file into `packet`; false at the end of the packets (a record that is
    /// not a whole measurement packet ends them).
    bool ReadPacket(tovan::lidar::VelkaFPGAData& packet);
    void Rewind();

    std::filesystem::path m_file;
    std::vector<char> m_buffer;
    std::ifstream m_in;
    uint64_t m_loops = 0;
};

}  // namespace velkasim
