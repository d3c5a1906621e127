#pragma once

#include <cstddef>

namespace tovan::lidar::detail {

/// Maps the whole pages inside [data, data + bytes) ahead of writing them, in one system call instead of
/// one page fault per page. Contents are unchanged; where the system cannot do it (an older kernel), the
/// pages are mapped by the writes themselves as usual.
void PrefaultForWriting(void* data, std::size_t bytes);

}  // namespace tovan::lidar::detail
