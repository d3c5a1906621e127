#pragma once

#include <ostream>

namespace cloudconv {

/// The whole program: parses the command line, loads the parameters, converts every source file and
/// returns the exit status (0 after help or a run in which every file was converted, 1 otherwise).
/// Reports go to `out` and `err`; a progress line is drawn on `err` when `show_progress` is set.
int Run(int argc, const char* const argv[], std::ostream& out, std::ostream& err, bool show_progress);

}  // namespace cloudconv
