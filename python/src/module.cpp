// rangix._rangix: the compiled part of the Python package. The package's __init__ re-exports it.
#include <pybind11/pybind11.h>

#include <rangix/Version.h>

#include "Bindings.h"
#include "DeviceLifetime.h"
#include "Errors.h"
#include "LogCapture.h"

// Runs when Python first imports the module. pybind11 turns an exception that leaves this body
// into an ImportError, so one failing registration makes the whole import fail.
PYBIND11_MODULE(_rangix, m) {
    namespace rp = rangix::python;
    m.doc() = "Bindings of libRangix; use the package rangix.";
    // A macro, so the value is fixed when this module is compiled.
    m.attr("__version__") = RANGIX_VERSION_STRING;
    rp::InstallErrorCapture();
    m.def("set_log_level", &rp::SetLogLevel, pybind11::arg("level"),
          R"doc(Sets from which level the library's own log lines are shown (on standard output, unless
log.conf in ./config says otherwise): "trace", "debug", "info" (the default), "warning", "error",
"critical" or "off". Failures are raised as exceptions whatever the level.)doc");
    rp::RegisterErrorTranslation();
    rp::BindParameterRecords(m);
    rp::BindParameters(m);
    rp::BindPointArrays(m);
    rp::BindPointFiles(m);
    rp::BindMcapFiles(m);
    rp::BindLasFiles(m);
    rp::BindRecordingReader(m);
    rp::BindPackets(m);
    rp::BindFrameDispatch(m);
    rp::BindLiveScanner(m);
    rp::BindPlaybackDevice(m);
#ifdef RANGIX_PYTHON_ROS2
    // Without RANGIX_PYTHON_ROS2 the module has no _Ros2Publisher attribute, so Python code has to
    // allow for its absence.
    rp::BindRos2Publisher(m);
#endif
    rp::RegisterExitHandler(m);
}
