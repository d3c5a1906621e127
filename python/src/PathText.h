#pragma once

// File names reach Python as os.fsdecode gives them: bytes that are not valid in the file system's
// encoding survive as surrogate escapes, so that the name still opens the same file.

#include <string>

#include <pybind11/pybind11.h>

namespace rangix::python {

namespace py = pybind11;

inline py::str DecodePath(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace rangix::python
