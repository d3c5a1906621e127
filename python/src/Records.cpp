/*
 * Turns plain records into Python values and text, and checks integers from Python before they
 * become register fields. The functions share no state; those that build or read Python objects
 * need the GIL.
 */
#include "Records.h"

namespace rangix::python {

py::dict FrameStatusDict(const tovan::lidar::FrameStatus& f) {
    using namespace pybind11::literals;
    return py::dict("frame_id"_a = f.frame_id, "packets"_a = f.packets, "packets_lost"_a = f.packets_lost,
                    "first_packet_time_ns"_a = f.first_packet_time_ns,
                    "last_packet_time_ns"_a = f.last_packet_time_ns);
}

tovan::lidar::RegisterData ToRegisterData(const std::vector<int64_t>& values) {
    if (values.size() > 5) throw py::value_error("a register takes at most 5 parameters");
    tovan::lidar::RegisterData data;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int64_t v = values[i];
        if (v < INT32_MIN || v > UINT32_MAX) throw py::value_error("register parameter out of 32-bit range");
        // Keeps the 32-bit pattern: 4294967295 and -1 both become 0xFFFFFFFF and are stored as -1.
        // The range check above ensures that no set bits are cut off.
        data.parameters[i] = static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    return data;
}

std::string DescribeRecord(py::handle self, std::initializer_list<const char*> fields) {
    std::string text = py::str(py::type::handle_of(self).attr("__name__"));
    text += "(";
    bool first = true;
    for (const char* field : fields) {
        if (!first) text += ", ";
        first = false;
        // Read through the Python attribute, so a name must be one that the binding defines; an
        // unknown one raises AttributeError.
        const py::object value = self.attr(field);
        // Array members print as plain lists, the way they are passed to the constructors.
        const py::object shown = py::isinstance<py::array>(value) ? value.attr("tolist")() : value;
        text += field;
        text += "=";
        text += py::repr(shown).cast<std::string>();
    }
    return text + ")";
}

}  // namespace rangix::python
