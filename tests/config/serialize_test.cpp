/*
 * Checks the document Serialize writes for the operating parameters, and what is left on disk when
 * it cannot write. The fixture fills a record with known values; the tests compare the result with
 * one expected text, read it back with Deserialize, or provoke a failure and then look at the old
 * file, the directory and the log. Two helpers create the failures: a forked child without root's
 * rights, and a lowered file-size limit.
 */
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <rangix/config/ParameterFiles.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tovan::lidar::config {
namespace {

namespace fs = std::filesystem;

class SerializeTest : public ::testing::Test {
  protected:
    // Each unsigned field gets a different number, so two fields written in each other's place
    // would change the document.
    SerializeTest() {
        auto& l = m_param->lidar_param;
        l.view.steps[0] = 1;
        l.view.steps[1] = 20;
        l.view.steps[2] = 300;
        l.view.steps[3] = 4000;
        l.view.perspectives[0] = 1.5f;
        l.view.perspectives[1] = -0.25f;
        l.view.perspectives[2] = 0.0f;
        l.view.perspectives[3] = 12.345678f;
        l.view.perspectives[4] = 100.0f;
        l.view.frame = 10;
        l.laser.level = 19;
        l.laser.factor = 2;
        l.laser.pulse_width = 15;
        l.echo_num = 3;
        // The largest 32-bit value must appear as 4294967295; written as a signed number it would
        // be -1.
        l.temprature = 4294967295u;
        l.seed_dac = 1234;
        l.dc_q = 5;
        l.dc_i = 6;
        l.threshold = 7;
        l.min_time = 8;
        l.max_time = 9;
        l.type = DSP;
    }

    /// Every entry of the temporary directory.
    std::size_t EntriesInDirectory() const {
        // Lists hidden files too but does not descend, so a temporary file left beside the target
        // raises the count.
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()));
    }

    rangix::test::TempDir m_dir;
    std::shared_ptr<VelkaDeviceParameter> m_param = std::make_shared<VelkaDeviceParameter>();
};

// Must match to the last byte, including the tabs, the six decimals of the angles and the empty
// line at the end.
constexpr char kExpectedDocument[] =
    "<?xml version=\"1.0\" encodeing=\"utf-8\"?>\n"
    "<LidarParameterInfo>\n"
    "\t<ViewFieldParameter>\n"
    "\t\t<Interval_Step_1>1</Interval_Step_1>\n"
    "\t\t<Interval_Step_2>20</Interval_Step_2>\n"
    "\t\t<Interval_Step_3>300</Interval_Step_3>\n"
    "\t\t<Interval_Step_4>4000</Interval_Step_4>\n"
    "\t\t<Interval_Angle_1>1.500000</Interval_Angle_1>\n"
    "\t\t<Interval_Angle_2>-0.250000</Interval_Angle_2>\n"
    "\t\t<Interval_Angle_3>0.000000</Interval_Angle_3>\n"
    "\t\t<Interval_Angle_4>12.345678</Interval_Angle_4>\n"
    "\t\t<Interval_Angle_5>100.000000</Interval_Angle_5>\n"
    "\t\t<FrameFrequency>10</FrameFrequency>\n"
    "\t</ViewFieldParameter>\n"
    "\t<LaserParameter>\n"
    "\t\t<Level>19</Level>\n"
    "\t\t<Factor>2</Factor>\n"
    "\t\t<PulseWidth>15</PulseWidth>\n"
    "\t</LaserParameter>\n"
    "\t<LaserEchoNumber>\n"
    "\t\t<EchoNumber>3</EchoNumber>\n"
    "\t</LaserEchoNumber>\n"
    "\t<Temprature>\n"
    "\t\t<value>4294967295</value>\n"
    "\t</Temprature>\n"
    "\t<SeedDac>\n"
    "\t\t<value>1234</value>\n"
    "\t</SeedDac>\n"
    "\t<DcThreshold>\n"
    "\t\t<dc_q>5</dc_q>\n"
    "\t\t<dc_i>6</dc_i>\n"
    "\t\t<threshold>7</threshold>\n"
    "\t</DcThreshold>\n"
    "\t<TimeWin>\n"
    "\t\t<min>8</min>\n"
    "\t\t<max>9</max>\n"
    "\t</TimeWin>\n"
    "\t<SourceDataType>\n"
    "\t\t<DataType>1</DataType>\n"
    "\t</SourceDataType>\n"
    "</LidarParameterInfo>\n"
    "\n";

TEST_F(SerializeTest, WritesTheOperatingParameterLayoutByteForByte) {
    const std::string path = m_dir / LIDAR_PARAMETER_FILE;
    rangix::test::WriteFile(path, std::string(10000, 'x'));  // a longer old file must not leave a tail
    ASSERT_TRUE(Serialize(m_param, path));
    EXPECT_EQ(rangix::test::ReadFile(path), kExpectedDocument);
    EXPECT_EQ(EntriesInDirectory(), 1u) << "no temporary file is left behind";
}

TEST_F(SerializeTest, RoundTripRestoresEveryFieldItCarries) {
    // The name needs this ending because Deserialize chooses the layout by it.
    const std::string path = m_dir / "config-LidarParameter.xml";
    ASSERT_TRUE(Serialize(m_param, path));
    auto read = std::make_shared<VelkaDeviceParameter>();
    // The file carries no speed, so this mark must still be there after the load.
    read->lidar_param.speed = 77;
    ASSERT_TRUE(Deserialize(read, path));
    const auto& in = m_param->lidar_param;
    const auto& out = read->lidar_param;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.view.steps[i], in.view.steps[i]);
    // Rounding to six decimals moves a value by at most half of the last digit, 5e-7.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(out.view.perspectives[i], in.view.perspectives[i], 5e-7);
    EXPECT_EQ(out.view.frame, in.view.frame);
    EXPECT_EQ(out.laser.level, in.laser.level);
    EXPECT_EQ(out.laser.factor, in.laser.factor);
    EXPECT_EQ(out.laser.pulse_width, in.laser.pulse_width);
    EXPECT_EQ(out.echo_num, in.echo_num);
    // 4294967295 is 2^32 in single precision; its low 32 bits are 0.
    EXPECT_EQ(out.temprature, 0u);
    EXPECT_EQ(out.seed_dac, in.seed_dac);
    EXPECT_EQ(out.dc_q, in.dc_q);
    EXPECT_EQ(out.dc_i, in.dc_i);
    EXPECT_EQ(out.threshold, in.threshold);
    EXPECT_EQ(out.min_time, in.min_time);
    EXPECT_EQ(out.max_time, in.max_time);
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.speed, 77u);
}

TEST_F(SerializeTest, EmptyPathIsRefusedWithMessage) {
    rangix::test::LogCapture log;
    EXPECT_FALSE(Serialize(m_param, ""));
    EXPECT_NE(log.Text().find("Error serializing VelkaDeviceParameter: empty string"), std::string::npos);
}

TEST_F(SerializeTest, EmptyRecordIsRefused) {
    rangix::test::LogCapture log;
    // The path is a usable one, so the null record is the only reason left for the refusal.
    EXPECT_FALSE(Serialize(std::shared_ptr<VelkaDeviceParameter>(), m_dir / LIDAR_PARAMETER_FILE));
    EXPECT_NE(log.Text().find("no parameter set given"), std::string::npos);
    EXPECT_EQ(EntriesInDirectory(), 0u);
}

TEST_F(SerializeTest, MissingDirectoryFailsQuietly) {
    rangix::test::LogCapture log;
    EXPECT_FALSE(Serialize(m_param, m_dir / "absent/LidarParameter.xml"));
    // Only the return value reports this failure, unlike the one for a directory that refuses new
    // files.
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(EntriesInDirectory(), 0u);
}

TEST_F(SerializeTest, ReplacingKeepsPermissionsAndFollowsLinks) {
    const std::string target = m_dir / "real.xml";
    const std::string link = m_dir / LIDAR_PARAMETER_FILE;
    rangix::test::WriteFile(target, "old");
    // This is mode 0640, chosen to differ from the 0644 a new file gets under the common umask of
    // 022, so a replacement with default permissions would be noticed.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The link holds a relative name, which is resolved from the link's own directory.
    fs::create_symlink("real.xml", link);

    ASSERT_TRUE(Serialize(m_param, link));
    // Renaming a new file onto the link's path would turn the link into a regular file and leave
    // the target old.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(rangix::test::ReadFile(target), kExpectedDocument);
    EXPECT_EQ(fs::status(target).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

/// What a scenario run in a child process reported.
struct ChildReport {
    // Stays -1 when the pipe or the fork failed or a signal ended the child.
    int status = -1;  ///< the scenario's result; kCannotDropPrivileges when it could not run
    std::string text;
};
constexpr int kCannotDropPrivileges = 77;

/// Runs `scenario` in a child process that cannot override file permissions (as "nobody" when the tests
/// run as root), returning its result and the text it passes back.
ChildReport RunWithoutPrivileges(const std::function<int(std::string&)>& scenario) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        const uid_t nobody = 65534;
        // The groups must go before the user: after setuid the process no longer has the right to
        // change them. When the tests do not run as root, nothing is changed.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            _exit(kCannotDropPrivileges);
        std::string text;
        const int result = scenario(text);
        // The parent reads while the child writes, so text larger than the pipe's buffer does not
        // block for good. A short write ends with 126, which no scenario result here uses.
        if (::write(channel[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(126);
        // Unlike exit or a return, _exit runs no destructors or exit handlers, so the child's
        // copies of the fixture and of GoogleTest's state do nothing on the way out.
        _exit(result);
    }
    ::close(channel[1]);
    ChildReport report;
    char buffer[4096];
    // Ends when the last writing end is closed, which is why the parent has closed its own.
    // Waiting for the child before reading could hang on a full pipe.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.text.append(buffer, n);
    ::close(channel[0]);
    int status = 0;
    // After a failed fork pid is -1, and waitpid would then wait for any child; the first
    // condition prevents that.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        report.status = WEXITSTATUS(status);
    return report;
}

// The file is replaced through a new file beside it, so a directory that refuses new files fails the
// write even where the file could be overwritten: that failure is logged with its reason.
TEST_F(SerializeTest, UnwritableDirectoryOfAWritableFileIsReported) {
    const fs::path locked = m_dir.path() / "locked";
    const std::string path = (locked / LIDAR_PARAMETER_FILE).string();
    fs::create_directory(locked);
    rangix::test::WriteFile(path, "previous content");
    // The file gets 0666 and its directory 0555: anyone may overwrite the file, but without root's
    // rights no new file can be made beside it.
    fs::permissions(
        path, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The child must be able to pass through the outer directory as another user; otherwise it
    // would fail there and not at the locked one.
    fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);

    const ChildReport report = RunWithoutPrivileges([&](std::string& text) {
        rangix::test::LogCapture log;
        const bool written = Serialize(m_param, path);
        // The log is captured in the child's own memory, so its text must travel back through the
        // pipe.
        text = log.Text();
        return written ? 1 : 0;
    });
    // Write permission returns before the skip and the checks, because entries of a directory
    // without it cannot be removed by an ordinary user.
    fs::permissions(locked, fs::perms::owner_all);
    if (report.status == kCannotDropPrivileges) GTEST_SKIP() << "cannot run without privileges here";
    EXPECT_EQ(report.status, 0) << "Serialize must fail";
    EXPECT_NE(report.text.find("Error serializing VelkaDeviceParameter: " + path +
                               " not written (cannot create "
                               "a file in " +
                               locked.string() + ": Permission denied), previous file kept"),
              std::string::npos)
        << report.text;
    EXPECT_EQ(rangix::test::ReadFile(path), "previous content");
}

// Lowers the process's file-size limit, so writes beyond it fail as on a full disk, and restores it.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that
        // Serialize can handle.
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        // Only the soft limit is lowered; an unprivileged process may raise it again up to the
        // unchanged hard limit.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit m_saved{};
    void (*m_old_handler)(int) = nullptr;
};

TEST_F(SerializeTest, FailedWriteKeepsThePreviousFile) {
    const std::string path = m_dir / LIDAR_PARAMETER_FILE;
    rangix::test::WriteFile(path, "previous content");
    rangix::test::LogCapture log;
    {
        // The document is longer than 100 bytes, so the write breaks off partway. The block ends
        // before the checks, so they run under the normal limit.
        FileSizeLimit limit(100);
        EXPECT_FALSE(Serialize(m_param, path));
    }
    EXPECT_EQ(rangix::test::ReadFile(path), "previous content");
    EXPECT_EQ(EntriesInDirectory(), 1u) << "the partial temporary file is removed";
    EXPECT_NE(log.Text().find(path), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace tovan::lidar::config
