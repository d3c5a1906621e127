/*
 * Turns point clouds into NumPy arrays without copying the points, and arrays back into clouds.
 * ToArray moves a cloud into a capsule that becomes the base of the array, so the points live as
 * long as an array refers to them; after that their storage is offered to the frame recycler, if
 * one was given. AsCloud recognizes an untouched frame by its capsule and returns the cloud
 * inside, and copies other arrays of the right dtype into storage supplied by the caller.
 */
#include "PointArrays.h"

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>

namespace rangix::python {
namespace {

using tovan::lidar::PointCloud;
using tovan::lidar::PointRawData;
using tovan::lidar::PointXYZI;
using namespace pybind11::literals;

// Capsule names identify the clouds this module handed out.
constexpr char kXYZICapsule[] = "rangix.PointCloud[PointXYZI]";
// A capsule stores the pointer to its name and not a copy, so both names need static storage.
// Being different, they keep a raw frame from being taken for an XYZI cloud.
constexpr char kRawCapsule[] = "rangix.PointCloud[PointRawData]";

// Measures the distance in bytes on a real object, so the dtype follows the compiler's layout,
// padding included.
template <class Member>
py::ssize_t OffsetIn(const PointRawData& p, const Member& member) {
    return reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&p);
}

struct Field {
    const char* name;
    const char* format;
    py::ssize_t offset;
};

// The explicit itemsize makes NumPy step by the full size of the C++ struct, even if padding
// follows the last field.
py::dtype MakeDtype(std::initializer_list<Field> fields, std::size_t itemsize) {
    py::list names, formats, offsets;
    for (const Field& f : fields) {
        names.append(f.name);
        formats.append(f.format);
        offsets.append(f.offset);
    }
    return py::dtype::from_args(
        py::dict("names"_a = names, "formats"_a = formats, "offsets"_a = offsets, "itemsize"_a = itemsize));
}

// The dtypes live as long as the process: a static py::object would be released after the interpreter.
py::dtype& CachedXYZI() {
    static auto* dtype = new py::dtype(MakeDtype(
        {{"x", "<f4", 0}, {"y", "<f4", 4}, {"z", "<f4", 8}, {"intensity", "<f4", 12}}, sizeof(PointXYZI)));
    return *dtype;
}

py::dtype& CachedRaw() {
    static auto* dtype = [] {
        const PointRawData p;
        return new py::dtype(MakeDtype({{"x", "<f4", 0},
                                        {"y", "<f4", 4},
                                        {"z", "<f4", 8},
                                        {"intensity", "<f4", 12},
                                        {"section_num", "<i4", OffsetIn(p, p.section_num)},
                                        {"pulse_width", "<i4", OffsetIn(p, p.pulse_width)},
                                        {"echo_number", "<i4", OffsetIn(p, p.echo_number)},
                                        {"facet", "<i4", OffsetIn(p, p.raw_data[0])},
                                        {"azimuth_code", "<i4", OffsetIn(p, p.raw_data[1])},
                                        {"elevation_index", "<i4", OffsetIn(p, p.raw_data[2])},
                                        {"distance_code", "<i4", OffsetIn(p, p.raw_data[3])}},
                                       sizeof(PointRawData)));
    }();
    return *dtype;
}

template <class T>
py::array Wrap(PointCloud<T>&& cloud, const py::dtype& dtype, const char* capsule_name,
               std::shared_ptr<FrameRecycler<T>> recycler) {
    auto owned = std::make_unique<PointCloud<T>>(std::move(cloud));
    // Taken after the move, as the array must point into the cloud that the capsule owns.
    T* data = owned->data();
    const auto size = static_cast<py::ssize_t>(owned->size());
    py::capsule base(owned.get(), capsule_name, [](PyObject* capsule) {
        auto* cloud = static_cast<PointCloud<T>*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
        // The context, when there is one, is where the frame's storage goes back to.
        if (auto* back_to = static_cast<std::shared_ptr<FrameRecycler<T>>*>(PyCapsule_GetContext(capsule))) {
            (*back_to)->Give(std::move(*cloud));
            // Give is handed the contents only; the holder of the recycler pointer and the cloud
            // object are separate heap objects and are freed here.
            delete back_to;
        }
        delete cloud;
    });
    // Ownership is given up only once the capsule exists. Had its creation thrown, the unique_ptr
    // would have freed the cloud.
    owned.release();
    if (recycler) {
        // A capsule context is a bare pointer, so the shared_ptr gets a heap object of its own. If
        // setting it fails, back_to frees that object and the capsule's destructor, finding no
        // context, just deletes the cloud.
        auto back_to = std::make_unique<std::shared_ptr<FrameRecycler<T>>>(std::move(recycler));
        if (PyCapsule_SetContext(base.ptr(), back_to.get()) != 0) throw py::error_already_set();
        back_to.release();
    }
    // Passing a base makes pybind11 refer to the memory and hold the capsule; without one it would
    // copy the points.
    return py::array(dtype, {size}, {static_cast<py::ssize_t>(sizeof(T))}, data, base);
}

/// The cloud a frame array was made from, if `points` is exactly such a frame.
const PointCloud<PointXYZI>* HandedOutCloud(const py::array& points) {
    const py::object base = points.base();
    if (!base || !PyCapsule_IsValid(base.ptr(), kXYZICapsule)) return nullptr;
    const auto* cloud =
        static_cast<const PointCloud<PointXYZI>*>(PyCapsule_GetPointer(base.ptr(), kXYZICapsule));
    // The capsule alone proves too little: an array over every second point of a 100-point cloud
    // has length 50 and a doubled stride, and must not pass for the whole cloud.
    const bool whole = points.data() == static_cast<const void*>(cloud->data()) &&
                       points.shape(0) == static_cast<py::ssize_t>(cloud->size()) &&
                       points.strides(0) == static_cast<py::ssize_t>(sizeof(PointXYZI));
    return whole ? cloud : nullptr;
}

}  // namespace

py::dtype XYZIDtype() { return CachedXYZI(); }
py::dtype RawDtype() { return CachedRaw(); }

py::array ToArray(PointCloud<PointXYZI>&& cloud, std::shared_ptr<FrameRecycler<PointXYZI>> recycler) {
    return Wrap(std::move(cloud), CachedXYZI(), kXYZICapsule, std::move(recycler));
}

py::array ToArray(PointCloud<PointRawData>&& cloud, std::shared_ptr<FrameRecycler<PointRawData>> recycler) {
    return Wrap(std::move(cloud), CachedRaw(), kRawCapsule, std::move(recycler));
}

// The result refers either to the cloud inside the array or to storage, so both must outlive its
// use. In the first case storage is left untouched.
const PointCloud<PointXYZI>& AsCloud(const py::array& points, PointCloud<PointXYZI>& storage) {
    if (points.ndim() != 1 || !points.dtype().equal(CachedXYZI()))
        throw std::invalid_argument("expected a one-dimensional array of dtype rangix.XYZI_DTYPE");
    if (const auto* cloud = HandedOutCloud(points)) return *cloud;
    // Input with gaps or a reversed order is copied into one contiguous block here, and the local
    // variable keeps that block alive during the loop.
    const auto contiguous = py::array::ensure(points, py::array::c_style);
    const auto* values = static_cast<const float*>(contiguous.data());
    const auto count = static_cast<std::size_t>(contiguous.shape(0));
    storage.clear();
    storage.reserve(count);
    // Relies on a record being exactly four floats: point 2 is read from values 8 to 11.
    for (std::size_t i = 0; i < count; ++i, values += 4) {
        storage.emplace_back(values[0], values[1], values[2], values[3]);
    }
    return storage;
}

void BindPointArrays(py::module_& m) {
    // Arrays created in Python with XYZI_DTYPE pass the dtype check in AsCloud.
    m.attr("XYZI_DTYPE") = CachedXYZI();
    m.attr("RAW_DTYPE") = CachedRaw();
}

}  // namespace rangix::python
