#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace rangix::test {

/// Path of `program` found on PATH, or empty.
std::string FindProgram(const std::string& program);

/// A program running in the background, its standard output and error going to files.
class BackgroundProcess {
  public:
    /// Starts `argv` (argv[0] a path) with its output in `out_file` and `err_file`, in `dir` when given.
    BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& out_file,
                      const std::filesystem::path& err_file, const std::filesystem::path& dir = {});
    /// Ends an unfinished process with SIGKILL and reaps it.
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    /// True while the process has not ended (reaps it when it has).
    bool Running();
    /// Sends `signal` and waits for the end; returns the exit status, or 128 + signal number.
    int StopWith(int signal);

  private:
    int Reap(int options);

    pid_t m_pid = -1;
    int m_status = -1;
};

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs `argv` to its end in the working directory `dir`, where its output is kept in files while it runs.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& dir);

}  // namespace rangix::test
