#pragma once

// Helpers shared by the bindings of plain records.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <rangix/devices/FrameStatus.h>
#include <rangix/protocol/packetgen.h>

namespace rangix::python {

namespace py = pybind11;

/// Up to five register fields from Python integers; each is a 32-bit pattern, so negative values and
/// unsigned values up to 0xFFFFFFFF both fit. Raises ValueError otherwise.
tovan::lidar::RegisterData ToRegisterData(const std::vector<int64_t>& values);

/// A frame's status as a dict: frame_id, packets, packets_lost, first_packet_time_ns, last_packet_time_ns.
py::dict FrameStatusDict(const tovan::lidar::FrameStatus& status);

/// "Name(field=value, ...)" of a bound record, for __repr__.
std::string DescribeRecord(py::handle self, std::initializer_list<const char*> fields);

/// A writable numpy view of a fixed-size array member of the record `owner`, which it keeps alive.
template <class T, std::size_t N>
py::array_t<T> ArrayView(T (&values)[N], py::handle owner) {
    return py::array_t<T>({static_cast<py::ssize_t>(N)}, {static_cast<py::ssize_t>(sizeof(T))}, values,
                          owner);
}

/// Copies exactly N values from a Python sequence into a fixed-size array member. Integer members take
/// integers within their range only (ValueError or TypeError otherwise, never a silent wrap or truncation).
template <class T, std::size_t N>
void AssignArray(T (&values)[N], py::handle sequence) {
    const py::list items = py::list(py::iterable(py::reinterpret_borrow<py::object>(sequence)));
    if (items.size() != N) throw py::value_error("expected a sequence of " + std::to_string(N) + " numbers");
    T converted[N];
    for (std::size_t i = 0; i < N; ++i) {
        if constexpr (std::is_integral_v<T>) {
            // operator.index refuses 2.9 (TypeError) where int() would truncate it.
            const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(items[i].ptr()));
            if (!number) throw py::error_already_set();
            const py::object low = py::int_(std::numeric_limits<T>::min());
            const py::object high = py::int_(std::numeric_limits<T>::max());
            if (number < low || number > high)
                throw py::value_error("value " + std::to_string(i) + " (" +
                                      py::str(number).cast<std::string>() + ") is outside " +
                                      std::to_string(std::numeric_limits<T>::min()) + " to " +
                                      std::to_string(std::numeric_limits<T>::max()));
            converted[i] = number.cast<T>();
        } else {
            converted[i] = static_cast<T>(py::float_(items[i]).cast<double>());
        }
    }
    std::copy(std::begin(converted), std::end(converted), std::begin(values));
}

/// `with obj:` support: __enter__ gives the object, __exit__ calls `close(obj)` and lets exceptions pass.
template <class Class, class Close>
void DefContextManager(Class& cls, Close close) {
    using Bound = typename Class::type;
    cls.def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [close](Bound& object, const py::object&, const py::object&, const py::object&) {
                close(object);
                return false;
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
}

/// A read-write property over a fixed-size array member: reads give a writable view, writes copy.
#define RANGIX_ARRAY_PROPERTY(cls, Record, member, doc)                                                  \
    cls.def_property(                                                                                    \
        #member,                                                                                         \
        [](py::object self) { return ::rangix::python::ArrayView(self.cast<Record&>().member, self); },  \
        [](Record& record, py::handle values) { ::rangix::python::AssignArray(record.member, values); }, \
        doc)

}  // namespace rangix::python
