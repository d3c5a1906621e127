#include "FileLimit.h"

#include <sys/resource.h>

namespace rangix_view {
namespace {
/// Descriptors kept for the devices (sockets, files played or recorded), the log and the program itself.
constexpr uint64_t kKeptForTheProgram = 64;
constexpr uint64_t kDescriptorsPerConnection = 2;
}  // namespace

uint64_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

int ConnectionsWithin(uint64_t open_files) {
    if (open_files <= kKeptForTheProgram + kDescriptorsPerConnection) return 1;
    const uint64_t connections = (open_files - kKeptForTheProgram) / kDescriptorsPerConnection;
    return connections > 1u << 30 ? 1 << 30 : static_cast<int>(connections);
}

}  // namespace rangix_view
