/*
 * Starts writeback of a file's dirty pages through a briefly opened descriptor.
 */
#include "Writeback.h"

#include <fcntl.h>
#include <unistd.h>

namespace cloudconv {

void StartWriteback(const std::string& path) {
    // Read access suffices here; a symbolic link as last component fails to open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

}  // namespace cloudconv
