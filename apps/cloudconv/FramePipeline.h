#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <rangix/PointCloud.h>
#include <rangix/io/PacketTime.h>

namespace cloudconv {

/// One decoded frame on its way to its output file.
struct PendingFrame {
    std::size_t index = 0;    ///< the frame's place in its recording, from 0
    uint64_t capture_ns = 0;  ///< capture time of the frame, ns since 1970 (UTC)
    tovan::lidar::PointCloud<tovan::lidar::PointXYZI> cloud;
    std::vector<tovan::lidar::PacketTime> packet_times;  ///< the reader's packets of the frame
};

/// Writes the frames of one recording in the order they are handed over, on a thread of its own when
/// `threaded`, so that the reading thread decodes the next frame while the last one is written. At most
/// kInFlight frames are handed over and not yet written: handing over another waits for the oldest to be
/// written, so memory stays that of a few frames whatever the recording's length. A frame's storage is
/// swapped, not copied, with that of a written frame, so a long recording allocates no memory per frame.
/// Without a thread each frame is written as it is handed over.
class FramePipeline {
  public:
    static constexpr std::size_t kInFlight = 2;
    /// Writes one frame; what it cannot write it reports itself. What it throws ends the writing and is
    /// thrown again by Finish.
    using Writer = std::function<void(const PendingFrame&)>;

    FramePipeline(Writer write, bool threaded);
    /// Lets every frame handed over be written and joins the thread; an error of the writer is dropped.
    ~FramePipeline();
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    /// Hands over frame `index` with its packets' times: `cloud` and `packet_times` take the (cleared)
    /// storage of a written frame in exchange.
    void Hand(std::size_t index, uint64_t capture_ns,
              tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& cloud,
              std::vector<tovan::lidar::PacketTime>& packet_times);
    /// Waits until every frame handed over is written and ends the thread; throws what the writer threw.
    void Finish();

  private:
    void WriteOnThread();
    void Join();
    void StartThread();

    const Writer m_write;
    bool m_threaded;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    /// A ring of frames: m_handed of them from m_oldest on are handed over and not yet written (the
    /// oldest may be being written); the rest hold the storage of written frames.
    std::array<PendingFrame, kInFlight> m_frames;
    std::size_t m_oldest = 0;
    std::size_t m_handed = 0;
    bool m_closing = false;
    std::exception_ptr m_error;
};

/// Whether a conversion's frames are worth writing on a thread of their own while `files_at_once` files
/// are converted side by side: only while each file's two threads can have a core each. Where every core
/// already converts a file, a second thread per file adds only hand-overs and switches.
bool WorthAWriterThread(std::size_t files_at_once);

}  // namespace cloudconv
