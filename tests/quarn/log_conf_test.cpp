/*
 * Writes TOML logging configurations into a temporary directory, applies them with
 * ApplyLogConfigFile and checks what results in spdlog: registered loggers, levels, patterns,
 * thread pools and the text in the log files. Accepted configurations are judged by logging
 * through the new loggers and reading the files back. Rejected ones are judged by the message on
 * standard error and by an unchanged logger registry. That registry belongs to the whole process,
 * so the fixture remembers the names a test declares and removes them afterwards; otherwise one
 * test's loggers would collide with the next one's.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/syslog_sink.h>

#include <quarn/logging/LogConfig.h>
#include <quarn/logging/Logging.h>

#include "support/TempDir.h"

namespace quarn::logging {
namespace {

using rangix::test::ReadFile;
using rangix::test::WriteFile;

class LogConfigTest : public ::testing::Test {
  protected:
    // This body runs before the members are destroyed, so the loggers are dropped while m_dir,
    // which holds their files, still exists.
    ~LogConfigTest() override {
        // After a rejected configuration a declared name has no logger; get() then gives null and
        // drop() does nothing, so rejected and accepted configurations share this cleanup.
        for (const auto& name : m_declared) {
            // Taking each sink's lock orders the asynchronous writers' last use of the sinks before their
            // destruction here (the tests use multi-threaded sinks wherever a pool thread writes).
            if (auto logger = spdlog::get(name)) {
                for (auto& sink : logger->sinks()) sink->flush();
            }
            spdlog::drop(name);
        }
        // A global_pattern reaches every logger of the process.
        spdlog::set_pattern(Instance::log_pattern, spdlog::pattern_time_type::local);
    }

    /// Writes `toml` as "log.conf" and applies it; the names are the loggers it declares.
    bool Apply(const std::string& toml, std::vector<std::string> declared) {
        // The names are stored before the file is applied, so the destructor cleans up even if
        // applying fails halfway or a later ASSERT ends the test early.
        m_declared = std::move(declared);
        WriteFile(m_path, toml);
        return ApplyLogConfigFile(m_path);
    }

    // m_dir has to stay declared ahead of m_path, whose initializer uses it; members are
    // initialized in order of declaration.
    rangix::test::TempDir m_dir;
    const std::string m_path = m_dir / "log.conf";
    std::vector<std::string> m_declared;
};

/// Waits, with a generous deadline, until the file at `path` contains `text` (asynchronous loggers
/// write on their pool's thread).
bool EventuallyContains(const std::string& path, const std::string& text) {
    // The deadline only costs time when the text never comes: the loop returns at the first match
    // and otherwise looks again after a millisecond. The steady clock keeps the wait unaffected by
    // changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path) && ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// spdlog keeps a pattern in the sinks, so loggers that share a sink share its pattern: the logger with a
// pattern of its own writes to a sink of its own here.
TEST_F(LogConfigTest, DeclaredLoggersWriteThroughTheirSinksAndPatterns) {
    // This path lies in a subdirectory the test does not make, so the sink depends on
    // create_parent_dir; own.log goes straight into the existing directory.
    const std::string file = m_dir / "logs/out.log";
    const std::string own_file = m_dir / "own.log";
    ASSERT_TRUE(Apply(R"(
global_pattern = "G %l %v"

[[sink]]
name = "file"
type = "basic_file_sink_mt"
filename = ")" + file + R"("
create_parent_dir = true
level = "info"

[[sink]]
name = "own"
type = "basic_file_sink_st"
level = "info"
filename = ")" + own_file +
                          R"("

[[sink]]
name = "nothing"
type = "null_sink_st"

[[pattern]]
name = "short"
value = "P %l %v"

[[thread_pool]]
name = "pool"
queue_size = 128
num_threads = 1

[[logger]]
name = "lc-sync"
sinks = ["own"]
pattern = "short"
level = "debug"
flush_level = "info"

[[logger]]
name = "lc-global"
sinks = ["file"]
flush_level = "trace"

[[logger]]
name = "lc-async"
sinks = ["file", "nothing"]
type = "async"
thread_pool = "pool"
overflow_policy = "overrun_oldest"
flush_level = "trace"
)",
                      {"lc-sync", "lc-global", "lc-async"}));

    // Two filters act in turn, the logger's level and then the sink's. "lc-sync" passes debug, but
    // its sink starts at info, so the debug message stops at the sink and the trace message
    // already at the logger. Only "one" reaches own.log.
    auto sync = spdlog::get("lc-sync");
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->level(), spdlog::level::debug);
    sync->debug("below the sink's level");
    sync->trace("below the logger's level");
    sync->info("one");
    spdlog::get("lc-global")->warn("two");
    spdlog::get("lc-async")->error("three");

    // The comparison is with the whole file, so it also proves that the two filtered messages are
    // absent. It needs no waiting: "lc-sync" writes in the calling thread and its flush_level of
    // info flushes "one" before info() returns.
    EXPECT_EQ(ReadFile(own_file), "P info one\n");
    // "lc-async" names no pattern, so its line carries the global one: "G", the level, the text.
    // The pool's thread writes it at some later moment, hence the polling.
    EXPECT_TRUE(EventuallyContains(file, "G error three\n"));
    // No second wait is needed. "lc-global" wrote and flushed "two" in this thread before "three"
    // was even queued, so a file that shows "three" already holds "two". The pattern's %l prints
    // the level's full name, "warning", not the method's name "warn".
    EXPECT_NE(ReadFile(file).find("G warning two\n"), std::string::npos) << ReadFile(file);
}

// The logger asks for async but names no thread_pool, so it can only work through the
// [global_thread_pool] table. That table sets queue_size alone, which also shows that num_threads
// may be left out.
TEST_F(LogConfigTest, GlobalThreadPoolServesAsyncLoggersWithoutAPool) {
    const std::string file = m_dir / "async.log";
    ASSERT_TRUE(Apply(R"(
[global_thread_pool]
queue_size = 16

[[sink]]
name = "file"
type = "rotating_file_sink_mt"
base_filename = ")" + file +
                          R"("
max_size = "1M"
max_files = 2

[[pattern]]
name = "bare"
value = "%v"

[[logger]]
name = "lc-global-pool"
sinks = ["file"]
type = "async"
pattern = "bare"
flush_level = "trace"
)",
                      {"lc-global-pool"}));
    // The "bare" pattern is just %v, so the line consists of the message and the line end, without
    // a level or a time.
    spdlog::get("lc-global-pool")->info("queued");
    EXPECT_TRUE(EventuallyContains(file, "queued\n"));
}

// Every sink type of the schema that spdlog provides here, in both variants, in one logger.
TEST_F(LogConfigTest, EverySinkTypeIsAccepted) {
    const std::string dir = m_dir.path().string();
    std::string toml;
    // Counts the sinks and numbers their names at once. Each variant adds five console or null
    // sinks and four file or syslog sinks, so two variants give 18, named s0 to s17.
    std::size_t declared = 0;
    // Captures by reference, since each call appends a table to toml and advances the counter. The
    // options must be complete lines that end in a line break, or the next [[sink]] header would
    // run into them.
    auto sink = [&](const std::string& type, const std::string& options) {
        toml +=
            "[[sink]]\nname = \"s" + std::to_string(declared++) + "\"\ntype = \"" + type + "\"\n" + options;
    };
    for (const char* variant : {"_st", "_mt"}) {
        const std::string v = variant;
        // These types take no file. Level "off" keeps the console ones silent while the tests run.
        for (const char* kind :
             {"stdout_sink", "stderr_sink", "color_stdout_sink", "color_stderr_sink", "null_sink"})
            sink(kind + v, "level = \"off\"\n");
        sink("basic_file_sink" + v, "filename = \"" + dir + "/basic" + v + ".log\"\ntruncate = true\n");
        // The parent directory "rotating_st" or "rotating_mt" is not needed here: the variant is
        // part of the file name, so the two rotating sinks never share a file.
        sink("rotating_file_sink" + v,
             "base_filename = \"" + dir + "/rotating" + v +
                 ".log\"\nmax_size = \"1T\"\nmax_files = 3\ncreate_parent_dir = true\n");
        // 23 and 59 are the last hour and minute of a day, the upper ends of what a daily rotation
        // time can be.
        sink("daily_file_sink" + v, "base_filename = \"" + dir + "/daily/d" + v +
                                        ".log\"\nrotation_hour = 23\nrotation_minute = 59\n");
        sink("syslog_sink" + v, "ident = \"rangix-test\"\nsyslog_option = 1\nsyslog_facility = 184\n");
    }
    toml += "[[logger]]\nname = \"lc-every\"\nsinks = [";
    // Only the first name goes without a leading comma: i = 0 adds "s0" in quotes, i = 1 adds a
    // comma, a space and "s1" in quotes. The result is a valid TOML array of all the sinks
    // declared above.
    for (std::size_t i = 0; i < declared; ++i) toml += (i ? ", \"s" : "\"s") + std::to_string(i) + "\"";
    toml += "]\nlevel = \"off\"\n";

    ASSERT_TRUE(Apply(toml, {"lc-every"})) << toml;
    const auto logger = spdlog::get("lc-every");
    ASSERT_NE(logger, nullptr);
    // Equal counts show that no sink was skipped silently or merged with another.
    EXPECT_EQ(logger->sinks().size(), declared);
    std::size_t syslog_sinks = 0;
    for (const auto& s : logger->sinks()) {
        // The two variants are separate types that differ in their mutex, so a syslog sink matches
        // exactly one of the two casts and adds one; any other sink adds zero.
        syslog_sinks += std::dynamic_pointer_cast<spdlog::sinks::syslog_sink_st>(s) != nullptr;
        syslog_sinks += std::dynamic_pointer_cast<spdlog::sinks::syslog_sink_mt>(s) != nullptr;
    }
    EXPECT_EQ(syslog_sinks, 2u);
    EXPECT_TRUE(std::filesystem::exists(m_dir / "basic_mt.log"));
    // The daily sink puts the date into its file name, so the test looks for the directory rather
    // than for a name that changes at midnight.
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "daily"));
}

// A sink whose file cannot be opened rejects the configuration before any other sink opens its file: a
// log that an earlier sink would truncate keeps its content.
TEST_F(LogConfigTest, UnopenableFileIsFoundBeforeAnyFileIsTouched) {
    const std::string kept = m_dir / "kept.log";
    // Content that truncate = true would wipe as soon as the first sink opened the file; it is the
    // witness that nothing was opened.
    WriteFile(kept, "earlier lines\n");
    WriteFile(m_dir / "plain-file", "");
    // Two ways for an open to fail: a path whose parent is a regular file, and a path that is
    // itself a directory. Both fail whatever rights the user has, unlike a file made unreadable by
    // its permissions.
    for (const std::string& bad : {m_dir / "plain-file/x.log", m_dir.path().string()}) {
        SCOPED_TRACE(bad);
        ::testing::internal::CaptureStderr();
        const bool applied =
            Apply("[[sink]]\nname = \"kept\"\ntype = \"basic_file_sink_mt\"\nfilename = \"" + kept +
                      "\"\ntruncate = true\n[[sink]]\nname = \"bad\"\ntype = "
                      "\"basic_file_sink_mt\"\nfilename = \"" +
                      bad + "\"\n[[logger]]\nname = \"lc-unopenable\"\nsinks = [\"kept\", \"bad\"]\n",
                  {"lc-unopenable"});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(applied);
        EXPECT_NE(err.find("[[sink]] #2 \"bad\" (line 6): cannot open " + bad), std::string::npos) << err;
        EXPECT_EQ(ReadFile(kept), "earlier lines\n");
        EXPECT_EQ(spdlog::get("lc-unopenable"), nullptr);
    }
}

// One rejected configuration. `why` is both the printed description and the source of the test's
// name, so it has to stay unique in the list; `declared` holds the logger names that must not
// remain registered.
struct BrokenCase {
    const char* why;
    const char* toml;
    std::vector<const char*> reason;  ///< pieces of the message on standard error
    std::vector<std::string> declared;
};

// GoogleTest finds this overload through the parameter's namespace and prints the description in
// place of the struct's raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.why; }

// Joins the fixture's Apply and cleanup with GetParam, which supplies the case.
class BrokenLogConfigTest : public LogConfigTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenLogConfigTest, IsRejectedWholeWithTheReasonOnStandardError) {
    const BrokenCase& c = GetParam();
    // A logger of this name exists before the file is applied.
    auto taken = std::make_shared<spdlog::logger>("bc-taken");
    // It is registered for every case, not just the one that collides with it, so each rejection
    // also shows that an unrelated logger survives.
    spdlog::register_logger(taken);

    ::testing::internal::CaptureStderr();
    const bool applied = Apply(c.toml, c.declared);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(applied) << c.why;
    EXPECT_NE(err.find("Cannot apply logging configuration " + m_path + ": "), std::string::npos) << err;
    // Every piece has to occur, in any order, so a case fixes the telling parts of a message
    // without its full wording.
    for (const char* piece : c.reason) EXPECT_NE(err.find(piece), std::string::npos) << piece << "\n" << err;
    // Also covers the valid loggers that come before the faulty one, such as "bc-fine" and
    // "bc-first": a rejected file must leave none of its loggers behind. "bc-taken" is left out
    // because the test registered it itself.
    for (const auto& name : c.declared) {
        if (name != "bc-taken") {
            EXPECT_EQ(spdlog::get(name), nullptr) << name << " stayed registered";
        }
    }
    // Compares the pointers, so a new logger under the old name would fail too.
    EXPECT_EQ(spdlog::get("bc-taken"), taken);
    spdlog::drop("bc-taken");
}

const char* const kNullSink = "[[sink]]\nname = \"n\"\ntype = \"null_sink_mt\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenLogConfigTest,
    ::testing::Values(
        BrokenCase{"syntax error", "[[sink]\nname = \"n\"\n", {"line 1, column"}, {}},
        BrokenCase{"sink written as a plain table",
                   "[sink]\nname = \"n\"\ntype = \"null_sink_mt\"\n",
                   {"'sink' must be written as [[sink]] tables"},
                   {}},
        BrokenCase{"unknown sink type",
                   "[[sink]]\nname = \"s\"\ntype = \"fancy_sink_mt\"\n",
                   {"[[sink]] #1 \"s\" (line 1): unknown sink type \"fancy_sink_mt\""},
                   {}},
        BrokenCase{"file sink without file name",
                   "[[sink]]\nname = \"f\"\ntype = \"basic_file_sink_st\"\n",
                   {"[[sink]] #1 \"f\"", "required field 'filename' is missing"},
                   {}},
        BrokenCase{"truncate of the wrong type",
                   "[[sink]]\nname = \"f\"\ntype = \"basic_file_sink_st\"\nfilename = \"x.log\"\ntruncate = "
                   "\"yes\"\n",
                   {"field 'truncate' must be a boolean"},
                   {}},
        BrokenCase{"size without a unit it knows",
                   "[[sink]]\nname = \"r\"\ntype = \"rotating_file_sink_mt\"\nbase_filename = \"r.log\"\n"
                   "max_size = \"ten\"\nmax_files = 1\n",
                   {"field 'max_size' is \"ten\""},
                   {}},
        BrokenCase{"size beyond what can be addressed",
                   "[[sink]]\nname = \"r\"\ntype = \"rotating_file_sink_mt\"\nbase_filename = \"r.log\"\n"
                   "max_size = \"999999999T\"\nmax_files = 1\n",
                   {"field 'max_size' is \"999999999T\", more than this system can address"},
                   {}},
        BrokenCase{"sink of another system",
                   "[[sink]]\nname = \"m\"\ntype = \"msvc_sink_mt\"\n",
                   {"[[sink]] #1 \"m\" (line 1): sink type \"msvc_sink_mt\" exists only on Windows"},
                   {}},
        BrokenCase{"syslog facility that is no facility code",
                   "[[sink]]\nname = \"l\"\ntype = \"syslog_sink_mt\"\nsyslog_facility = 9\n",
                   {"field 'syslog_facility' is 9, not a facility code"},
                   {}},
        BrokenCase{"syslog option of the wrong type",
                   "[[sink]]\nname = \"l\"\ntype = \"syslog_sink_st\"\nsyslog_option = \"pid\"\n",
                   {"field 'syslog_option' must be an integer"},
                   {}},
        BrokenCase{"two sinks of one name",
                   "[[sink]]\nname = \"n\"\ntype = \"null_sink_mt\"\n[[sink]]\nname = \"n\"\ntype = "
                   "\"null_sink_st\"\n",
                   {"[[sink]] #2 \"n\" (line 4): an earlier entry has the same name"},
                   {}},
        BrokenCase{"logger naming a missing sink",
                   "[[sink]]\nname = \"n\"\ntype = \"null_sink_mt\"\n"
                   "[[logger]]\nname = \"bc-fine\"\nsinks = [\"n\"]\n"
                   "[[logger]]\nname = \"bc-bad\"\nsinks = [\"n\", \"nope\"]\n",
                   {"[[logger]] #2 \"bc-bad\"", "no [[sink]] is named \"nope\""},
                   {"bc-fine", "bc-bad"}},
        BrokenCase{"logger without sinks",
                   "[[logger]]\nname = \"bc-nosinks\"\n",
                   {"required field 'sinks' is missing"},
                   {"bc-nosinks"}},
        BrokenCase{"logger naming a missing pattern",
                   "[[sink]]\nname = \"n\"\ntype = \"null_sink_mt\"\n"
                   "[[logger]]\nname = \"bc-pattern\"\nsinks = [\"n\"]\npattern = \"fancy\"\n",
                   {"no [[pattern]] is named \"fancy\""},
                   {"bc-pattern"}},
        BrokenCase{"unknown level",
                   "[[sink]]\nname = \"n\"\ntype = \"null_sink_mt\"\n"
                   "[[logger]]\nname = \"bc-level\"\nsinks = [\"n\"]\nlevel = \"verbose\"\n",
                   {"unknown level \"verbose\""},
                   {"bc-level"}},
        BrokenCase{"async logger without any thread pool",
                   "[[sink]]\nname = \"n\"\ntype = \"null_sink_mt\"\n"
                   "[[logger]]\nname = \"bc-async\"\nsinks = [\"n\"]\ntype = \"async\"\n",
                   {"[[logger]] #1 \"bc-async\"", "needs a thread_pool or a [global_thread_pool]"},
                   {"bc-async"}},
        BrokenCase{"unknown overflow policy",
                   "[global_thread_pool]\n[[sink]]\nname = \"n\"\ntype = \"null_sink_mt\"\n"
                   "[[logger]]\nname = \"bc-policy\"\nsinks = [\"n\"]\ntype = \"async\"\noverflow_policy = "
                   "\"drop\"\n",
                   {"overflow_policy is \"drop\""},
                   {"bc-policy"}},
        BrokenCase{"thread pool with too many threads",
                   "[[thread_pool]]\nname = \"p\"\nnum_threads = 5000\n",
                   {"[[thread_pool]] #1 \"p\"", "field 'num_threads' is 5000"},
                   {}},
        BrokenCase{"logger name already registered",
                   "[[sink]]\nname = \"n\"\ntype = \"null_sink_mt\"\n"
                   "[[logger]]\nname = \"bc-first\"\nsinks = [\"n\"]\n"
                   "[[logger]]\nname = \"bc-taken\"\nsinks = [\"n\"]\n",
                   {"[[logger]] #2 \"bc-taken\"", "already registered"},
                   {"bc-first", "bc-taken"}}),
    [](const auto& info) {
        std::string name = info.param.why;
        // GoogleTest allows only letters, digits and underscores in a parameter's name, so
        // "unknown sink type" becomes "unknown_sink_type". The cast matters because isalnum is
        // undefined for negative char values.
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(LogConfigTest, MissingFileOrDirectoryIsReported) {
    // A directory takes the place of the configuration file: the path exists but cannot be read as
    // a file. The other path in the loop does not exist at all.
    std::filesystem::create_directory(m_path);
    for (const std::string& path : {m_dir / "absent.conf", m_path}) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(ApplyLogConfigFile(path));
        // Fetching the text also ends the capture, which has to happen before the next round
        // starts another.
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(path + ": not a readable file"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace quarn::logging
