/*
 * Reads the process's threads from Linux's /proc and polls for conditions. ProcessThreads lets
 * ReadStat fill one entry per task directory, and ThreadsNamed filters a fresh snapshot by name
 * prefix.
 */
#include "support/Threads.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace rangix::test {

namespace {

// /proc/self/task/<tid>/stat: "tid (name) state ..." with utime and stime as fields 14 and 15.
bool ReadStat(const std::filesystem::path& task, ThreadInfo& info) {
    std::ifstream in(task / "stat");
    std::string line;
    // A thread can end after it was listed; it is then left out.
    if (!std::getline(in, line)) return false;
    const auto open = line.find('(');
    // The name may itself contain parentheses, so the last one closes it: "7 (a) b) S" gives "a)
    // b".
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    info.name = line.substr(open + 1, close - open - 1);
    // Skips the parenthesis and the space, so reading starts at field 3, the state.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    rest >> info.state;
    for (int i = 4; i <= 13; ++i) rest >> field;
    uint64_t utime = 0, stime = 0;
    rest >> utime >> stime;
    info.cpu_ticks = utime + stime;
    std::ifstream schedstat(task / "schedstat");
    // If this file cannot be read, cpu_ns keeps its value and the thread still counts.
    schedstat >> info.cpu_ns;
    return true;
}

}  // namespace

std::vector<ThreadInfo> ProcessThreads() {
    std::vector<ThreadInfo> threads;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        ThreadInfo info;
        info.tid = std::atoi(entry.path().filename().c_str());
        if (ReadStat(entry.path(), info)) threads.push_back(info);
    }
    return threads;
}

std::vector<ThreadInfo> ThreadsNamed(const std::string& prefix) {
    std::vector<ThreadInfo> named;
    for (const auto& t : ProcessThreads())
        if (t.name.compare(0, prefix.size(), prefix) == 0) named.push_back(t);
    return named;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the deadline, so it gets one try even with a deadline of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace rangix::test
