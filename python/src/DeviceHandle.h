#pragma once

// What the Python classes of all devices share: the frame dispatch, the lifecycle calls made with the GIL
// released and serialised, and the stop at interpreter exit.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "DeviceLifetime.h"
#include "Errors.h"
#include "FrameDispatch.h"
#include "LogCapture.h"

namespace rangix::python {

namespace py = pybind11;

class DeviceHandle {
  public:
    explicit DeviceHandle(std::size_t queue_size) : m_dispatch(std::make_shared<FrameDispatch>(queue_size)) {}

    FrameDispatch& Dispatch() { return *m_dispatch; }
    std::shared_ptr<FrameDispatch> SharedDispatch() { return m_dispatch; }

    /// Runs a lifecycle call of the device (returning false after logging its reason) with the GIL released
    /// and one lifecycle call at a time; raises DeviceIssue with the logged reason on false.
    template <class Call>
    void Lifecycle(const char* what, Call call) {
        ErrorCapture capture;
        bool ok = false;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> lock(m_lifecycle);
            ok = call();
        }
        if (!ok) throw ReportedFailure("DeviceIssue", capture.Message(std::string(what) + " failed"));
    }

    /// Stopping waits for the device's threads, one of which may be the caller inside a frame callback.
    static void RefuseInsideCallback(const char* what) {
        if (FrameDispatch::InDelivery())
            throw std::runtime_error(std::string("cannot ") + what + " a device from its own frame callback");
    }

  protected:
    std::shared_ptr<FrameDispatch> m_dispatch;
    std::mutex m_lifecycle;
};

}  // namespace rangix::python
