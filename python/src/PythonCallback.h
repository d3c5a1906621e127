#pragma once

// A Python callable that device threads call. The thread takes the GIL for the call; an exception the
// callable raises cannot travel through the device's thread, so it is reported the way Python reports
// exceptions it cannot raise (sys.unraisablehook: a traceback on standard error by default) and counted,
// and the device goes on.

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include <pybind11/pybind11.h>

namespace rangix::python {

namespace py = pybind11;

/// True while the interpreter can run Python code (not yet finalising).
bool InterpreterRunning();

/// Marks the calling thread, while in scope, as a thread of `device` (any pointer that names the device)
/// running a Python callback: what the callback asks of that very device must not wait for the thread.
class DeviceThreadScope {
  public:
    explicit DeviceThreadScope(const void* device);
    ~DeviceThreadScope();
    DeviceThreadScope(const DeviceThreadScope&) = delete;
    DeviceThreadScope& operator=(const DeviceThreadScope&) = delete;

    /// The device whose callback the calling thread runs, or null.
    static const void* Current();

  private:
    const void* m_previous;
};

class PythonCallback {
  public:
    PythonCallback() = default;
    PythonCallback(const PythonCallback&) = delete;
    PythonCallback& operator=(const PythonCallback&) = delete;

    /// The owner normally takes the callable (GIL held) before; the last holder may be a thread without
    /// the GIL, which then takes it for the release.
    ~PythonCallback() {
        if (!m_callable) return;
        if (InterpreterRunning()) {
            py::gil_scoped_acquire gil;
            m_callable = py::object();
        } else {
            m_callable.release();  // the interpreter is going: nothing left to release it into
        }
    }

    /// For the garbage collector (GIL held): the callable may refer back to the device holding it.
    int Traverse(visitproc visit, void* arg) const {
        Py_VISIT(m_callable.ptr());
        return 0;
    }
    /// With the GIL held. None clears it.
    void Set(py::object callable) {
        if (!callable.is_none() && !PyCallable_Check(callable.ptr()))
            throw py::type_error("the callback is not callable");
        m_callable = callable.is_none() ? py::object() : std::move(callable);
        m_set.store(static_cast<bool>(m_callable));
    }

    /// With the GIL held: the callable, or None.
    py::object Get() const { return m_callable ? m_callable : py::none(); }

    /// With the GIL held: clears it and hands the callable over, so the caller decides when the last
    /// reference (which may own whatever owns this) goes.
    py::object Take() {
        m_set.store(false);
        return std::move(m_callable);
    }

    bool IsSet() const { return m_set.load(); }
    uint64_t Exceptions() const { return m_exceptions.load(); }

    /// From a device thread: calls the callable with what `make_args()` returns (a py::tuple, made with
    /// the GIL held). Never throws; false when no call was made.
    template <class MakeArgs>
    bool Call(MakeArgs make_args) {
        if (!m_set.load() || !InterpreterRunning()) return false;
        try {
            py::gil_scoped_acquire gil;
            const py::object callable = m_callable;
            if (!callable) return false;
            try {
                callable(*make_args());
            } catch (py::error_already_set& error) {
                ++m_exceptions;
                error.restore();
                PyErr_WriteUnraisable(callable.ptr());
            }
            return true;
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended; the unwinding must go on
        } catch (...) {
            ++m_exceptions;  // not even the arguments could be made
            return true;
        }
    }

  private:
    py::object m_callable;  ///< read and written with the GIL held only
    std::atomic<bool> m_set{false};
    std::atomic<uint64_t> m_exceptions{0};
};

}  // namespace rangix::python
