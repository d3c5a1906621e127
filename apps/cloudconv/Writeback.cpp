#include "Writeback.h"

#include <fcntl.h>
#include <unistd.h>

namespace cloudconv {

void StartWriteback(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never waits on a FIFO
    if (fd < 0) return;
    // Length 0: to the end of the file. SYNC_FILE_RANGE_WRITE alone queues the dirty pages and returns.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

}  // namespace cloudconv
