#pragma once

#include <string>

namespace cloudconv {

/// Asks the system to start writing a finished output file to its disk now, without waiting for it.
/// A conversion writes far less than the page cache holds, so otherwise nothing reaches the disk until
/// the user's sync (or the kernel's periodic flush), which then waits for all of it at once; started
/// file by file, the disk works while the next frames are decoded. Only a hint: a file that cannot be
/// opened again, or a system without the call, is left to the usual writeback.
void StartWriteback(const std::string& path);

}  // namespace cloudconv
