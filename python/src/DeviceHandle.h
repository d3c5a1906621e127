#pragma once

// What the Python classes of all devices share: the frame dispatch, the lifecycle calls made with the GIL
// released and serialised, the rules for calls made from the device's own callbacks, the garbage
// collector's view of the callbacks, and the stop at interpreter exit.
//
// A device's thread runs Python callbacks, and a callback may ask anything of its device, or drop the last
// reference to it. Whatever would make that thread wait for itself is never done on it: init(), start(),
// stop() and reset() are refused there; other lifecycle calls go ahead only when no other thread is
// starting or stopping the device; a device whose last reference goes on its own thread is stopped and
// destroyed by the janitor thread.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "DeviceLifetime.h"
#include "Errors.h"
#include "FrameDispatch.h"
#include "LogCapture.h"
#include "PythonCallback.h"

namespace rangix::python {

namespace py = pybind11;

template <class Device>
class DeviceHandle {
  public:
    /// `halt` ends every thread of the device (before it is destroyed, and at interpreter exit).
    DeviceHandle(std::size_t queue_size, std::shared_ptr<Device> device, std::string noun,
                 std::function<void(Device&)> halt)
        : m_dispatch(std::make_shared<FrameDispatch>(queue_size)),
          m_device(std::move(device)),
          m_noun(std::move(noun)),
          m_halt(std::move(halt)) {
        m_exit_token = RememberForExit([this] { const auto released = Shutdown(); });
    }

    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    /// GIL held. On the device's own thread the device goes to the janitor, which stops and destroys it
    /// once the thread has left Python.
    ~DeviceHandle() {
        const auto released = Shutdown();
        ForgetForExit(m_exit_token);
        if (OnOwnThread()) {
            RunOffDeviceThread([device = std::move(m_device)]() mutable { device.reset(); });
            return;
        }
        py::gil_scoped_release unlocked;
        m_device.reset();  // may wait for the device's threads, which may need the GIL to leave a callback
    }

    FrameDispatch& Dispatch() { return *m_dispatch; }
    std::shared_ptr<FrameDispatch> SharedDispatch() { return m_dispatch; }
    Device& Get() { return *m_device; }

    /// True on a thread of this device that runs one of its Python callbacks.
    bool OnOwnThread() const { return DeviceThreadScope::Current() == m_dispatch.get(); }

    /// Runs a lifecycle call of the device (returning false after logging its reason) with the GIL released
    /// and one lifecycle call at a time; raises DeviceIssue with the logged reason on false. From the
    /// device's own thread the call runs only when no other lifecycle call is under way (that one may be
    /// waiting for this very thread), and raises RuntimeError otherwise.
    template <class Call>
    void Lifecycle(const std::string& what, Call call) {
        ErrorCapture capture;
        bool ok = false;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lock(*m_lifecycle, std::defer_lock);
            if (OnOwnThread()) {
                if (!lock.try_lock())
                    throw std::runtime_error("cannot go on " + what +
                                             " in a callback of the device while another thread starts or "
                                             "stops it");
            } else {
                lock.lock();
            }
            ok = call();
        }
        if (!ok) throw ReportedFailure("DeviceIssue", capture.Message(what + " failed"));
    }

    void InitDevice() {
        RefuseOnOwnThread("initialise");
        Lifecycle("initialising the " + m_noun, [this] { return m_device->Init(); });
    }

    void StartDevice() {
        RefuseOnOwnThread("start");
        m_dispatch->BeginRun();
        Lifecycle("starting the " + m_noun, [this] { return m_device->Start(); });
    }

    /// Ends the run with `halt` (stop or reset); refused on the device's own thread, which it would wait for.
    void HaltDevice(const char* verb, const std::string& what, std::function<bool(Device&)> halt) {
        RefuseOnOwnThread(verb);
        Lifecycle(what, [this, &halt] { return halt(*m_device); });
        m_dispatch->EndRun();
    }

    /// GIL held: the callables the device holds, for the garbage collector.
    int Traverse(visitproc visit, void* arg) const {
        if (const int stop = m_dispatch->Callback().Traverse(visit, arg)) return stop;
        for (const auto& signal : m_signals) {
            if (const int stop = signal->Traverse(visit, arg)) return stop;
        }
        return 0;
    }

    /// GIL held: lets go of every callable (breaking the cycles through them); returned, so that the
    /// caller decides where the last references go.
    std::vector<py::object> TakeCallbacks() {
        std::vector<py::object> taken{m_dispatch->Callback().Take()};
        for (const auto& signal : m_signals) taken.push_back(signal->Take());
        return taken;
    }

  protected:
    /// A signal of the device that calls Python (besides the frames), shown to the garbage collector.
    std::shared_ptr<PythonCallback> AddSignal() {
        m_signals.push_back(std::make_shared<PythonCallback>());
        return m_signals.back();
    }

    std::shared_ptr<FrameDispatch> m_dispatch;

  private:
    void RefuseOnOwnThread(const char* verb) const {
        if (OnOwnThread())
            throw std::runtime_error(std::string("cannot ") + verb +
                                     " a device from its own frame callback or signal: it would wait for the "
                                     "thread it runs on");
    }

    /// Ends every thread of the device (GIL held on entry) and hands over the Python callables, whose
    /// last references the caller lets go of last: one may own this very object.
    std::vector<py::object> Shutdown() {
        if (OnOwnThread()) {
            RunOffDeviceThread([device = m_device, lock = m_lifecycle, halt = m_halt] {
                std::lock_guard<std::mutex> guard(*lock);
                halt(*device);
            });
        } else {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> lock(*m_lifecycle);
            m_halt(*m_device);
        }
        std::vector<py::object> released = TakeCallbacks();
        released.push_back(m_dispatch->Shutdown());
        return released;
    }

    std::shared_ptr<Device> m_device;
    std::shared_ptr<std::mutex> m_lifecycle = std::make_shared<std::mutex>();
    std::vector<std::shared_ptr<PythonCallback>> m_signals;
    std::string m_noun;
    std::function<void(Device&)> m_halt;
    int m_exit_token = -1;
};

/// Makes the Python class of a device take part in garbage collection: a callback that refers back to its
/// device (a bound method of an object holding the device) forms a cycle the collector can break.
/// The C++ object of a Python device, or null while it is not (or no longer) constructed.
template <class Handle>
Handle* ConstructedHandle(PyObject* self) {
    const auto holder = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(nullptr, false);
    if (!holder || !holder.holder_constructed()) return nullptr;
    return holder.template value_ptr<Handle>();
}

template <class Handle>
py::custom_type_setup CollectedDevice() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            Handle* handle = ConstructedHandle<Handle>(self);
            return handle != nullptr ? handle->Traverse(visit, arg) : 0;
        };
        // Destroying the device releases the GIL (it waits for the device's threads): by then the collector
        // must no longer see the object, or another thread's collection could clear and free it again.
        type->tp_dealloc = [](PyObject* self) {
            PyObject_GC_UnTrack(self);
            reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base)->tp_dealloc(self);
        };
        type->tp_clear = [](PyObject* self) {
            if (Handle* handle = ConstructedHandle<Handle>(self)) {
                const auto released = handle->TakeCallbacks();
            }
            return 0;
        };
    });
}

}  // namespace rangix::python
