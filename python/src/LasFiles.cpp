// LAS files from numpy arrays, written by the library's writer.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <rangix/io/LasFile.h>

#include "Bindings.h"
#include "PointArrays.h"

namespace rangix::python {
namespace {

using namespace pybind11::literals;
using tovan::lidar::LasFrameInfo;
using tovan::lidar::LasVersion;
using tovan::lidar::PacketTime;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

// The match is exact text, so '1.20' or '1.3' raises ValueError; this happens before the writer is
// called.
LasVersion VersionNamed(const std::string& name) {
    if (name == "1.2") return LasVersion::V1_2;
    if (name == "1.4") return LasVersion::V1_4;
    throw py::value_error("version must be '1.2' or '1.4', not '" + name + "'");
}

/// Each point's capture time as the runs of equal times the writer takes, one run per packet.
std::vector<PacketTime> TimeRuns(
    const py::array_t<uint64_t, py::array::c_style | py::array::forcecast>& times, std::size_t points) {
    // The dimension is tested first because shape(0) itself throws for an array without
    // dimensions.
    if (times.ndim() != 1 || static_cast<std::size_t>(times.shape(0)) != points) {
        throw py::value_error("point_times_ns must hold one time for each of the " + std::to_string(points) +
                              " points");
    }
    // Only neighbours with equal times are merged, and points_end is one past the run's last
    // point: times 5, 5, 7 give {2, 5} and {3, 7}, while 5, 7, 5 give three runs. No points give
    // no runs.
    std::vector<PacketTime> runs;
    const uint64_t* t = times.data();
    for (std::size_t i = 0; i < points; ++i) {
        if (!runs.empty() && runs.back().capture_ns == t[i]) {
            runs.back().points_end = i + 1;
        } else {
            runs.push_back({i + 1, t[i]});
        }
    }
    return runs;
}

}  // namespace

void BindLasFiles(py::module_& m) {
    m.def(
        "_write_las",
        [](const std::filesystem::path& path, const py::array& points, uint64_t time_ns,
           const std::optional<py::array_t<uint64_t, py::array::c_style | py::array::forcecast>>& point_times,
           const std::string& version, const std::optional<std::string>& crs) {
            PointCloud<PointXYZI> storage;
            // The storage is declared ahead of the reference so that it lives through the write if
            // AsCloud puts the points there.
            const PointCloud<PointXYZI>& cloud = AsCloud(points, storage);
            LasFrameInfo info;
            info.capture_time_ns = time_ns;
            info.version = VersionNamed(version);
            // The length is compared with the cloud rather than the caller's array, so the last
            // run ends exactly at the cloud's size. It must stay above the GIL release, as it
            // reads a numpy array.
            if (point_times) info.packet_times = TimeRuns(*point_times, cloud.size());
            if (crs) info.crs = tovan::lidar::ParseLasCoordinateSystem(*crs);
            // `points` stays referenced by the caller's frame, so the cloud outlives the call.
            py::gil_scoped_release unlocked;
            // By now everything the writer needs is in C++ values or in the cloud's memory, so
            // other Python threads can run during the write.
            tovan::lidar::WritePointCloudToLas(path.string(), cloud, info);
        },
        "path"_a, "points"_a, "time_ns"_a, "point_times_ns"_a, "version"_a, "crs"_a);
}

}  // namespace rangix::python
