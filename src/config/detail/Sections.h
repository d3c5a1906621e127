#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "../../DeviceParams.h"

// The layout of the three parameter files: which sections they hold, in which order, and which field of
// the parameter set each value position fills.
namespace tovan::lidar::config::detail {

/// The field a value fills. Its type decides the conversion: float, unsigned via single precision, signed
/// via single precision, or a decimal integer for the raw-data type.
using FieldPtr = std::variant<float*, uint32_t*, int32_t*, RawDataType*>;

/// One value position of a section.
struct Field {
    const char* element;  ///< name of the child element the writer gives it; the reader ignores names
    FieldPtr (*locate)(VelkaDeviceParameter&);
};

struct Section {
    const char* name;
    std::vector<Field> fields;  ///< in position order
};

/// Sections in processing order.
const std::vector<Section>& CheckFileSections();
const std::vector<Section>& LimitFileSections();
/// Also the layout the writer emits.
const std::vector<Section>& ParameterFileSections();

}  // namespace tovan::lidar::config::detail
