/*
 * Runs a body in a forked child and brings its outcome back through a pipe. The child sets its
 * limits, runs the body and sends a message that starts with R if it returned or X if an exception
 * escaped. The parent reads to the end, reaps the child and falls back on the wait status when no
 * complete verdict came. ReaderOutcome turns a reader's expected errors into text, so inside such
 * a body they count as returned.
 */
#include "support/Isolated.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include <rangix/Exceptions.h>

namespace rangix::test {
namespace {

// Far beyond what any reader needs for the small inputs of a hostile-input table, even sanitized.
constexpr rlim_t kCpuSeconds = 120;

/// The child's side: limits, the body, its outcome written to `fd` with a one-byte verdict in front.
[[noreturn]] void RunChild(int fd, const std::function<std::string()>& body) {
    if (!kSanitizedBuild) {
        const rlimit address_space{kHostileAddressSpace, kHostileAddressSpace};
        setrlimit(RLIMIT_AS, &address_space);
    }
    // The soft limit raises SIGXCPU, which HowItEnded recognises; the hard limit follows five
    // seconds later for a child that survives the signal.
    const rlimit cpu{kCpuSeconds, kCpuSeconds + 5};
    setrlimit(RLIMIT_CPU, &cpu);

    std::string message;
    try {
        message = "R" + body();
    } catch (const std::bad_alloc&) {
        // Caught before std::exception, its base class, to keep its own text.
        message = "Xallocation failure (std::bad_alloc) escaped";
    } catch (const std::exception& e) {
        message = std::string("Xexception escaped: ") + e.what();
    } catch (...) {
        message = "Xnon-standard exception escaped";
    }
    // A pipe may take only part of a long message, so the rest is offered again.
    for (std::size_t done = 0; done < message.size();) {
        const ssize_t n = write(fd, message.data() + done, message.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Skips the exit handlers and stdio buffers inherited from the test program, which would
    // otherwise run or be flushed a second time.
    _exit(0);
}

std::string HowItEnded(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU) return "ran out of CPU time (a hang?)";
        return std::string("killed by signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    // Reached by status 0 with nothing received, as when the body itself calls _exit(0).
    return "ended without an outcome";
}

}  // namespace

IsolatedOutcome RunIsolated(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        RunChild(fds[1], body);
    }
    // While the parent held a write end, its read would never see the end of the pipe.
    close(fds[1]);
    std::string received;
    char buffer[4096];
    // Drained before waitpid: a child with more text than the pipe holds blocks in write, and
    // waiting first would deadlock.
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Partial text from a child that died while writing is dropped in favour of how it ended.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !received.empty()) {
        return {received[0] == 'R', received.substr(1)};
    }
    return {false, HowItEnded(status)};
}

std::string ReaderOutcome(const std::function<std::string()>& read) {
    using namespace tovan::lidar;
    try {
        return read();
    } catch (const BadFile& e) {
        return std::string("BadFile: ") + e.what();
    } catch (const NonexistentFile& e) {
        return std::string("NonexistentFile: ") + e.what();
    } catch (const UnsupportedFile& e) {
        return std::string("UnsupportedFile: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
}

}  // namespace rangix::test
