#pragma once

// Frames as numpy structured arrays. A cloud handed to Python is moved into a capsule that the array
// keeps as its base, so the points are not copied; the array's memory is the cloud's.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <rangix/PointCloud.h>

#include <memory>

#include "FrameRecycler.h"

namespace rangix::python {

namespace py = pybind11;

/// x, y, z, intensity as float32; the layout of PointXYZI (16 bytes).
py::dtype XYZIDtype();

/// The fields of PointXYZI followed by the raw measurement fields, at the offsets of PointRawData.
py::dtype RawDtype();

/// A one-dimensional structured array over the points of `cloud`, which it takes over. With a
/// `recycler`, the cloud's storage goes back to it when the array is released.
py::array ToArray(tovan::lidar::PointCloud<tovan::lidar::PointXYZI>&& cloud,
                  std::shared_ptr<FrameRecycler<tovan::lidar::PointXYZI>> recycler = nullptr);
py::array ToArray(tovan::lidar::PointCloud<tovan::lidar::PointRawData>&& cloud,
                  std::shared_ptr<FrameRecycler<tovan::lidar::PointRawData>> recycler = nullptr);

/// The cloud behind a one-dimensional array of dtype XYZIDtype(). When the array is the whole of a frame
/// handed out by ToArray, that frame's cloud is returned without copying; otherwise the points are copied
/// into `storage`, which the returned reference then points to. The array must stay alive while the
/// reference is used.
const tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& AsCloud(
    const py::array& points, tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& storage);

/// Registers the dtypes as module attributes.
void BindPointArrays(py::module_& m);

}  // namespace rangix::python
