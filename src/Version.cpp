#include <rangix/Version.h>

namespace tovan::lidar {

// Compiled into the library, so that it reports the library's own version rather than the headers'.
const char* GetVersion() noexcept { return RANGIX_VERSION_STRING; }

}  // namespace tovan::lidar
