#pragma once

#include <array>
#include <string>

#include "../PCDFile.h"

namespace tovan::lidar::io::detail {

constexpr int kNoComponent = -1;
constexpr int kIntensity = 3;

/// The coordinate a field feeds by its name alone, or kNoComponent.
inline int CoordinateOf(const std::string& name) {
    if (name == "x") return 0;
    if (name == "y") return 1;
    if (name == "z") return 2;
    return kNoComponent;
}

/// For each point component the field that feeds it, or null; of several fields the last one wins.
using FieldMap = std::array<const PCLPointField*, 4>;

/// The intensity is a field named "intensity", as in PCL's PointXYZI and every tool that writes it.
/// Only a file without one is taken for the layout of earlier releases, which carried the intensity as
/// a float in "rgb"; a packed colour beside a real intensity, or a normal, is never read as intensity.
inline FieldMap ChooseFields(const PCDHeader& header) {
    FieldMap map;
    map.fill(nullptr);
    const PCLPointField* intensity = nullptr;
    const PCLPointField* colour = nullptr;
    for (const auto& field : header.fields) {
        const int coordinate = CoordinateOf(field.name);
        if (coordinate != kNoComponent) map[coordinate] = &field;
        if (field.name == "intensity") intensity = &field;
        if (field.name == "rgb" || field.name == "rgba") colour = &field;
    }
    map[kIntensity] = intensity != nullptr ? intensity : colour;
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
