#pragma once

// Devices run threads that call into Python, and Python objects may own devices. Three rules keep the two
// apart:
// - a device is never stopped nor destroyed on one of its own threads: such work is handed to the device
//   janitor, a thread of the extension that runs it once the device's thread has left Python;
// - when the main thread finishes, threads blocked in a device's frame iterator are let go, so that
//   neither the interpreter's wait for non-daemon threads nor its finalisation meets a blocked iterator;
// - before the interpreter shuts down, every device still alive is stopped and the janitor is emptied, so
//   that no device thread tries to take the GIL of a finalising interpreter.

#include <functional>

#include <pybind11/pybind11.h>

namespace rangix::python {

namespace py = pybind11;

/// Keeps `stop` to be run at interpreter exit until the returned token is passed to Forget. GIL held.
int RememberForExit(std::function<void()> stop);
void ForgetForExit(int token);

/// Runs `job` on the janitor thread, after what was handed over before. The job must not touch Python
/// objects without taking the GIL.
void RunOffDeviceThread(std::function<void()> job);

/// True once the main thread has finished: frame iterators end instead of waiting.
bool IteratorsReleased();

/// Marks a thread waiting for frames with the GIL released, so that the exit can wait until it has the
/// GIL back before the interpreter goes on shutting down.
class IteratorWaitScope {
  public:
    IteratorWaitScope();
    ~IteratorWaitScope();
    IteratorWaitScope(const IteratorWaitScope&) = delete;
    IteratorWaitScope& operator=(const IteratorWaitScope&) = delete;
};

/// Registers the exit handlers; called once when the module is imported.
void RegisterExitHandler(py::module_& m);

}  // namespace rangix::python
