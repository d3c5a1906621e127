#pragma once

// Frames of a device, handed to Python. A device delivers frames on a thread of its own; they go to the
// Python callback when one is set (called with the GIL taken on that thread) and otherwise into a small
// queue that a blocking iterator empties. The device thread never waits for Python: when the queue is
// full the oldest frame gives way and is counted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <pybind11/pybind11.h>
#include <rangix/PointCloud.h>

#include "BoundedQueue.h"
#include "PythonCallback.h"

namespace rangix::python {

namespace py = pybind11;

struct QueuedFrame {
    unsigned int id = 0;
    std::unique_ptr<tovan::lidar::PointCloud<tovan::lidar::PointXYZI>> xyzi;
    std::unique_ptr<tovan::lidar::PointCloud<tovan::lidar::PointRawData>> raw;
};

class FrameDispatch : public std::enable_shared_from_this<FrameDispatch> {
  public:
    explicit FrameDispatch(std::size_t queue_size);
    ~FrameDispatch();

    /// The function to register with the device; it keeps this dispatch alive.
    template <class T>
    std::function<void(unsigned int, tovan::lidar::PointCloud<T>&)> DeviceCallback();

    /// The callback frames go to, called (frame_id, frame); unset, frames go to the queue. GIL held.
    PythonCallback& Callback() { return m_callback; }

    /// A run may begin: a fresh queue for the iterators unless the current one is still open (a run going
    /// on keeps its queue and its iterators).
    void BeginRun();
    /// The run ended: iterators end once they have taken what is queued.
    void EndRun();
    /// The device is going away (GIL held): ends the run, discards queued frames and hands the callback
    /// over, so that the caller decides when its last reference (which may own the device) goes.
    py::object Shutdown();

    /// Waits (GIL released) for the next frame. Empty when the run has ended or the main thread has
    /// finished; `timed_out` when `timeout` seconds passed first. Raises what a signal handler raised
    /// (KeyboardInterrupt) during the wait.
    std::optional<QueuedFrame> NextFrame(std::optional<double> timeout, bool& timed_out);

    /// Frames the device delivered, to the callback or to the queue.
    uint64_t FramesDelivered() const { return m_delivered.load(); }
    /// Frames discarded because the queue was full.
    uint64_t FramesDropped() const { return m_dropped.load(); }
    /// Calls of the frame callback that raised.
    uint64_t CallbackExceptions() const { return m_callback.Exceptions(); }

  private:
    template <class T>
    void Deliver(unsigned int id, tovan::lidar::PointCloud<T>& cloud);
    std::shared_ptr<BoundedQueue<QueuedFrame>> CurrentQueue() const;

    const std::size_t m_queue_size;
    mutable std::mutex m_mutex;
    std::shared_ptr<BoundedQueue<QueuedFrame>> m_queue;
    PythonCallback m_callback;
    std::atomic<uint64_t> m_delivered{0};
    std::atomic<uint64_t> m_dropped{0};
};

/// Iterates over the frames of a device; see FrameDispatch::NextFrame.
class FrameIterator {
  public:
    /// `timeout` in seconds, None or infinity to wait forever; ValueError when negative or NaN.
    FrameIterator(std::shared_ptr<FrameDispatch> dispatch, std::optional<double> timeout, bool with_ids);
    py::object Next();

  private:
    std::shared_ptr<FrameDispatch> m_dispatch;
    std::optional<double> m_timeout;
    bool m_with_ids;
};

/// The frame as a numpy array, the points taken over.
py::object ToArray(QueuedFrame&& frame);

}  // namespace rangix::python
