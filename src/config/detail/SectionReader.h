#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "RapidXml.h"
#include "Sections.h"

namespace tovan::lidar::config::detail {

/// Where reading stopped: a section that is missing, or one with fewer values than its table lists.
struct ReadFailure {
    const char* section;
    std::size_t
        missing_position;  ///< 1-based position of the first absent value; 0 when the section is absent
    std::size_t expected_values;
};

/// Fills `param` from the sections under `root`, in table order. Sections are found by exact name (the
/// first of a name counts); their child nodes are taken by position, whatever their names, and a text run
/// standing directly in a section counts as a child. Stops at the first missing section or value; values
/// stored before stay stored.
std::optional<ReadFailure> ReadSections(const rapidxml::xml_node<>& root,
                                        const std::vector<Section>& sections, VelkaDeviceParameter& param);

}  // namespace tovan::lidar::config::detail
