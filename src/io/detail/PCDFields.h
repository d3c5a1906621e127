#pragma once

#include <array>
#include <string>

#include "../PCDFile.h"

namespace tovan::lidar::io::detail {

constexpr int kNoComponent = -1;
constexpr int kIntensity = 3;

/// The point component a field feeds by its name alone.
inline int ComponentOf(const std::string& name) {
    if (name == "x") return 0;
    if (name == "y") return 1;
    if (name == "z") return 2;
    if (name == "normal_x" || name == "normal_y" || name == "normal_z" || name == "rgb" || name == "rgba") {
        return kIntensity;
    }
    return kNoComponent;
}

/// For each point component the field that feeds it, or null; of several fields the last one wins.
using FieldMap = std::array<const PCLPointField*, 4>;

/// Our own files carry the intensity in "rgb"; files of other tools name it "intensity", which is read
/// when no field we store intensity in is present.
inline FieldMap ChooseFields(const PCDHeader& header) {
    FieldMap map;
    map.fill(nullptr);
    for (const auto& field : header.fields) {
        const int component = ComponentOf(field.name);
        if (component != kNoComponent) map[component] = &field;
    }
    if (map[kIntensity] == nullptr) {
        for (const auto& field : header.fields) {
            if (field.name == "intensity") map[kIntensity] = &field;
        }
    }
    return map;
}

/// The numbers PCD defines: signed and unsigned integers of 1, 2, 4 and 8 bytes, floats of 4 and 8.
inline bool IsPCDNumber(char type, int size) {
    if (type == 'I' || type == 'U') return size == 1 || size == 2 || size == 4 || size == 8;
    if (type == 'F') return size == 4 || size == 8;
    return false;
}

/// Why the fields that feed the points cannot be converted to floats; empty when they can.
inline std::string FieldsProblem(const PCDHeader& header) {
    for (const PCLPointField* field : ChooseFields(header)) {
        if (field == nullptr || IsPCDNumber(field->type, field->size)) continue;
        return "field '" + field->name + "' has TYPE " + std::string(1, field->type) + " SIZE " +
               std::to_string(field->size) +
               ", which is not a number PCD defines (I or U of 1, 2, 4 or 8 bytes, F of 4 or 8)";
    }
    return {};
}

}  // namespace tovan::lidar::io::detail
