#pragma once

// Devices run threads that call into Python. Before the interpreter shuts down, every device still alive
// is stopped, so that none of its threads tries to take the GIL of a finalising interpreter.

#include <functional>

#include <pybind11/pybind11.h>

namespace rangix::python {

namespace py = pybind11;

/// Keeps `stop` to be run at interpreter exit until the returned token is passed to Forget. GIL held.
int RememberForExit(std::function<void()> stop);
void ForgetForExit(int token);

/// Registers the exit handler; called once when the module is imported.
void RegisterExitHandler(py::module_& m);

}  // namespace rangix::python
