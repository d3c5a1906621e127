/*
 * Turns a parameter set into the text of the operating-parameter file. It builds a rapidxml tree
 * by walking the section table: a row's accessor finds the field, and FormatValue picks the text
 * form from the field's type. Printing the finished tree gives the result. Values are read back by
 * position, so the table's order must also be the order of output.
 */
#include "ParameterDocument.h"

#include <iterator>

#include "NumberText.h"
#include "RapidXml.h"
#include "Sections.h"

namespace tovan::lidar::config::detail {
namespace {

struct FormatValue {
    std::string operator()(const float* field) const { return FormatFloat(*field); }
    std::string operator()(const uint32_t* field) const { return FormatUnsigned(*field); }
    std::string operator()(const int32_t* field) const {
        // The cast keeps the 32 bits, so a negative value comes out as a large unsigned one: -1
        // gives 4294967295.
        return FormatUnsigned(static_cast<uint32_t>(*field));
    }
    std::string operator()(const RawDataType* field) const {
        return FormatUnsigned(static_cast<uint32_t>(*field));
    }
};

}  // namespace

std::string RenderParameterDocument(const VelkaDeviceParameter& param) {
    rapidxml::xml_document<> doc;
    rapidxml::xml_node<>* declaration = doc.allocate_node(rapidxml::node_declaration);
    // "encodeing" is how every existing file spells it; readers of those files expect it.
    declaration->append_attribute(doc.allocate_attribute("version", "1.0"));
    declaration->append_attribute(doc.allocate_attribute("encodeing", "utf-8"));
    doc.append_node(declaration);

    rapidxml::xml_node<>* root = doc.allocate_node(rapidxml::node_element, "LidarParameterInfo");
    doc.append_node(root);
    // The tables hand out mutable pointers for the reader; the writer only reads through them.
    auto& source = const_cast<VelkaDeviceParameter&>(param);
    for (const Section& section : ParameterFileSections()) {
        rapidxml::xml_node<>* section_node = doc.allocate_node(rapidxml::node_element, section.name);
        root->append_node(section_node);
        for (const Field& field : section.fields) {
            const std::string text = std::visit(FormatValue{}, field.locate(source));
            // Nodes keep pointers, not copies, and `text` dies at the end of this pass, so the
            // value is copied into the document's pool. That copy has no terminating NUL, hence
            // the explicit size; the 0 lets rapidxml measure the name itself.
            section_node->append_node(doc.allocate_node(rapidxml::node_element, field.element,
                                                        doc.allocate_string(text.c_str(), text.size()), 0,
                                                        text.size()));
        }
    }

    std::string out;
    rapidxml::print(std::back_inserter(out), doc);
    return out;
}

}  // namespace tovan::lidar::config::detail
