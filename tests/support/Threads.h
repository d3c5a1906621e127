#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rangix::test {

/// One thread of this process as the kernel lists it.
struct ThreadInfo {
    int tid = 0;
    std::string name;
    char state = '?';        ///< R running, S sleeping, ...
    uint64_t cpu_ticks = 0;  ///< user plus system time, in clock ticks
    uint64_t cpu_ns = 0;     ///< time on a processor, nanoseconds (the scheduler's own count)
};

/// The threads of this process now.
std::vector<ThreadInfo> ProcessThreads();
/// Threads whose name begins with `prefix` (the library names its threads "rangix-...").
std::vector<ThreadInfo> ThreadsNamed(const std::string& prefix);

/// Polls `condition` until it holds or `deadline` passes; true when it held. For waiting on work done by
/// other threads or processes, never as a measure of speed.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));

}  // namespace rangix::test
