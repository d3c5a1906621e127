#pragma once

// One binding function per part of the module; module.cpp calls them in order.

#include <pybind11/pybind11.h>

namespace rangix::python {

namespace py = pybind11;

void BindParameterRecords(py::module_& m);
void BindParameters(py::module_& m);
void BindPointArrays(py::module_& m);
void BindPointFiles(py::module_& m);
void BindMcapFiles(py::module_& m);
void BindLasFiles(py::module_& m);
void BindRecordingReader(py::module_& m);
void BindPackets(py::module_& m);
void BindFrameDispatch(py::module_& m);
void BindLiveScanner(py::module_& m);
void BindPlaybackDevice(py::module_& m);
void BindRos2Publisher(py::module_& m);

}  // namespace rangix::python
