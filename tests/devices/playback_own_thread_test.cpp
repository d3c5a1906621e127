// Lifecycle calls a playback device's callback and signal slots make on their own device, alone and
// against the same calls from an application thread; and what the player's own thread reports.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>

#include "PlaybackFiles.h"
#include "support/Gate.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace tovan::lidar {
namespace {

using rangix::test::Gate;
using rangix::test::ThreadsNamed;
using rangix::test::WaitFor;

/// Where the device's own call is made.
enum class Place { FrameCallback, FrameCompleteSlot, TotalCompleteSlot };
// The call made on the player's own thread. Stop and RemoveDevice must return true, Init must be
// refused, and the Start in StopThenStart must be refused after its Stop succeeded.
enum class OwnCall { Stop, StopThenStart, Init, RemoveDevice };
// The competing call, made from a second thread while the player is held inside its callback or
// slot; with None no second thread is created.
enum class AppCall { None, Stop, RemoveDevice };

// One combination to run. The test body branches on these values, so a new row needs no code
// unless it expects a different outcome.
struct Row {
    const char* name;
    Place place;
    OwnCall own;
    AppCall app;
};

// Runs the body once per row on a device owned by the manager rather than by the test, because
// some rows remove it through the manager while its callback is still running.
class PlaybackOwnThreadTest : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        id = manager.CreateDevice(rangix::test::WriteBinFrames(dir.path(), 20), 0);
        // The cast gives null for a missing device as well as for one of another type. The fatal
        // assertion then keeps the test body from running, though TearDown still runs.
        device = dynamic_cast<PlaybackDevice*>(manager.GetDevice(id));
        ASSERT_NE(device, nullptr);
        device->SetParameter(rangix::test::NumberedFramesCalibration());
        // At 100 frames a second the 20 frames take about 0.2 s, short enough to play out but long
        // enough for an act on the second frame to leave 18 undelivered.
        device->SetFPS(100);
    }
    void TearDown() override {
        manager.RemoveDevice(id);  // already gone in the removal rows, which is logged and harmless
        // Polled, because a removal made on the player's own thread can return before that thread
        // has ended. The prefix also covers the "rangix-play" threads the test body looks for.
        EXPECT_TRUE(WaitFor([] { return ThreadsNamed("rangix-").empty(); }));
    }

    rangix::test::TempDir dir;
    rangix::test::LogCapture log;  // also keeps the expected refusals out of the test's output
    DeviceManager& manager = DeviceManager::GetInstance();
    uuids::uuid id;
    // Not owned: it dangles once the device is removed, so after a removal row only the manager
    // and id may be used.
    PlaybackDevice* device = nullptr;
};

// The player makes its own call, reports it through own_done and then parks on the gate. With the
// callback held open like this, the application's call can be seen to block, and the counters show
// whether anything ran after it returned.
TEST_P(PlaybackOwnThreadTest, NoAbortNoHangAndNoCallbackAfterTheApplicationsCallReturned) {
    const Row row = GetParam();
    std::atomic<int> frames{0};
    // Callbacks and slots now executing; each raises it on entry and lowers it as its last step,
    // so a parked act() keeps it above zero.
    std::atomic<int> running{0};
    std::atomic<bool> own_done{false};
    std::atomic<bool> own_result{false};
    // Starts true, the opposite of the expected refusal, so a Start that never ran fails the check
    // too. own_result starts false for the same reason.
    std::atomic<bool> second_result{true};
    Gate gate;
    std::atomic<bool> acted{false};
    const auto act = [&] {
        // Only the first arrival acts; a repeated signal would otherwise issue the call again.
        if (acted.exchange(true)) return;
        switch (row.own) {
            case OwnCall::Stop:
                own_result = device->Stop();
                break;
            case OwnCall::StopThenStart:
                own_result = device->Stop();
                second_result = device->Start();
                break;
            case OwnCall::Init:
                own_result = !device->Init();  // the list is read once: a second Init is refused
                break;
            case OwnCall::RemoveDevice:
                own_result = manager.RemoveDevice(id);
                break;
        }
        // Set before the wait, not after: the main thread starts the application's call on seeing
        // it, and that must happen while this callback is still open.
        own_done = true;
        gate.Wait();
    };
    device->RegisterPointCloudCallback<PointXYZI>([&](unsigned, PointCloud<PointXYZI>&) {
        ++running;
        ++frames;
        if (row.place == Place::FrameCallback && frames == 2) act();
        --running;
    });
    device->FrameCompleteSignal.connect([&](unsigned id_in_buffer, const std::string&) {
        ++running;
        if (row.place == Place::FrameCompleteSlot && id_in_buffer == 1) act();
        --running;
    });
    device->TotalCompleteSignal.connect([&] {
        ++running;
        if (row.place == Place::TotalCompleteSlot) act();
        --running;
    });
    // The player's last touch of this test's memory: whoever destroys the device, the test returns only
    // after it.
    std::atomic<bool> ended{false};
    // Set by the completion signal alone, so the wait on it below also demands that signal in rows
    // where playback was stopped at the second frame.
    device->TotalCompleteSignal.connect([&] { ended = true; });
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] { return own_done.load(); }));

    if (row.app == AppCall::None) {
        gate.Open();
    } else {
        std::atomic<bool> returned{false};
        int running_at_return = -1;
        int frames_at_return = -1;
        // The two plain ints are written here and read only after join(), which orders the
        // accesses. They are sampled straight after the call returns, before anything else can
        // finish.
        std::thread application([&] {
            if (row.app == AppCall::Stop) device->Stop();
            if (row.app == AppCall::RemoveDevice) manager.RemoveDevice(id);
            running_at_return = running.load();
            frames_at_return = frames.load();
            returned = true;
        });
        // Passes when the call is still blocked after 300 ms, so each row with an application call
        // spends that time here. It must not become an ASSERT: returning early would destroy a
        // joinable thread and terminate the process.
        EXPECT_FALSE(WaitFor([&] { return returned.load(); }, std::chrono::milliseconds(300)))
            << "the application's call returned while a callback of the device was running";
        // Has to come before join(): the application's call waits for the callback, and the
        // callback waits for this gate.
        gate.Open();
        application.join();
        EXPECT_EQ(running_at_return, 0);
        // Wait for the player thread to go before comparing the frame counts; a late frame could
        // otherwise arrive after the comparison and be missed.
        EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("rangix-play").empty(); }));
        EXPECT_EQ(frames.load(), frames_at_return) << "a frame was delivered after the application's call";
    }

    EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
    EXPECT_TRUE(own_result.load());
    if (row.own == OwnCall::StopThenStart) {
        EXPECT_FALSE(second_result.load());
    }
    // The device is gone in these rows, so return before the checks below, which use the device
    // pointer.
    if (row.own == OwnCall::RemoveDevice || row.app == AppCall::RemoveDevice) {
        EXPECT_TRUE(WaitFor([] { return ThreadsNamed("rangix-").empty(); }));
        EXPECT_EQ(manager.GetDevice(id), nullptr);
        return;
    }
    EXPECT_TRUE(WaitFor([&] { return !device->IsStarted(); }));
    if (row.own == OwnCall::Init && row.place != Place::TotalCompleteSlot && row.app == AppCall::None) {
        // Init changed nothing: playback went on to the end.
        EXPECT_TRUE(WaitFor([&] { return frames.load() == 20; }));
    }
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed("rangix-play").empty(); }));
}

// Selected combinations, not the full product of places and calls. Names become part of the test
// names, so they must be unique and use only letters, digits and underscores.
const Row kRows[] = {
    {"StopFromCallback", Place::FrameCallback, OwnCall::Stop, AppCall::None},
    {"StopFromCallbackAgainstStop", Place::FrameCallback, OwnCall::Stop, AppCall::Stop},
    {"StopFromCallbackAgainstRemoveDevice", Place::FrameCallback, OwnCall::Stop, AppCall::RemoveDevice},
    {"StopThenStartFromCallback", Place::FrameCallback, OwnCall::StopThenStart, AppCall::None},
    {"InitFromCallback", Place::FrameCallback, OwnCall::Init, AppCall::None},
    {"RemoveDeviceFromCallback", Place::FrameCallback, OwnCall::RemoveDevice, AppCall::None},
    {"StopFromFrameComplete", Place::FrameCompleteSlot, OwnCall::Stop, AppCall::None},
    {"StopFromFrameCompleteAgainstStop", Place::FrameCompleteSlot, OwnCall::Stop, AppCall::Stop},
    {"RemoveDeviceFromFrameComplete", Place::FrameCompleteSlot, OwnCall::RemoveDevice, AppCall::None},
    {"StopFromTotalComplete", Place::TotalCompleteSlot, OwnCall::Stop, AppCall::None},
    {"StopThenStartFromTotalComplete", Place::TotalCompleteSlot, OwnCall::StopThenStart, AppCall::None},
    {"StopFromTotalCompleteAgainstStop", Place::TotalCompleteSlot, OwnCall::Stop, AppCall::Stop},
    {"RemoveDeviceFromTotalComplete", Place::TotalCompleteSlot, OwnCall::RemoveDevice, AppCall::None},
};

INSTANTIATE_TEST_SUITE_P(FromThePlayer, PlaybackOwnThreadTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------

class PlaybackPlayerTest : public ::testing::Test {
  protected:
    rangix::test::TempDir dir;
    rangix::test::LogCapture log;
};

// Restarts one device 20 times, each time as soon as the completion slot wakes this thread, while
// the player may still be returning from that slot. Start must succeed even then.
TEST_F(PlaybackPlayerTest, TheEndIsSignalledWhenTheDeviceIsNoLongerStarted) {
    // A thread that the end wakes may start the device again at once: looping playback.
    PlaybackDevice device(rangix::test::WriteBinFrames(dir.path(), 3), 0);
    device.SetParameter(rangix::test::NumberedFramesCalibration());
    device.SetFPS(100);
    std::atomic<int> frames{0};
    device.RegisterPointCloudCallback<PointXYZI>([&](unsigned, PointCloud<PointXYZI>&) { ++frames; });
    // Guards ends and started_at_end, which the player's thread writes and this thread reads.
    std::mutex mutex;
    std::condition_variable ended;
    int ends = 0;
    std::vector<bool> started_at_end;
    device.TotalCompleteSignal.connect([&] {
        std::lock_guard<std::mutex> lock(mutex);
        started_at_end.push_back(device.IsStarted());
        ++ends;
        ended.notify_all();
    });
    ASSERT_TRUE(device.Init());
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(device.Start()) << "round " << round;
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting on a count rather than a bare notification means an end that fires before the
        // wait begins is not lost. Round 0 needs ends to reach 1, round 19 needs 20.
        ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(20), [&] { return ends > round; }));
    }
    // Comparing whole vectors checks the number of ends as well: a missing or extra signal changes
    // the size.
    EXPECT_EQ(started_at_end, std::vector<bool>(kRounds, false));
    // 60 frames: every Start replays all three from the beginning, with no further Init.
    EXPECT_EQ(frames.load(), 3 * kRounds);
}

TEST_F(PlaybackPlayerTest, ARecordingWaitsForACallbackRegisteredAfterInit) {
    const std::string recording = rangix::test::RecordNumberedFrames(dir.path() / "rec", 5);
    PlaybackDevice device({recording}, 0);
    device.SetParameter(rangix::test::NumberedFramesCalibration());
    device.SetFPS(100);
    ASSERT_TRUE(device.Init());
    std::atomic<int> frames{0};
    std::atomic<int> ends{0};
    device.TotalCompleteSignal.connect([&] { ++ends; });
    // Registered after Init on purpose; moving it above Init would leave nothing for this test to
    // prove.
    device.RegisterPointCloudCallback<PointRawData>([&](unsigned, PointCloud<PointRawData>&) { ++frames; });
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(WaitFor([&] { return ends.load() == 1; }));
    EXPECT_EQ(frames.load(), 5) << "the recording was decoded for the callback registered after Init";
}

TEST_F(PlaybackPlayerTest, ReadingARecordingLeavesTheDevicesParameterSetAsItWas) {
    const std::string recording = rangix::test::RecordNumberedFrames(dir.path() / "rec", 3);
    // The same recording twice gives 3 + 3 = 6 frames and makes the device go through a second
    // file's header as well.
    PlaybackDevice device({recording, recording}, 0);
    auto params = rangix::test::NumberedFramesCalibration();
    // Values no recording header here carries.
    params->lidar_param.laser.factor = 9;
    params->lidar_param.view.steps[0] = 12345;
    params->echo_number = 3;
    // Copied before the device gets the object. GetParameter is expected to hand back that same
    // object, so comparing it with params afterwards would compare it with itself.
    const LidarParameter before = params->lidar_param;
    const uint32_t echo_number = params->echo_number;
    device.SetParameter(params);
    std::atomic<int> frames{0};
    device.RegisterPointCloudCallback<PointXYZI>([&](unsigned, PointCloud<PointXYZI>&) { ++frames; });
    device.SetFPS(100);
    ASSERT_TRUE(device.Init());
    ASSERT_TRUE(device.Start());
    // Six frames alone are not enough: the device must also have stopped, so that the parameters
    // are not read during playback.
    ASSERT_TRUE(WaitFor([&] { return frames.load() == 6 && !device.IsStarted(); }));
    const VelkaDeviceParameter* held = device.GetParameter();
    ASSERT_EQ(held, params.get());
    EXPECT_EQ(held->echo_number, echo_number);
    EXPECT_EQ(held->lidar_param.laser.factor, before.laser.factor);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(held->lidar_param.view.steps[i], before.view.steps[i]);
}

TEST_F(PlaybackPlayerTest, AFrameCarriesTheCaptureTimesOfItsRecords) {
    const auto before = std::chrono::system_clock::now();
    const std::string recording = rangix::test::RecordNumberedFrames(dir.path() / "rec", 4);
    const auto after = std::chrono::system_clock::now();
    const auto bin = rangix::test::WriteBinFrames(dir.path(), 1);
    // Playback follows list order: statuses 0 to 3 come from the recording and status 4 from the
    // .bin file.
    PlaybackDevice device({recording, bin[0]}, 0);
    device.SetParameter(rangix::test::NumberedFramesCalibration());
    device.SetFPS(100);
    std::mutex mutex;
    std::vector<FrameStatus> statuses;
    device.RegisterPointCloudCallback<PointXYZI>([&](unsigned, PointCloud<PointXYZI>&) {
        std::lock_guard<std::mutex> lock(mutex);
        // Read inside the callback, while the status still belongs to the frame being delivered.
        statuses.push_back(device.GetFrameStatus());
    });
    ASSERT_TRUE(device.Init());
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(WaitFor([&] { return !device.IsStarted(); }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(statuses.size(), 5u);
    // Records keep milliseconds.
    const auto ms = [](std::chrono::system_clock::time_point t) {
        // Both bounds are cut to whole milliseconds, then scaled to nanoseconds. If before is 10.7
        // ms and a packet is stored as 10 ms, an uncut bound would reject it; cut, it becomes
        // 10,000,000 ns and the packet passes.
        return static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) *
               1000000u;
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses[i].frame_id, i);
        EXPECT_GT(statuses[i].packets, 0u);
        EXPECT_GE(statuses[i].first_packet_time_ns, ms(before));
        EXPECT_LE(statuses[i].last_packet_time_ns, ms(after));
        EXPECT_LE(statuses[i].first_packet_time_ns, statuses[i].last_packet_time_ns);
    }
    EXPECT_EQ(statuses[4].packets, 0u) << "a .bin frame comes from no packets";
    EXPECT_EQ(statuses[4].first_packet_time_ns, 0u) << "and carries no time";
}

}  // namespace
}  // namespace tovan::lidar
