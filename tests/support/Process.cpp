/*
 * Starts programs with fork and execv and collects their status and output. m_pid stays positive
 * until Reap has collected the child, which stores the status and resets m_pid, so that no later
 * call signals a pid the system may have reused. RunProgram builds on this for a run to the end
 * and reads the output files afterwards.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/TempDir.h"

namespace rangix::test {

namespace fs = std::filesystem;

std::string FindProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const fs::path& out_file,
                                     const fs::path& err_file, const fs::path& dir) {
    // execv takes pointers to mutable characters, so the arguments are copied, and the list must
    // end in a null pointer.
    std::vector<std::string> strings = argv;
    std::vector<char*> args;
    for (auto& s : strings) args.push_back(s.data());
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The files are opened before chdir, so their relative paths refer to the parent's
        // directory, while a relative argv[0] is resolved in `dir`. A failed start shows only as
        // exit status 127.
        if (out < 0 || err < 0 || (!dir.empty() && chdir(dir.c_str()) != 0)) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
}

BackgroundProcess::~BackgroundProcess() {
    if (m_pid > 0 && Running()) StopWith(SIGKILL);
}

int BackgroundProcess::Reap(int options) {
    int status = 0;
    // With WNOHANG waitpid returns 0 for a child still running, which leaves m_pid set.
    if (waitpid(m_pid, &status, options) != m_pid) return -1;
    // An end by SIGKILL, signal 9, gives 137.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m_pid = -1;
    return m_status;
}

bool BackgroundProcess::Running() {
    if (m_pid <= 0) return false;
    Reap(WNOHANG);
    return m_pid > 0;
}

int BackgroundProcess::StopWith(int signal) {
    if (m_pid <= 0) return m_status;
    ::kill(m_pid, signal);
    Reap(0);
    return m_status;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const fs::path& dir) {
    const fs::path out = dir / ".program-stdout";
    const fs::path err = dir / ".program-stderr";
    ProgramResult result;
    {
        BackgroundProcess process(argv, out, err, dir);
        result.status = process.StopWith(0);  // signal 0 only checks; the wait is for the end
    }
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    fs::remove(out);
    fs::remove(err);
    return result;
}

}  // namespace rangix::test
