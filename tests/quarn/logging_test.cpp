/*
 * Checks how GetLogger finds or creates loggers by name and how GetConfigDir picks the
 * configuration folder. Both depend on state of the whole process (spdlog's registry, the working
 * directory, the environment), so the tests put back what they change.
 */
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <quarn/common/FileSystem.h>
#include <quarn/logging/Logging.h>

#include "support/TempDir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

TEST(GetLogger, EmptyNameGivesTheDefaultLogger) {
    EXPECT_EQ(logging::GetLogger(""), spdlog::default_logger());
}

TEST(GetLogger, RegisteredNameGivesThatLogger) {
    auto own = std::make_shared<spdlog::logger>("quarn-test-registered");
    spdlog::register_logger(own);
    // Compares pointers: the registered object itself must come back, not a copy of it.
    EXPECT_EQ(logging::GetLogger("quarn-test-registered"), own);
    spdlog::drop("quarn-test-registered");
}

TEST(GetLogger, NewNameIsCreatedOnce) {
    auto first = logging::GetLogger("quarn-test-new");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "quarn-test-new");
    // The new logger is registered under its name, which is how the second call finds it again.
    EXPECT_EQ(spdlog::get("quarn-test-new"), first);
    EXPECT_EQ(logging::GetLogger("quarn-test-new"), first);
    spdlog::drop("quarn-test-new");
}

TEST(GetConfigDir, FollowsTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    rangix::test::TempDir dir;
    fs::current_path(dir.path());
    // Read back from the system, since the path may differ from dir.path() when that leads through
    // a symbolic link.
    const fs::path moved_to = fs::current_path();
    const std::string inside = filesystem::GetConfigDir();
    // Restored before the checks, so a failed one cannot leave later tests elsewhere.
    fs::current_path(before);
    EXPECT_EQ(inside, (moved_to / "config").string());
    EXPECT_EQ(filesystem::GetConfigDir(), (before / "config").string());
    EXPECT_FALSE(fs::exists(dir.path() / "config")) << "the directory is never created";
}

// A program's --config names the folder for the library too, through the environment; an empty value
// names none.
TEST(GetConfigDir, TheEnvironmentNamesAnotherFolder) {
    const fs::path before = fs::current_path();
    ASSERT_EQ(::setenv(filesystem::ConfigDirVariable, "/srv/velka/calibration", 1), 0);
    const std::string named = filesystem::GetConfigDir();
    ASSERT_EQ(::setenv(filesystem::ConfigDirVariable, "", 1), 0);
    const std::string empty = filesystem::GetConfigDir();
    ::unsetenv(filesystem::ConfigDirVariable);
    EXPECT_EQ(named, "/srv/velka/calibration");
    EXPECT_EQ(empty, (before / "config").string());
}

}  // namespace
}  // namespace quarn
