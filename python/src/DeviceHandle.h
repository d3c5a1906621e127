#pragma once

// What the Python classes of all devices share: the frame dispatch, the lifecycle calls made with the GIL
// released and serialised, and the stop at interpreter exit.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <rangix/Device.h>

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

    /// The lifecycle every device shares; `noun` names the device in the failure's message.
    void InitDevice(tovan::lidar::Device& device, const std::string& noun) {
        Lifecycle(("initialising the " + noun).c_str(), [&device] { return device.Init(); });
    }

    void StartDevice(tovan::lidar::Device& device, const std::string& noun) {
        m_dispatch->BeginRun();
        Lifecycle(("starting the " + noun).c_str(), [&device] { return device.Start(); });
    }

    void StopDevice(tovan::lidar::Device& device, const std::string& noun) {
        RefuseInsideCallback("stop");
        Lifecycle(("stopping the " + noun).c_str(), [&device] { return device.Stop(); });
        m_dispatch->EndRun();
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
