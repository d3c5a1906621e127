#include "FrameDispatch.h"

#include <cxxabi.h>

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

bool InterpreterRunning() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

}  // namespace

FrameDispatch::FrameDispatch(std::size_t queue_size)
    : m_queue_size(queue_size), m_queue(std::make_shared<BoundedQueue<QueuedFrame>>(queue_size)) {}

// The callback is dropped by Shutdown, with the GIL held; by now no Python object is left to release
// unless Shutdown was skipped, in which case the GIL is taken for it.
FrameDispatch::~FrameDispatch() {
    if (m_callback && InterpreterRunning()) {
        py::gil_scoped_acquire gil;
        m_callback = py::object();
    } else {
        m_callback.release();  // the interpreter is gone: nothing left to release it into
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

void FrameDispatch::SetCallback(py::object callback) {
    if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
        throw py::type_error("the callback is not callable");
    m_callback = callback.is_none() ? py::object() : std::move(callback);
    m_has_callback.store(static_cast<bool>(m_callback));
}

py::object FrameDispatch::Callback() const { return m_callback ? m_callback : py::none(); }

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
    m_has_callback.store(false);
    CurrentQueue()->CloseAndClear();
    const py::object callback = std::move(m_callback);
}

std::shared_ptr<BoundedQueue<QueuedFrame>> FrameDispatch::CurrentQueue() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue;
}

bool FrameDispatch::InDelivery() { return t_in_delivery; }

template <class T>
void FrameDispatch::Deliver(unsigned int id, PointCloud<T>& cloud) {
    const DeliveryScope scope;
    if (m_has_callback.load()) {
        // Nothing may escape into the device's thread, not even a failure to make the array.
        try {
            CallPython(id, cloud);
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended; the unwinding must go on
        } catch (...) {
            ++m_callback_exceptions;
        }
        return;
    }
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

// A Python exception cannot travel through the device's thread: it is reported the way Python reports
// exceptions it cannot raise (sys.unraisablehook: a traceback on standard error by default) and counted;
// the device goes on with the next frame.
template <class T>
void FrameDispatch::CallPython(unsigned int id, PointCloud<T>& cloud) {
    if (!InterpreterRunning()) return;
    py::gil_scoped_acquire gil;
    const py::object callback = m_callback;
    if (!callback) return;
    try {
        callback(id, ToArray(std::move(cloud)));
    } catch (py::error_already_set& error) {
        ++m_callback_exceptions;
        error.restore();
        PyErr_WriteUnraisable(callback.ptr());
    }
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
