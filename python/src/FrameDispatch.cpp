#include "FrameDispatch.h"

#include <chrono>
#include <string>
#include <utility>

#include "Bindings.h"
#include "PointArrays.h"

namespace rangix::python {

using tovan::lidar::PointCloud;
using tovan::lidar::PointRawData;
using tovan::lidar::PointXYZI;

namespace {

thread_local bool t_in_delivery = false;

struct DeliveryScope {
    DeliveryScope() { t_in_delivery = true; }
    ~DeliveryScope() { t_in_delivery = false; }
};

}  // namespace

FrameDispatch::FrameDispatch(std::size_t queue_size)
    : m_queue_size(queue_size), m_queue(std::make_shared<BoundedQueue<QueuedFrame>>(queue_size)) {}

// Shutdown has let go of the Python callback; should it have been skipped, the GIL is taken for it.
FrameDispatch::~FrameDispatch() {
    if (!m_callback.IsSet()) return;
    if (InterpreterRunning()) {
        py::gil_scoped_acquire gil;
        m_callback.Take();
    } else {
        m_callback.Take().release();  // the interpreter is gone: nothing left to release it into
    }
}

template <class T>
std::function<void(unsigned int, PointCloud<T>&)> FrameDispatch::DeviceCallback() {
    auto self = shared_from_this();
    return [self](unsigned int id, PointCloud<T>& cloud) { self->Deliver(id, cloud); };
}

template std::function<void(unsigned int, PointCloud<PointXYZI>&)> FrameDispatch::DeviceCallback<PointXYZI>();
template std::function<void(unsigned int, PointCloud<PointRawData>&)>
FrameDispatch::DeviceCallback<PointRawData>();

void FrameDispatch::BeginRun() {
    auto fresh = std::make_shared<BoundedQueue<QueuedFrame>>(m_queue_size);
    std::shared_ptr<BoundedQueue<QueuedFrame>> previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = std::exchange(m_queue, fresh);
    }
    previous->Close();
}

void FrameDispatch::EndRun() { CurrentQueue()->Close(); }

void FrameDispatch::Shutdown() {
    // Releasing the callback may release the last reference to the device that owns this dispatch.
    const auto keep_alive = shared_from_this();
    const py::object callback = m_callback.Take();
    CurrentQueue()->CloseAndClear();
}

std::shared_ptr<BoundedQueue<QueuedFrame>> FrameDispatch::CurrentQueue() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue;
}

bool FrameDispatch::InDelivery() { return t_in_delivery; }

template <class T>
void FrameDispatch::Deliver(unsigned int id, PointCloud<T>& cloud) {
    const DeliveryScope scope;
    ++m_delivered;
    if (m_callback.Call([&] { return py::make_tuple(id, ToArray(std::move(cloud))); })) return;
    QueuedFrame frame;
    frame.id = id;
    if constexpr (std::is_same_v<T, PointRawData>) {
        frame.raw = std::make_unique<PointCloud<T>>(std::move(cloud));
    } else {
        frame.xyzi = std::make_unique<PointCloud<T>>(std::move(cloud));
    }
    const auto queue = CurrentQueue();
    const std::size_t dropped_before = queue->Dropped();
    queue->PushDroppingOldest(std::move(frame));
    m_dropped += queue->Dropped() - dropped_before;
}

std::optional<QueuedFrame> FrameDispatch::NextFrame(std::optional<double> timeout, bool& timed_out) {
    const auto queue = CurrentQueue();
    py::gil_scoped_release unlocked;
    timed_out = false;
    if (!timeout) return queue->Pop();
    return queue->PopFor(std::chrono::duration<double>(*timeout), timed_out);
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
