#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <rangix/PointCloud.h>
#include <rangix/io/McapWriter.h>

namespace cloudconv {

/// One MCAP file that receives every frame of a recording; opened with the first frame so that a
/// recording that is never read leaves no file behind.
class McapOutput {
  public:
    McapOutput(std::string path, tovan::lidar::McapWriterOptions options);

    /// Appends a frame stamped `capture_ns`; throws the writer's errors.
    void Write(const tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& frame, uint64_t capture_ns);
    /// Completes the file (also when no frame came, so that every converted recording has its file).
    void Close();
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
    tovan::lidar::McapWriterOptions m_options;
    std::unique_ptr<tovan::lidar::McapWriter> m_writer;
};

/// A random version-4 UUID: the project ID shared by the LAS files of one recording.
std::array<uint8_t, 16> NewProjectGuid();

}  // namespace cloudconv
