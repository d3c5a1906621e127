// Lifecycle calls a live scanner's frame callback makes on its own device, alone and against the same
// calls from an application thread: no abort, no hang, and once the application's Stop, Reset or
// RemoveDevice has returned, no callback of the device runs any more.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>
#include <velkasim/Calibration.h>
#include <velkasim/ParameterFiles.h>
#include <velkasim/Server.h>

#include "support/Gate.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace tovan::lidar {
namespace {

namespace fs = std::filesystem;
using rangix::test::Gate;
using rangix::test::ThreadsNamed;
using rangix::test::WaitFor;

/// What the callback does to its own device.
enum class OwnCall { Stop, StopThenStart, Reset, ResetThenInit, RemoveDevice };
/// What an application thread does to the device meanwhile.
enum class AppCall { None, Stop, Reset, RemoveDevice };

struct Row {
    const char* name;
    OwnCall own;
    AppCall app;
};

class LiveOwnThreadTest : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        m_previous_dir = fs::current_path();
        fs::current_path(dir.path());
        velkasim::WriteParameterFiles(dir.path() / "config", *params);
        velkasim::ServerOptions options;
        options.bind = {"127.0.0.1", 0};
        options.host = {"127.0.0.1", VELKA_UDP_DATA_PORT};
        options.pps = 2000;
        server = std::make_unique<velkasim::Server>(options, *params);
        server->Start();
        id = manager.CreateDevice("127.0.0.1", server->LocalPort());
        device = dynamic_cast<Rangix*>(manager.GetDevice(id));
    }

    void TearDown() override {
        manager.RemoveDevice(id);  // already gone in the removal rows, which is logged and harmless
        EXPECT_TRUE(WaitFor([] { return ThreadsNamed("rangix-").empty(); }));
        server->Stop();
        fs::current_path(m_previous_dir);
    }

    rangix::test::TempDir dir;
    std::shared_ptr<VelkaDeviceParameter> params = velkasim::BuiltInDeviceParameter();
    std::unique_ptr<velkasim::Server> server;
    DeviceManager& manager = DeviceManager::GetInstance();
    uuids::uuid id;
    Rangix* device = nullptr;

  private:
    fs::path m_previous_dir;
};

TEST_P(LiveOwnThreadTest, NoAbortNoHangAndNoCallbackAfterTheApplicationsCallReturned) {
    const Row row = GetParam();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->Init());

    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    std::atomic<bool> own_result{false};
    std::atomic<bool> second_result{true};
    std::atomic<bool> own_done{false};
    Gate gate;
    std::function<void(unsigned int, PointCloud<PointXYZI>&)> callback = [&](unsigned int,
                                                                             PointCloud<PointXYZI>&) {
        ++running;
        if (++calls == 1) {
            switch (row.own) {
                case OwnCall::Stop:
                    own_result = device->Stop();
                    break;
                case OwnCall::StopThenStart:
                    own_result = device->Stop();
                    second_result = device->Start();
                    break;
                case OwnCall::Reset:
                    device->Reset();
                    own_result = true;
                    break;
                case OwnCall::ResetThenInit:
                    device->Reset();
                    own_result = true;
                    second_result = device->Init();
                    break;
                case OwnCall::RemoveDevice:
                    own_result = manager.RemoveDevice(id);
                    break;
            }
            own_done = true;
            gate.Wait();
        }
        --running;
    };
    device->RegisterPointCloudCallback(callback);
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] { return own_done.load(); }));

    if (row.app == AppCall::None) {
        gate.Open();
    } else {
        std::atomic<bool> returned{false};
        int running_at_return = -1;
        int calls_at_return = -1;
        std::thread application([&] {
            switch (row.app) {
                case AppCall::Stop:
                    device->Stop();
                    break;
                case AppCall::Reset:
                    device->Reset();
                    break;
                case AppCall::RemoveDevice:
                    manager.RemoveDevice(id);
                    break;
                case AppCall::None:
                    break;
            }
            running_at_return = running.load();
            calls_at_return = calls.load();
            returned = true;
        });
        // While the callback is held, the application's call must not return (it would, with a callback
        // still running). A short look suffices to see a call that does not wait at all.
        EXPECT_FALSE(WaitFor([&] { return returned.load(); }, std::chrono::milliseconds(300)));
        gate.Open();
        application.join();
        EXPECT_EQ(running_at_return, 0) << "a callback ran when the application's call returned";
        EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("rangix-decode").empty(); }));
        EXPECT_EQ(calls.load(), calls_at_return) << "a callback began after the application's call";
    }

    EXPECT_TRUE(own_result.load());
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("rangix-decode").empty(); }));
    // The callback's last touch of this test's memory: the test returns only after it, also when the
    // device was destroyed on another thread.
    EXPECT_TRUE(WaitFor([&] { return running.load() == 0; }));
    EXPECT_EQ(calls.load(), 1) << "the run ended with the callback that stopped it";
    switch (row.own) {
        case OwnCall::StopThenStart:
            EXPECT_FALSE(second_result.load()) << "Start from the device's own callback is refused";
            break;
        case OwnCall::ResetThenInit:
            if (row.app == AppCall::None) {
                EXPECT_TRUE(second_result.load());
            }
            break;
        default:
            break;
    }
    if (row.own == OwnCall::RemoveDevice || row.app == AppCall::RemoveDevice) {
        EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("rangix-").empty(); }));
        EXPECT_EQ(manager.GetDevice(id), nullptr);
        return;
    }
    // The device is consistent: not started, and it can run again.
    EXPECT_FALSE(device->IsStarted());
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] { return calls.load() >= 2; }));
    EXPECT_TRUE(device->Stop());
}

const Row kRows[] = {
    {"Stop", OwnCall::Stop, AppCall::None},
    {"StopAgainstStop", OwnCall::Stop, AppCall::Stop},
    {"StopAgainstReset", OwnCall::Stop, AppCall::Reset},
    {"StopAgainstRemoveDevice", OwnCall::Stop, AppCall::RemoveDevice},
    {"StopThenStart", OwnCall::StopThenStart, AppCall::None},
    {"StopThenStartAgainstStop", OwnCall::StopThenStart, AppCall::Stop},
    {"Reset", OwnCall::Reset, AppCall::None},
    {"ResetAgainstStop", OwnCall::Reset, AppCall::Stop},
    {"ResetThenInit", OwnCall::ResetThenInit, AppCall::None},
    {"ResetThenInitAgainstReset", OwnCall::ResetThenInit, AppCall::Reset},
    {"RemoveDevice", OwnCall::RemoveDevice, AppCall::None},
    {"ResetAgainstRemoveDevice", OwnCall::Reset, AppCall::RemoveDevice},
};

INSTANTIATE_TEST_SUITE_P(FromAFrameCallback, LiveOwnThreadTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace tovan::lidar
