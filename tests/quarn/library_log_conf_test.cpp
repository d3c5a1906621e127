#include <filesystem>
#include <regex>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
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

/// Runs the probe with `dir` as its working directory, so the library it loads reads `dir`/config.
ProbeRun RunProbeIn(const fs::path& dir) {
    const std::string out_path = (dir / "probe.out").string();
    const std::string err_path = (dir / "probe.err").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0)
            _exit(126);
        ::execl(LOG_CONF_PROBE, LOG_CONF_PROBE, static_cast<char*>(nullptr));
        _exit(127);
    }
    ProbeRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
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

TEST_F(LibraryLogConfTest, DeclaredRangixLoggerReceivesEveryModulesLines) {
    for (const std::string type : {"sync", "async"}) {
        SCOPED_TRACE(type);
        WriteLogConf(R"(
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
type = ")" + type + "\"\n");
        const ProbeRun run = RunProbeIn(m_dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ReadFile(m_dir.path() / "logs/rangix.log"),
                  "Rangix|error|Error deserializing VelkaDeviceParameter: Invalid "
                  "file(probe-missing-LidarParameter.xml)\n");
        EXPECT_EQ(run.out, "") << "no standard-output logger named Rangix was created";
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(LibraryLogConfTest, BrokenLogConfFallsBackToTheDefaultPattern) {
    WriteLogConf(R"(
[[sink]]
name = "file"
type = "basic_file_sink_mt"
filename = "never.log"

[[logger]]
name = "Rangix"
sinks = ["file", "missing"]
)");
    const ProbeRun run = RunProbeIn(m_dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, kDefaultLine)) << run.out;
    const std::string conf = (fs::current_path() / m_dir.path() / "config" / "log.conf").generic_string();
    EXPECT_NE(run.err.find("Cannot apply logging configuration " + conf), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[[logger]] #1 \"Rangix\" (line 7): no [[sink]] is named \"missing\""),
              std::string::npos)
        << run.err;
}

}  // namespace
