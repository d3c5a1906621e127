#pragma once

#include <cstdint>

namespace rangix_view {

/// Raises the process's soft limit of open files to its hard limit; returns the soft limit in force then.
uint64_t RaiseOpenFileLimit();

/// The connections that `open_files` descriptors leave room for: each connection holds its socket and,
/// while it sends one of the page's files, that file; the devices, their recordings and the program
/// keep some for themselves. At least 1.
int ConnectionsWithin(uint64_t open_files);

}  // namespace rangix_view
