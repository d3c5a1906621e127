#include "Records.h"

namespace rangix::python {

std::string DescribeRecord(py::handle self, std::initializer_list<const char*> fields) {
    std::string text = py::str(py::type::handle_of(self).attr("__name__"));
    text += "(";
    bool first = true;
    for (const char* field : fields) {
        if (!first) text += ", ";
        first = false;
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
