// The device manager: identity rules, unknown ids, and removal ending a device's threads. Live scanners
// bind the host's data port 2368, so these tests hold its CTest resource lock.
#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <rangix/Rangix.h>
#include <velkasim/Calibration.h>
#include <velkasim/ParameterFiles.h>
#include <velkasim/Server.h>

#include "PlaybackFiles.h"
#include "PlaybackLog.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace tovan::lidar {
namespace {

namespace fs = std::filesystem;
using rangix::test::PlaybackLog;
using rangix::test::ThreadsNamed;

/// The process-wide manager, left as the test found it: every device a test creates is removed.
class DeviceManagerTest : public ::testing::Test {
  protected:
    // Runs after the test body even when an assertion ended it early, and before the fixture's
    // members are destroyed, so the temporary directory outlives the devices. Some ids may have
    // been removed already; removing them again just returns false.
    void TearDown() override {
        for (const auto& id : created) manager.RemoveDevice(id);
        EXPECT_EQ(manager.GetDeviceCount(), count_before);
    }

    uuids::uuid Create(const std::string& ip, uint32_t port, uint32_t local_port = VELKA_UDP_DATA_PORT) {
        return Keep(manager.CreateDevice(ip, port, local_port));
    }
    uuids::uuid Create(const std::vector<std::string>& files, int field_count) {
        return Keep(manager.CreateDevice(files, field_count));
    }
    // An id can be listed twice, as when creating the same scanner again returns the existing one.
    // The second removal then finds nothing, which TearDown tolerates.
    uuids::uuid Keep(const uuids::uuid& id) {
        created.push_back(id);
        return id;
    }

    DeviceManager& manager = DeviceManager::GetInstance();
    // Initialised after the manager reference, in the order of declaration. The tests compare with
    // this count and not with zero, because the manager belongs to the whole process.
    const std::size_t count_before = manager.GetDeviceCount();
    std::vector<uuids::uuid> created;
    rangix::test::TempDir dir;
};

TEST_F(DeviceManagerTest, OneInstance) { EXPECT_EQ(&DeviceManager::GetInstance(), &manager); }

TEST_F(DeviceManagerTest, LiveScannerIsFoundByItsExactAddressAndPort) {
    const uuids::uuid id = Create("127.0.0.1", 5000);
    const std::size_t count = manager.GetDeviceCount();
    // The same address and port give back the existing id. A second scanner could not have been
    // built here, since the first still holds the data port.
    EXPECT_EQ(Create("127.0.0.1", 5000), id);
    EXPECT_EQ(manager.GetDeviceCount(), count);
    auto* scanner = dynamic_cast<Rangix*>(manager.GetDevice(id));
    ASSERT_NE(scanner, nullptr);
    EXPECT_EQ(scanner->GetIPAddress(), "127.0.0.1");
    EXPECT_EQ(scanner->GetPortNum(), 5000u);
    EXPECT_FALSE(scanner->IsStarted());

    // Anything else is a new scanner, whose construction fails while this one holds the data port; the
    // failure reaches the caller and nothing is registered.
    struct Case {
        const char* why;
        std::string ip;
        uint32_t port;
    };
    for (const Case& c :
         {Case{"another port", "127.0.0.1", 5001}, Case{"written otherwise", "127.000.000.001", 5000},
          Case{"another address", "127.0.0.2", 5000}}) {
        SCOPED_TRACE(c.why);
        // Calls the manager directly with the default local port, which is the one already taken.
        EXPECT_THROW(manager.CreateDevice(c.ip, c.port), std::system_error);
        EXPECT_EQ(manager.GetDeviceCount(), count);
    }

    // Once the first is removed the port is free again.
    ASSERT_TRUE(manager.RemoveDevice(id));
    const uuids::uuid other = Create("127.0.0.1", 5001);
    EXPECT_NE(other, id);
    // One scanner was removed and one added, so the count is the same as before.
    EXPECT_EQ(manager.GetDeviceCount(), count);
}

TEST_F(DeviceManagerTest, ScannersOnLocalPortsOfTheirOwnLiveSideBySide) {
    const uuids::uuid first = Create("127.0.0.1", 5000);
    const uuids::uuid second = Create("127.0.0.1", 5001, 0);  // any free port
    EXPECT_NE(first, second);
    EXPECT_EQ(manager.GetDeviceCount(), count_before + 2);
    const auto* scanner = dynamic_cast<Rangix*>(manager.GetDevice(second));
    ASSERT_NE(scanner, nullptr);
    EXPECT_NE(scanner->GetLocalPort(), 0);
    EXPECT_NE(scanner->GetLocalPort(), VELKA_UDP_DATA_PORT);
    EXPECT_EQ(dynamic_cast<Rangix*>(manager.GetDevice(first))->GetLocalPort(), VELKA_UDP_DATA_PORT);
    // Still found by the scanner's address and port.
    EXPECT_EQ(Create("127.0.0.1", 5001, 0), second);

    // A third on a local port already taken is refused with the system's message and the port.
    try {
        // The remote port 5002 is new, so the lookup by address finds no existing scanner and the
        // manager has to try the occupied local port.
        manager.CreateDevice("127.0.0.1", 5002, scanner->GetLocalPort());
        // Without this line the test would pass if no exception came.
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        // The comparison goes through the portable error condition, so it does not depend on the
        // number the system uses.
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        const std::string text = e.what();
        EXPECT_NE(text.find("port " + std::to_string(scanner->GetLocalPort())), std::string::npos) << text;
        EXPECT_NE(text.find("ss -ulnp"), std::string::npos) << text;
        EXPECT_NE(text.find(e.code().message()), std::string::npos) << text;
    }
    EXPECT_EQ(manager.GetDeviceCount(), count_before + 2);
}

TEST_F(DeviceManagerTest, ArgumentsOutOfRangeAreRefusedAndNothingIsRegistered) {
    // The file is never written; the refusal must come from the count alone.
    const std::vector<std::string> files = {(dir.path() / "a.bin").string()};
    EXPECT_THROW(manager.CreateDevice(files, -1), std::invalid_argument);
    // The smallest int is written as a difference because 2147483648 does not fit in an int. It is
    // also the one value whose negation overflows.
    EXPECT_THROW(manager.CreateDevice(files, -2147483647 - 1), std::invalid_argument);
    EXPECT_THROW(manager.CreateDevice("127.0.0.1", 65536 + 5000), std::invalid_argument);
    EXPECT_THROW(manager.CreateDevice("127.0.0.1", 5000, 65536), std::invalid_argument);
    EXPECT_EQ(manager.GetDeviceCount(), count_before);
}

TEST_F(DeviceManagerTest, EveryFileListMakesANewPlaybackDevice) {
    // Padded records: the field count becomes the device's .bin padding.
    const auto files = rangix::test::WriteBinFrames(dir.path(), 3, 2);
    // The field count has to equal the padding the files were written with, here 2, or the reader
    // would take padding for coordinates of the next point.
    const uuids::uuid first = Create(files, 2);
    const uuids::uuid second = Create(files, 2);
    EXPECT_NE(first, second);
    EXPECT_EQ(manager.GetDeviceCount(), count_before + 2);

    auto* device = dynamic_cast<PlaybackDevice*>(manager.GetDevice(second));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetDeviceId(), second);
    EXPECT_EQ(device->GetFileList(), files);
    EXPECT_EQ(manager.GetDevice(first)->GetDeviceId(), first);

    PlaybackLog played;
    // Attached before Start, so that no frame or signal can slip by unrecorded.
    played.Attach<PointXYZI>(*device);
    device->SetParameter(std::make_shared<VelkaDeviceParameter>());
    device->SetFPS(100);
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(played.WaitForTotals(1));
    const auto frames = played.Frames();
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The tag is the index of the file, so this proves that the frames came in list order with
        // none skipped or repeated.
        EXPECT_EQ(frames[i].tag, static_cast<float>(i));
        EXPECT_EQ(frames[i].points, 3u);
    }
    ASSERT_TRUE(manager.RemoveDevice(second));  // before the log it reports to
}

// A braced list of names is a file list whatever the count's type; the address overload used to take two
// literals as the ends of one string.
TEST_F(DeviceManagerTest, BracedFileListsMakePlaybackDevices) {
    const std::vector<std::string> two = {"a.vk", "b.vk"};
    struct Case {
        const char* why;
        uuids::uuid id;
        std::vector<std::string> files;
    };
    // Each id passes through Keep as soon as it exists, so TearDown removes the devices even if a
    // later creation throws. The named files need not exist: the devices are never initialised and
    // only their stored lists are compared.
    const Case cases[] = {
        {"unsigned count", Keep(manager.CreateDevice({"a.vk", "b.vk"}, 0u)), two},
        {"int count", Keep(manager.CreateDevice({"a.vk", "b.vk"}, 0)), two},
        {"size_t count", Keep(manager.CreateDevice({"a.vk", "b.vk"}, std::size_t{0})), two},
        {"one name", Keep(manager.CreateDevice({"a.vk"}, 1u)), {"a.vk"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto* device = manager.GetDevice<PlaybackDevice>(c.id);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetFileList(), c.files);
    }
}

// The typed accessor hands out a device of the asked kind only; any other answer is null with a reason.
TEST_F(DeviceManagerTest, TypedGetDeviceChecksTheKind) {
    const uuids::uuid scanner = Create("127.0.0.1", 5000);
    // The vector is spelled out so that the call names the file-list overload. A player without
    // files is enough to test the kind.
    const uuids::uuid player = Create(std::vector<std::string>{}, 0);
    const uuids::uuid unknown = boost::uuids::random_generator()();
    EXPECT_EQ(manager.GetDevice<Rangix>(scanner), static_cast<Rangix*>(manager.GetDevice(scanner)));
    EXPECT_EQ(manager.GetDevice<PlaybackDevice>(player),
              static_cast<PlaybackDevice*>(manager.GetDevice(player)));
    EXPECT_NE(manager.GetDevice<Device>(player), nullptr);

    struct Case {
        const char* why;
        Device* device;
        std::string logged;
    };
    // Has to exist before the array below, whose initialisers make the lookups that log. Braced
    // initialisers run from left to right, so line i belongs to case i.
    rangix::test::LogCapture log;
    const std::string wrong_kind = " is not of the requested kind";
    const Case cases[] = {
        {"a scanner asked as a player", manager.GetDevice<PlaybackDevice>(scanner),
         "GetDevice: device " + uuids::to_string(scanner) + wrong_kind},
        {"a player asked as a scanner", manager.GetDevice<Rangix>(player),
         "GetDevice: device " + uuids::to_string(player) + wrong_kind},
        {"an unknown id", manager.GetDevice<Rangix>(unknown), "GetDevice: nonexistent device id"},
    };
    const auto lines = log.Lines();
    // Fatal on a mismatch, because the loop indexes the lines by case.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].why);
        EXPECT_EQ(cases[i].device, nullptr);
        EXPECT_EQ(lines[i].level, spdlog::level::err);
        EXPECT_EQ(lines[i].text, cases[i].logged);
    }
}

TEST_F(DeviceManagerTest, UnknownIdsAreReported) {
    // An id that was valid once must be treated just like one that never was; the loop below runs
    // the same checks on both.
    const uuids::uuid removed = Create(std::vector<std::string>{}, 0);
    ASSERT_TRUE(manager.RemoveDevice(removed));
    const std::size_t count = manager.GetDeviceCount();
    for (const uuids::uuid& id : {boost::uuids::random_generator()(), removed}) {
        // A fresh capture for each id, so that exactly two lines are expected in each round.
        rangix::test::LogCapture log;
        EXPECT_EQ(manager.GetDevice(id), nullptr);
        EXPECT_FALSE(manager.RemoveDevice(id));
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_EQ(lines[0].text, "GetDevice: nonexistent device id");
        EXPECT_EQ(lines[1].level, spdlog::level::err);
        EXPECT_EQ(lines[1].text, "RemoveDevice: nonexistent device id");
    }
    EXPECT_EQ(manager.GetDeviceCount(), count);
}

TEST_F(DeviceManagerTest, RemovingAStartedPlaybackDeviceEndsItsThreads) {
    // More files than the buffer holds, so the reader is still at work too.
    const auto files = rangix::test::WriteBinFrames(dir.path(), 600);
    // Declared in the body, so it is gone before TearDown runs. The device holds references to it
    // through its callback and signals and is therefore removed within the test.
    PlaybackLog played;
    const uuids::uuid id = Create(files, 0);
    auto* device = static_cast<PlaybackDevice*>(manager.GetDevice(id));
    played.Attach<PointXYZI>(*device);
    device->SetParameter(std::make_shared<VelkaDeviceParameter>());
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Start());
    // Two completed frames out of 600 show that playback is under way, so the removal below
    // interrupts it.
    ASSERT_TRUE(played.WaitForSignals(2));
    EXPECT_EQ(ThreadsNamed("rangix-play").size(), 1u);

    ASSERT_TRUE(manager.RemoveDevice(id));
    // Checked at once, without waiting: RemoveDevice may return only after both threads have
    // ended.
    EXPECT_TRUE(ThreadsNamed("rangix-read").empty());
    EXPECT_TRUE(ThreadsNamed("rangix-play").empty());
    // Playback cut short by removal still reports its end, and does so once.
    EXPECT_EQ(played.Totals(), 1u);
    EXPECT_EQ(manager.GetDevice(id), nullptr);
}

TEST_F(DeviceManagerTest, RemovingAStartedLiveScannerEndsItsThreads) {
    // The simulator as the scanner; the device reads its parameter files from ./config.
    const auto params = velkasim::BuiltInDeviceParameter();
    velkasim::WriteParameterFiles(dir.path() / "config", *params);
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so it must be put back on every path.
    // The results below are therefore kept in variables and asserted only after the restore, since
    // a failing ASSERT would leave the function at once.
    fs::current_path(dir.path());
    velkasim::ServerOptions options;
    // Port 0 lets the system pick a free port, which is read back from the server after its start.
    // The host port is the one the scanner binds by default.
    options.bind = {"127.0.0.1", 0};
    options.host = {"127.0.0.1", VELKA_UDP_DATA_PORT};
    velkasim::Server server(options, *params);
    server.Start();

    const uuids::uuid id = Create("127.0.0.1", server.LocalPort());
    auto* scanner = static_cast<Rangix*>(manager.GetDevice(id));
    // Atomic because the callback counts on a thread of the device while the test thread polls the
    // value.
    std::atomic<int> frames{0};
    scanner->RegisterPointCloudCallback<PointXYZI>([&](unsigned int, PointCloud<PointXYZI>&) { ++frames; });
    const bool initialised = scanner->Init();
    // The chain stops at the first failure, so a device that did not initialise is not started,
    // and no time is spent waiting for frames that cannot come.
    const bool started = initialised && scanner->Start();
    const bool delivering = started && rangix::test::WaitFor([&] { return frames.load() >= 1; });
    // Counted while the device is running, then again right after the removal. The server is still
    // up at the second count, so the end of the threads is due to the removal and not to the
    // scanner falling silent.
    const std::size_t threads = ThreadsNamed("rangix-").size();
    const bool removed = manager.RemoveDevice(id);
    const bool ended = ThreadsNamed("rangix-").empty();
    server.Stop();
    fs::current_path(previous);

    ASSERT_TRUE(initialised);
    ASSERT_TRUE(started);
    ASSERT_TRUE(delivering);
    EXPECT_GE(threads, 2u) << "receive and handling threads";
    EXPECT_TRUE(removed);
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tovan::lidar
