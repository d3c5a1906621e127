#include "Errors.h"

#include <cstring>
#include <exception>
#include <system_error>

#include <pybind11/pybind11.h>
#include <rangix/Exceptions.h>

namespace rangix::python {
namespace {

namespace py = pybind11;
namespace lidar = tovan::lidar;

void SetError(const char* python_class, const char* message) {
    // rangix.errors is imported by the package before the extension, so this finds it in sys.modules.
    const py::object cls = py::module_::import("rangix.errors").attr(python_class);
    // The library's messages quote file names, which need not be valid UTF-8.
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace"));
    if (!text) return;  // the decoding error stands in its place
    PyErr_SetObject(cls.ptr(), text.ptr());
}

// The most derived class first: each family is caught before its base.
void Translate(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ReportedFailure& e) {
        SetError(e.PythonClass(), e.what());
    } catch (const lidar::BadFile& e) {
        SetError("BadFile", e.what());
    } catch (const lidar::NonexistentFile& e) {
        SetError("NonexistentFile", e.what());
    } catch (const lidar::UnsupportedFile& e) {
        SetError("UnsupportedFile", e.what());
    } catch (const lidar::IOIssue& e) {
        SetError("IOIssue", e.what());
    } catch (const lidar::Timeout& e) {
        SetError("Timeout", e.what());
    } catch (const lidar::SendFailure& e) {
        SetError("SendFailure", e.what());
    } catch (const lidar::RecvFailure& e) {
        SetError("RecvFailure", e.what());
    } catch (const lidar::NetworkIssue& e) {
        SetError("NetworkIssue", e.what());
    } catch (const lidar::InvalidParameter& e) {
        SetError("InvalidParameter", e.what());
    } catch (const lidar::InvalidOperation& e) {
        SetError("InvalidOperation", e.what());
    } catch (const lidar::DeviceIssue& e) {
        SetError("DeviceIssue", e.what());
    } catch (const std::system_error& e) {
        // Socket errors (a port already bound, say) become the OSError subclass of their errno.
        const py::object error = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what()));
        if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
    // Anything else falls through to pybind11's own translation (std::runtime_error -> RuntimeError, ...).
}

}  // namespace

void RegisterErrorTranslation() { py::register_exception_translator(&Translate); }

}  // namespace rangix::python
