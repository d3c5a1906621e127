// MCAP files of point clouds from numpy arrays, written by the library's writer.
#include <filesystem>
#include <memory>
#include <optional>

#include <pybind11/stl/filesystem.h>
#include <rangix/io/McapWriter.h>

#include "Bindings.h"
#include "Errors.h"
#include "PointArrays.h"

namespace rangix::python {
namespace {

using namespace pybind11::literals;
using tovan::lidar::McapCompression;
using tovan::lidar::McapWriter;
using tovan::lidar::McapWriterOptions;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

McapCompression CompressionNamed(const std::string& name) {
    if (name == "zstd") return McapCompression::Zstd;
    if (name == "none") return McapCompression::None;
    throw py::value_error("compression must be 'zstd' or 'none', not '" + name + "'");
}

/// The writer behind rangix.write_mcap: one frame at a time, so that a generator of frames is written in
/// the memory of one frame.
class PyMcapWriter {
  public:
    PyMcapWriter(const std::filesystem::path& path, const std::string& topic, const std::string& frame_id,
                 const std::string& compression) {
        McapWriterOptions options;
        options.topic = topic;
        options.frame_id = frame_id;
        options.compression = CompressionNamed(compression);
        py::gil_scoped_release unlocked;
        m_writer = std::make_unique<McapWriter>(path.string(), options);
    }

    /// False when the frame is empty and was not written.
    bool Write(const py::array& points, uint64_t time_ns) {
        if (!m_writer) throw py::value_error("the MCAP file is closed");
        PointCloud<PointXYZI> storage;
        const PointCloud<PointXYZI>& cloud = AsCloud(points, storage);
        py::gil_scoped_release unlocked;
        return m_writer->Write(cloud, time_ns);
    }

    void Close() {
        if (!m_writer) return;
        std::unique_ptr<McapWriter> writer = std::move(m_writer);
        py::gil_scoped_release unlocked;
        writer->Close();
    }

  private:
    std::unique_ptr<McapWriter> m_writer;
};

}  // namespace

void BindMcapFiles(py::module_& m) {
    py::class_<PyMcapWriter>(m, "_McapWriter")
        .def(py::init([](const std::filesystem::path& path, const std::string& topic,
                         const std::string& frame_id, const std::string& compression) {
                 return std::make_unique<PyMcapWriter>(path, topic, frame_id, compression);
             }),
             "path"_a, "topic"_a, "frame_id"_a, "compression"_a)
        .def("write", &PyMcapWriter::Write, "points"_a, "time_ns"_a)
        .def("close", &PyMcapWriter::Close);
}

}  // namespace rangix::python
