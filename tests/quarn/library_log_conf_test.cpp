#include <filesystem>
#include <regex>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using rangix::test::ReadFile;
using rangix::test::WriteFile;

/// What the probe program wrote when run in a working directory.
struct ProbeRun {
    int status = -1;
    std::string out;
    std::string err;
};

/// How the probe is started.
struct ProbeStart {
    const char* program = LOG_CONF_PROBE;
    bool remove_working_directory = false;  ///< run it in a sub-directory that is removed before it starts
};

/// Runs the probe with `dir` as its working directory, so the library it loads reads `dir`/config.
ProbeRun RunProbeIn(const fs::path& dir, const ProbeStart& start = {}) {
    const std::string out_path = (dir / "probe.out").string();
    const std::string err_path = (dir / "probe.err").string();
    const std::string gone = (dir / "gone").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0)
            _exit(126);
        if (start.remove_working_directory &&
            (::mkdir(gone.c_str(), 0755) != 0 || ::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0))
            _exit(126);
        ::execl(start.program, start.program, static_cast<char*>(nullptr));
        _exit(127);
    }
    ProbeRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.status = 128 + WTERMSIG(status);
    }
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    return run;
}

// The library's one line: [ISO time with UTC offset] [one-letter level] <Rangix>: message.
const std::regex kDefaultLine(
    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\] \[E\] <Rangix>: Error deserializing VelkaDeviceParameter: )"
    R"(Invalid file\(probe-missing-LidarParameter\.xml\)\n)");

class LibraryLogConfTest : public ::testing::Test {
  protected:
    void WriteLogConf(const std::string& toml) {
        fs::create_directory(m_dir.path() / "config");
        WriteFile(m_dir.path() / "config" / "log.conf", toml);
    }

    rangix::test::TempDir m_dir;
};

TEST_F(LibraryLogConfTest, WithoutLogConfTheDefaultPatternIsUsed) {
    const ProbeRun run = RunProbeIn(m_dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, kDefaultLine)) << run.out;
    EXPECT_EQ(run.err, "");
}

/// A log.conf that gives the Rangix logger of the given type ("sync" or "async") the pattern
/// "%n|%l|%v" and the file logs/rangix.log.
std::string PlainRangixLogConf(const std::string& type) {
    return R"(
[global_thread_pool]

[[sink]]
name = "file"
type = "basic_file_sink_mt"
filename = "logs/rangix.log"
create_parent_dir = true
truncate = true

[[pattern]]
name = "plain"
value = "%n|%l|%v"

[[logger]]
name = "Rangix"
sinks = ["file"]
pattern = "plain"
type = ")" +
           type + "\"\n";
}

TEST_F(LibraryLogConfTest, DeclaredRangixLoggerReceivesEveryModulesLines) {
    for (const std::string type : {"sync", "async"}) {
        SCOPED_TRACE(type);
        WriteLogConf(PlainRangixLogConf(type));
        const ProbeRun run = RunProbeIn(m_dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ReadFile(m_dir.path() / "logs/rangix.log"),
                  "Rangix|error|Error deserializing VelkaDeviceParameter: Invalid "
                  "file(probe-missing-LidarParameter.xml)\n");
        EXPECT_EQ(run.out, "") << "no standard-output logger named Rangix was created";
        EXPECT_EQ(run.err, "");
    }
}

// A configuration rejected for a fault found late (the logger names a sink that does not exist) has opened
// none of its files: an existing log keeps its content, a new one and its directory are not created.
TEST_F(LibraryLogConfTest, BrokenLogConfFallsBackToTheDefaultPatternAndTouchesNoLogFile) {
    WriteFile(m_dir.path() / "kept.log", "earlier lines\n");
    WriteLogConf(R"(
[[sink]]
name = "kept"
type = "basic_file_sink_mt"
filename = "kept.log"
truncate = true

[[sink]]
name = "new"
type = "rotating_file_sink_mt"
base_filename = "logs/new.log"
create_parent_dir = true
max_size = "1M"
max_files = 2

[[logger]]
name = "Rangix"
sinks = ["kept", "new", "missing"]
)");
    const ProbeRun run = RunProbeIn(m_dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, kDefaultLine)) << run.out;
    const std::string conf = (fs::current_path() / m_dir.path() / "config" / "log.conf").generic_string();
    EXPECT_NE(run.err.find("Cannot apply logging configuration " + conf), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[[logger]] #1 \"Rangix\" (line 16): no [[sink]] is named \"missing\""),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(m_dir.path() / "kept.log"), "earlier lines\n");
    EXPECT_FALSE(fs::exists(m_dir.path() / "logs"));
}

// Without a working directory there is no configuration directory either: the default pattern applies,
// as for a missing one. Before, finding the working directory threw during the set-up, before main.
TEST_F(LibraryLogConfTest, RemovedWorkingDirectoryIsLikeAMissingConfigDirectory) {
    ProbeStart start;
    start.remove_working_directory = true;
    const ProbeRun run = RunProbeIn(m_dir.path(), start);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, kDefaultLine)) << run.out;
    EXPECT_EQ(run.err, "");
}

// An application that includes the logging header has a set-up object of its own; the set-up still
// happens once, so the logger that log.conf declares keeps its pattern and nothing is registered twice.
TEST_F(LibraryLogConfTest, ApplicationIncludingTheHeaderKeepsTheConfiguredLogger) {
    WriteLogConf(PlainRangixLogConf("sync"));
    ProbeStart start;
    start.program = LOG_HEADER_PROBE;
    const ProbeRun run = RunProbeIn(m_dir.path(), start);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(m_dir.path() / "logs/rangix.log"),
              "Rangix|warning|from the application\n"
              "Rangix|error|Error deserializing VelkaDeviceParameter: Invalid "
              "file(probe-missing-LidarParameter.xml)\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "") << "the set-up ran twice";
}

}  // namespace
