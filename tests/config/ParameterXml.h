#pragma once

#include <initializer_list>
#include <string>

// Builders of parameter-file documents for the tests.
namespace rangix::test {

/// A section element whose values each stand in a child element named `child`.
inline std::string XmlSection(const std::string& name, std::initializer_list<std::string> values,
                              const std::string& child = "v") {
    std::string xml = "  <" + name + ">\n";
    for (const auto& value : values) xml += "    <" + child + ">" + value + "</" + child + ">\n";
    return xml + "  </" + name + ">\n";
}

/// A document whose root holds the given sections.
inline std::string XmlDocument(std::initializer_list<std::string> sections) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Root>\n";
    for (const auto& section : sections) xml += section;
    return xml + "</Root>\n";
}

}  // namespace rangix::test
