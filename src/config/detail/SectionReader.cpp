/*
 * Copies the numbers of a parsed parameter file into a parameter set, driven by a section table. A
 * row's accessor yields a typed field pointer, and the StoreValue overload for that type converts
 * the child's text. The first gap ends the walk with a ReadFailure; an empty result means that
 * every row was filled.
 */
#include "SectionReader.h"

#include "NumberText.h"

namespace tovan::lidar::config::detail {
namespace {

struct StoreValue {
    const char* text;
    void operator()(float* field) const { *field = ToFloat(text); }
    void operator()(uint32_t* field) const { *field = ToUintViaFloat(text); }
    void operator()(int32_t* field) const { *field = ToIntViaFloat(text); }
    void operator()(RawDataType* field) const { *field = ToRawDataType(text); }
};

}  // namespace

std::optional<ReadFailure> ReadSections(const rapidxml::xml_node<>& root,
                                        const std::vector<Section>& sections, VelkaDeviceParameter& param) {
    for (const Section& section : sections) {
        const rapidxml::xml_node<>* node = root.first_node(section.name);
        if (node == nullptr) return ReadFailure{section.name, 0, section.fields.size()};
        const rapidxml::xml_node<>* child = node->first_node();
        for (std::size_t position = 0; position < section.fields.size(); ++position) {
            // With one child in a two-value section, the first value is already stored when
            // position 1 finds no child, so the failure reports position 2 of 2.
            if (child == nullptr) return ReadFailure{section.name, position + 1, section.fields.size()};
            std::visit(StoreValue{child->value()}, section.fields[position].locate(param));
            // Children beyond the last row are not looked at, so extra values do not fail the
            // read.
            child = child->next_sibling();
        }
    }
    return std::nullopt;
}

}  // namespace tovan::lidar::config::detail
