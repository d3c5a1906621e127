#include "AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tovan::lidar::config::detail {
namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int error_number) { return std::generic_category().message(error_number); }

/// The file a write to `path` must replace: a symbolic link is replaced by the file it names, not by a
/// regular file of its own.
fs::path ReplacementTarget(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

/// Creates a fresh file beside `target` that no other writer uses; -1 when the directory does not allow
/// it. The mode 0666 lets the process umask decide, as for any newly created file.
int CreateTemporaryBeside(const fs::path& target, fs::path& temporary) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = target;
        temporary += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool WriteAll(int fd, const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

/// Gives the new file the permissions of the one it replaces.
bool KeepPermissions(int fd, const fs::path& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) != 0) return errno == ENOENT;
    return ::fchmod(fd, existing.st_mode & 07777) == 0;
}

}  // namespace

WriteResult WriteFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    const fs::path target = ReplacementTarget(path);
    fs::path temporary;
    const int fd = CreateTemporaryBeside(target, temporary);
    if (fd < 0) {
        const int failure = errno;
        const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
        error = fmt::format("cannot create a file in {}: {}", directory.string(), ErrnoText(failure));
        return WriteResult::NotOpened;
    }

    // The first failing step and its errno, taken before any later call can overwrite errno.
    const char* failed_step = nullptr;
    int failure = 0;
    auto check = [&](bool ok, const char* step) {
        if (!ok && failed_step == nullptr) {
            failed_step = step;
            failure = errno;
        }
        return ok;
    };
    bool ok = check(WriteAll(fd, content), "write") && check(KeepPermissions(fd, target), "chmod") &&
              check(::fsync(fd) == 0, "fsync");
    ok = check(::close(fd) == 0, "close") && ok;
    ok = ok && check(::rename(temporary.c_str(), target.c_str()) == 0, "rename");
    if (ok) return WriteResult::Written;

    error = fmt::format("{} of {} failed: {}", failed_step, temporary.string(), ErrnoText(failure));
    ::unlink(temporary.c_str());
    return WriteResult::WriteFailed;
}

}  // namespace tovan::lidar::config::detail
