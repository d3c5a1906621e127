/*
 * Carries each frame from the device's thread to Python. DeviceCallback hands the device a
 * function that leads to Deliver, which offers the frame to the Python callback and queues it when
 * that does not take it. On the other side FrameIterator::Next calls NextFrame, which waits on the
 * queue in short slices, and ToArray turns the result into an array. The two sides share the
 * current queue, whose pointer is read and replaced under m_mutex. BeginRun must come before a new
 * run's frames, since EndRun and Shutdown leave the queue closed.
 */
#include "FrameDispatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>

#include "Bindings.h"
#include "DeviceLifetime.h"
#include "PointArrays.h"

namespace rangix::python {

using tovan::lidar::PointCloud;
using tovan::lidar::PointRawData;
using tovan::lidar::PointXYZI;

namespace {

/// How long an iterator waits without the GIL before it looks at signals (Ctrl-C) and at the exit.
constexpr double kWaitSlice = 0.1;

/// A thread that wakes up without the GIL in a finalising interpreter must never take it again (the
/// interpreter would end the thread under the C++ frames); the process is about to end anyway.
[[noreturn]] void ParkForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

FrameDispatch::FrameDispatch(std::size_t queue_size)
    : m_queue_size(queue_size), m_queue(std::make_shared<BoundedQueue<QueuedFrame>>(queue_size)) {}

FrameDispatch::~FrameDispatch() = default;

template <class T>
std::function<void(unsigned int, PointCloud<T>&)> FrameDispatch::DeviceCallback() {
    // The dispatch must already be owned by a shared_ptr here, otherwise shared_from_this throws;
    // so this cannot be called from the constructor.
    auto self = shared_from_this();
    return [self](unsigned int id, PointCloud<T>& cloud) { self->Deliver(id, cloud); };
}

template std::function<void(unsigned int, PointCloud<PointXYZI>&)> FrameDispatch::DeviceCallback<PointXYZI>();
template std::function<void(unsigned int, PointCloud<PointRawData>&)>
FrameDispatch::DeviceCallback<PointRawData>();

void FrameDispatch::BeginRun() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A closed queue is replaced, not reopened: an iterator still waiting on the old one holds its
    // own reference and sees that run end.
    if (m_queue->IsClosed()) m_queue = std::make_shared<BoundedQueue<QueuedFrame>>(m_queue_size);
}

void FrameDispatch::EndRun() { CurrentQueue()->Close(); }

py::object FrameDispatch::Shutdown() {
    CurrentQueue()->CloseAndClear();
    return m_callback.Take();
}

std::shared_ptr<BoundedQueue<QueuedFrame>> FrameDispatch::CurrentQueue() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue;
}

template <class T>
void FrameDispatch::Deliver(unsigned int id, PointCloud<T>& cloud) {
    const DeviceThreadScope scope(this);
    ++m_delivered;
    // The points are moved out only inside the lambda, so if Call returns false without running
    // it, the cloud is still whole for the queue below.
    if (m_callback.Call([&] { return py::make_tuple(id, ToArray(std::move(cloud))); })) return;
    QueuedFrame frame;
    frame.id = id;
    if constexpr (std::is_same_v<T, PointRawData>) {
        frame.raw = std::make_unique<PointCloud<T>>(std::move(cloud));
    } else {
        frame.xyzi = std::make_unique<PointCloud<T>>(std::move(cloud));
    }
    const auto queue = CurrentQueue();
    // Each queue counts its own drops, so only the difference is added: 3 before and 4 after adds
    // 1. The total thus survives a change of queue.
    const std::size_t dropped_before = queue->Dropped();
    queue->PushDroppingOldest(std::move(frame));
    m_dropped += queue->Dropped() - dropped_before;
}

std::optional<QueuedFrame> FrameDispatch::NextFrame(std::optional<double> timeout, bool& timed_out) {
    using Seconds = std::chrono::duration<double>;
    const auto start = std::chrono::steady_clock::now();
    timed_out = false;
    for (;;) {
        if (IteratorsReleased()) return std::nullopt;
        double slice = kWaitSlice;
        if (timeout) {
            const double left = *timeout - Seconds(std::chrono::steady_clock::now() - start).count();
            // With a timeout of 0.25 s the slices are about 0.1, 0.1 and 0.05 s; a timeout of 0
            // looks once without waiting. The lower bound catches a deadline that has just passed.
            slice = std::clamp(left, 0.0, kWaitSlice);
        }
        const auto queue = CurrentQueue();
        std::optional<QueuedFrame> frame;
        bool slice_passed = false;
        {
            // Declared before the GIL release so that it is destroyed after it: the thread counts
            // as a waiter until it holds the GIL again, which is what ReleaseIterators waits for.
            const IteratorWaitScope waiting;
            py::gil_scoped_release unlocked;
            frame = queue->PopFor(Seconds(slice), slice_passed);
            if (!InterpreterRunning()) ParkForever();
        }
        if (frame || !slice_passed) return frame;  // a frame, or the run ended
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (timeout && Seconds(std::chrono::steady_clock::now() - start).count() >= *timeout) {
            timed_out = true;
            return std::nullopt;
        }
    }
}

FrameIterator::FrameIterator(std::shared_ptr<FrameDispatch> dispatch, std::optional<double> timeout,
                             bool with_ids)
    : m_dispatch(std::move(dispatch)), m_timeout(timeout), m_with_ids(with_ids) {
    // NaN needs its own test because every comparison with it is false, so it would pass the check
    // for negative values.
    if (m_timeout && (std::isnan(*m_timeout) || *m_timeout < 0))
        throw py::value_error("timeout must be None or a number of seconds >= 0, not " +
                              std::to_string(*m_timeout));
    if (m_timeout && std::isinf(*m_timeout)) m_timeout.reset();
}

py::object ToArray(QueuedFrame&& frame) {
    if (frame.raw) return ToArray(std::move(*frame.raw));
    return ToArray(std::move(*frame.xyzi));
}

py::object FrameIterator::Next() {
    bool timed_out = false;
    auto frame = m_dispatch->NextFrame(m_timeout, timed_out);
    if (!frame) {
        if (timed_out) {
            PyErr_SetString(PyExc_TimeoutError,
                            ("no frame within " + std::to_string(*m_timeout) + " s").c_str());
            throw py::error_already_set();
        }
        throw py::stop_iteration();
    }
    // Read before the frame is moved from on the next line.
    const unsigned int id = frame->id;
    py::object points = ToArray(std::move(*frame));
    if (m_with_ids) return py::make_tuple(id, points);
    return points;
}

void BindFrameDispatch(py::module_& m) {
    py::class_<FrameIterator>(m, "FrameIterator",
                              "Frames of a device as they arrive; see the devices' frames() method.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FrameIterator::Next);
}

}  // namespace rangix::python
