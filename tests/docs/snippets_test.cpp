// The C++ snippets of README.md and docs/*.md, compiled from the documents themselves (each is its own
// translation unit, made by extract_snippets.py), and run where no scanner is needed: in a working
// directory that holds what the snippet reads, and where it matters in one that does not.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>
#include <velkasim/Recording.h>

#include "SnippetRegistry.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace rangix::test {
namespace {

namespace fs = std::filesystem;
namespace lidar = tovan::lidar;

/// Snippets that talk to a scanner at its own address: compiled, not run.
const std::set<std::string> kNeedScanner = {"readme-live-scanner", "architecture-two-scanners"};

/// Runs snippets in a directory of its own, restoring the working directory afterwards.
class SnippetTest : public ::testing::Test {
  protected:
    void SetUp() override { m_previous = fs::current_path(); }
    void TearDown() override { fs::current_path(m_previous); }

    /// The working directory a newcomer has after `velkasim record --out .`: ./config with the three
    /// parameter files and ./Source000000.vk, plus the same recording under raw_data/ and one .bin frame
    /// under frames/, the paths the playback snippets name.
    void EnterRecordingFolder(const std::string& name) {
        const fs::path folder = dir.path() / name;
        const auto summary = velkasim::Record({folder, 3, false, 5});
        fs::create_directories(folder / "raw_data");
        fs::copy_file(summary.source_file, folder / "raw_data" / "Source000000.vk");
        fs::create_directories(folder / "frames");
        lidar::PointCloud<lidar::PointXYZI> cloud(3);
        lidar::WritePointCloudToBin((folder / "frames" / "0000.bin").string(), cloud, 0);
        fs::current_path(folder);
    }
    void EnterEmptyFolder() { fs::current_path(dir.path()); }

    static int Run(const std::string& name) {
        const auto it = Snippets().find(name);
        if (it == Snippets().end()) {
            ADD_FAILURE() << "no snippet named " << name;
            return -1;
        }
        return it->second();
    }

    TempDir dir;
    LogCapture log;

  private:
    fs::path m_previous;
};

TEST_F(SnippetTest, EverySnippetIsRunUnlessItNeedsAScanner) {
    const std::set<std::string> run = {"readme-read-back", "readme-playback", "playback-device"};
    ASSERT_FALSE(Snippets().empty());
    for (const auto& [name, snippet] : Snippets()) {
        EXPECT_TRUE(run.count(name) || kNeedScanner.count(name))
            << name << " is neither run nor needs a scanner";
    }
}

// Reading back needs the parameter files; without them the snippet must say so and stop, not go on with
// an empty parameter set.
TEST_F(SnippetTest, ReadBackReadsTheRecording) {
    EnterRecordingFolder("recording");
    EXPECT_EQ(Run("readme-read-back"), 0) << log.Text();
}

TEST_F(SnippetTest, ReadBackStopsWithoutTheParameterFiles) {
    EnterEmptyFolder();
    EXPECT_NE(Run("readme-read-back"), 0);
}

TEST_F(SnippetTest, PlaybackSnippetsPlayTheRecording) {
    for (const char* name : {"readme-playback", "playback-device"}) {
        SCOPED_TRACE(name);
        EnterRecordingFolder(name);
        const std::size_t devices = lidar::DeviceManager::GetInstance().GetDeviceCount();
        EXPECT_EQ(Run(name), 0) << log.Text();
        EXPECT_EQ(lidar::DeviceManager::GetInstance().GetDeviceCount(), devices) << "the device is removed";
    }
}

}  // namespace
}  // namespace rangix::test
