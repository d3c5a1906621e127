#pragma once

#include <cstddef>

namespace tovan::lidar::config::detail {

/// True when the elements of the NUL-terminated document `text` may nest deeper than `limit`. rapidxml
/// descends one call level per nesting level, so a hostile file of a few hundred kilobytes would exhaust
/// the stack. The scan errs on the deep side: markup inside comments or attribute values may count.
bool MayNestDeeperThan(const char* text, std::size_t limit);

}  // namespace tovan::lidar::config::detail
