#pragma once

#include <cstddef>

#include "../../Export.h"

namespace tovan::lidar::config::detail {

/// True when the parser would nest deeper than `limit` elements into the NUL-terminated document `text`.
/// rapidxml descends one call level per nesting level, so a hostile file of a few hundred kilobytes would
/// exhaust the stack. The scan reads the document the way the parser does, in one pass: markup inside
/// comments, CDATA sections, processing instructions and quoted attribute values does not count.
RANGIX_API bool MayNestDeeperThan(const char* text, std::size_t limit);

}  // namespace tovan::lidar::config::detail
