#pragma once

#include <string>

namespace cloudconv {

/// Asks the system to start writing the file at `path` to its disk now, without waiting for it, so that
/// the disk works while the next frames are decoded instead of all at once at a later sync. Only a hint:
/// a file that cannot be opened or a system that refuses is passed over (the file's data is written all
/// the same). It may wait while the disk's queue is full, so it belongs on a thread that only writes.
void StartWriteback(const std::string& path);

}  // namespace cloudconv
