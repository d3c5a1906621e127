// .bin and PCD files to and from numpy arrays.
#include <filesystem>

#include <pybind11/stl/filesystem.h>
#include <rangix/io/BinFile.h>
#include <rangix/io/PCDFile.h>

#include "Bindings.h"
#include "Errors.h"
#include "PointArrays.h"

namespace rangix::python {
namespace {

using namespace pybind11::literals;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

// Decodes without the GIL, so other Python threads run meanwhile. The inner block ends before
// ToArray because building the array needs the GIL again. The cloud is then moved, so the array
// takes over the decoded points.
template <class ReadFunction>
py::array ReadCloud(ReadFunction read, const std::filesystem::path& path, uint32_t padding) {
    PointCloud<PointXYZI> cloud;
    {
        py::gil_scoped_release unlocked;
        OpeningFile(path, [&] { return read(path.string(), cloud, padding); });
    }
    return ToArray(std::move(cloud));
}

// AsCloud inspects a Python object, so it runs before the GIL is released. `storage` is declared
// outside that call because `cloud` may refer to it, and it has to last until the write is done.
template <class WriteFunction>
void WriteCloud(WriteFunction write, const std::filesystem::path& path, const py::array& points,
                uint32_t padding) {
    PointCloud<PointXYZI> storage;
    const PointCloud<PointXYZI>& cloud = AsCloud(points, storage);
    // `points` stays referenced by the caller's frame, so the cloud outlives the call.
    py::gil_scoped_release unlocked;
    write(path.string(), cloud, padding);
}

}  // namespace

void BindPointFiles(py::module_& m) {
    m.def(
        "_read_bin",
        [](const std::filesystem::path& path, uint32_t padding) {
            return ReadCloud(&tovan::lidar::ReadPointCloudFromBin, path, padding);
        },
        "path"_a, "padding"_a);
    m.def(
        "_write_bin",
        [](const std::filesystem::path& path, const py::array& points, uint32_t padding) {
            WriteCloud(&tovan::lidar::WritePointCloudToBin, path, points, padding);
        },
        "path"_a, "points"_a, "padding"_a);
    m.def(
        "_read_pcd",
        [](const std::filesystem::path& path) {
            // ReadCloud calls its reader with three arguments, so a zero stands in for the padding
            // that this Python function does not offer.
            return ReadCloud(&tovan::lidar::ReadPointCloudFromPCD, path, 0);
        },
        "path"_a);
    m.def(
        "_write_pcd",
        [](const std::filesystem::path& path, const py::array& points, bool rgb_layout) {
            const auto layout =
                rgb_layout ? tovan::lidar::PCD_LAYOUT_RGB : tovan::lidar::PCD_LAYOUT_INTENSITY;
            // WriteCloud passes three arguments and the PCD writer takes a fourth, so the lambda
            // carries the chosen layout along.
            WriteCloud(
                [layout](const std::string& name, const PointCloud<PointXYZI>& cloud, uint32_t padding) {
                    tovan::lidar::WritePointCloudToPCD(name, cloud, padding, layout);
                },
                path, points, 0);
        },
        "path"_a, "points"_a, "rgb_layout"_a);
}

}  // namespace rangix::python
