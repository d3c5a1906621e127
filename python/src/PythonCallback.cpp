#include "PythonCallback.h"

namespace rangix::python {

bool InterpreterRunning() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

}  // namespace rangix::python
