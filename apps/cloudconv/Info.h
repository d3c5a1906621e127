#pragma once

#include <ostream>

namespace cloudconv {

/// `cloudconv info`: prints what each recording named on the command line (files, or folders searched
/// as a conversion searches them) holds, as text or with --json as JSON, without decoding a point.
/// `argv[0]` is "info". Returns 0, 1 when a recording could not be read, or kStatusSkippedData when one is
/// damaged.
int RunInfo(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

}  // namespace cloudconv
