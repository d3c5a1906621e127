#pragma once

#include <ostream>

namespace cloudconv {

/// Exit status of a run in which every file was converted but damaged records were passed over in at
/// least one of them (each reported with its offset and size): the frames are there, some data is not.
constexpr int kStatusSkippedData = 3;

/// The whole program: parses the command line, loads the parameters, converts every source file and
/// returns the exit status: 0 after help or a run in which every file was converted whole, 1 when
/// anything could not be converted, kStatusSkippedData when everything was converted but damaged records
/// had to be skipped.
/// Reports go to `out` and `err`; a progress line is drawn on `err` when `show_progress` is set.
int Run(int argc, const char* const argv[], std::ostream& out, std::ostream& err, bool show_progress);

}  // namespace cloudconv
