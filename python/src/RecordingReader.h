#pragma once

// Reading a recording frame by frame. The library reads a whole file in one call and hands each completed
// frame to a callback; a thread of the reader runs that call and passes the frames through a small bounded
// queue, so Python receives them while the file is still being decoded, and at most a few frames are held
// in memory at a time. The thread never touches Python objects; Python waits for the queue with the GIL
// released.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <rangix/DeviceParams.h>
#include <rangix/io/CaptureFile.h>
#include <rangix/io/SourceFile.h>

#include "Parameters.h"

namespace rangix::python {

namespace py = pybind11;

class FrameSource;

/// What becomes of the frame still being built when a recording ends.
enum class OpenFrame {
    kLeaveOut,         ///< completed frames only
    kWhenItHasPoints,  ///< yielded unless it is empty, as it is at the end of most recordings
    kAlways,           ///< yielded even when empty
};

/// How a recording is read besides its frames.
struct ReadingChoice {
    bool raw = false;
    OpenFrame open_frame = OpenFrame::kWhenItHasPoints;
    std::size_t queue_size = 4;
    bool with_times = false;  ///< yield ((first_ns, last_ns), frame) instead of the frame
    tovan::lidar::CaptureOptions capture;
};

/// What a reading passed over: a recording's damaged records, or a capture's skipped packets.
struct ReadDamage {
    tovan::lidar::SourceReadStatus source;
    std::optional<tovan::lidar::CaptureReadStatus> capture;
};

class RecordingReader {
  public:
    /// Reads a recording (.vk) or a capture (.pcap, .pcapng) as the library's readers do.
    RecordingReader(const std::string& path, const Parameters& params, const ReadingChoice& choice);
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    /// The next frame as a structured array; raises StopIteration at the end and the library's errors.
    py::object Next();
    /// Stops the reading thread and discards frames not yet taken. Further iteration ends at once. Called
    /// with the GIL held; releases it while waiting for the thread when `release_gil` is set.
    void Close(bool release_gil = true);

    const std::string& Path() const { return m_path; }
    /// The recording's header; None for a capture, which has none.
    py::object Header() const;
    bool Raw() const { return m_raw; }
    bool Closed() const { return m_source == nullptr; }
    std::size_t FramesRead() const { return m_frames_read; }
    bool Finished() const { return m_finished; }
    uint64_t SkippedBytes() const { return m_damage.source.skipped_bytes; }
    py::list SkippedRegions() const;
    uint64_t TruncatedBytes() const { return m_damage.source.truncated_bytes; }

  private:
    std::string m_path;
    bool m_raw;
    std::optional<tovan::lidar::VelkaFileHeader> m_header;
    // Shared so that a Next() waiting in one Python thread keeps it alive while another thread closes.
    std::shared_ptr<FrameSource> m_source;
    std::size_t m_frames_read = 0;
    bool m_finished = false;
    ReadDamage m_damage;

    /// Warns (RuntimeWarning) about the damaged places the reading passed over.
    void WarnAboutDamage() const;
};

void BindRecordingReader(py::module_& m);

}  // namespace rangix::python
