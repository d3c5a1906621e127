// Recording as the application uses it: whatever the callbacks do, every measurement packet the live
// scanner takes in while recording is on is recorded once, byte for byte as the scanner sent it, and the
// health counters account for every datagram.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>
#include <velkasim/Calibration.h>
#include <velkasim/ParameterFiles.h>
#include <velkasim/Server.h>

#include "support/Gate.h"
#include "support/Isolated.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace tovan::lidar {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using rangix::test::WaitFor;

/// The packets of every recording file in `folder`, in file order then record order.
std::vector<Bytes> RecordedPackets(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Bytes> packets;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        in.seekg(sizeof(VelkaFileHeader));
        VelkaPacketHeader record;
        while (in.read(reinterpret_cast<char*>(&record), sizeof record)) {
            Bytes packet(record.len);
            if (!in.read(reinterpret_cast<char*>(packet.data()), static_cast<std::streamsize>(packet.size())))
                break;
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

/// True when `part` appears in `whole` in order (not necessarily one run).
bool IsOrderedSubsequence(const std::vector<Bytes>& part, const std::vector<Bytes>& whole) {
    auto at = whole.begin();
    for (const auto& p : part) {
        at = std::find(at, whole.end(), p);
        if (at == whole.end()) return false;
        ++at;
    }
    return true;
}

enum class Consumer {
    NoCallback,
    RawDataPoller,
    SlowCallback,
    SlowCallbackAtTwiceTheRate,
    StopStartInTheMiddle,
    FileRotation,
    SettingsChanges,
    RawTypeChanges
};

struct Row {
    const char* name;
    Consumer consumer;
};

class RecordingFidelityTest : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        m_previous_dir = fs::current_path();
        fs::current_path(dir.path());
        velkasim::WriteParameterFiles(dir.path() / "config", *params);
        velkasim::ServerOptions options;
        options.bind = {"127.0.0.1", 0};
        options.host = {"127.0.0.1", VELKA_UDP_DATA_PORT};
        if (Unmetered()) {
            // The stream at twice the scanner's rate into the default receive buffer, which holds some
            // 35 ms of it: a receive thread that stops reading for longer loses packets to the kernel.
            options.pps = 13200;
        } else {
            options.pps = 20000;
            options.metered_stream = true;  // no datagram lost in a small socket buffer
        }
        options.keep_sent = true;
        server = std::make_unique<velkasim::Server>(options, *params);
        server->Start();
        device = std::make_unique<Rangix>("127.0.0.1", server->LocalPort());
    }
    void TearDown() override {
        device.reset();
        server->Stop();
        fs::current_path(m_previous_dir);
    }

    /// Lets the scanner send `count` more datagrams and waits until the device has taken them in. They go
    /// out in steps that the socket's receive buffer holds whole, so that a receive thread that a loaded
    /// machine keeps waiting loses none of them to the kernel.
    void Stream(uint64_t count) {
        if (Unmetered()) {
            const uint64_t before = device->GetHealthCounters().datagrams_received;
            ASSERT_TRUE(
                WaitFor([&] { return device->GetHealthCounters().datagrams_received >= before + count; }));
            return;
        }
        constexpr uint64_t kStep = 250;
        for (uint64_t sent = 0; sent < count; sent += kStep) {
            const uint64_t step = std::min(kStep, count - sent);
            const uint64_t before = device->GetHealthCounters().datagrams_received;
            server->GrantDatagrams(step);
            ASSERT_TRUE(
                WaitFor([&] { return device->GetHealthCounters().datagrams_received >= before + step; }));
        }
    }

    static bool Unmetered() { return GetParam().consumer == Consumer::SlowCallbackAtTwiceTheRate; }

    rangix::test::TempDir dir;
    std::shared_ptr<VelkaDeviceParameter> params = velkasim::BuiltInDeviceParameter();
    std::unique_ptr<velkasim::Server> server;
    std::unique_ptr<Rangix> device;

  private:
    fs::path m_previous_dir;
};

TEST_P(RecordingFidelityTest, EveryPacketTakenInIsRecordedOnceAsSent) {
    const fs::path folder = dir.path() / "rec";
    device->SetRawDataSavingConfig(
        RawDataSavingConfig(true, RawDataSavingConfig::SPECIFIED, folder.string()));
    ASSERT_TRUE(device->Init());

    std::atomic<bool> polling{true};
    std::atomic<uint64_t> polled_count{0};
    std::vector<std::shared_ptr<RawDataBase>> polled;
    std::thread poller;
    // Slower than the stream: the first frame's callback returns only once the whole stream has arrived,
    // so the queue overflows and discards packets that the recording must still hold.
    rangix::test::Gate streamed;
    std::function<void(unsigned int, PointCloud<PointXYZI>&)> slow =
        [&](unsigned int, PointCloud<PointXYZI>&) { streamed.Wait(); };
    switch (GetParam().consumer) {
        case Consumer::SlowCallback:
            device->RegisterPointCloudCallback(slow);
            break;
        case Consumer::RawDataPoller:
            poller = std::thread([&] {
                while (polling) {
                    for (auto& p : device->GetRawData()) {
                        polled.push_back(p);
                        ++polled_count;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            break;
        default:
            break;
    }

    // At twice the rate the callback holds the handling thread again and again: each time the queue fills,
    // and a receive thread that then stopped reading the socket would leave the kernel to drop packets.
    constexpr std::size_t kHolds = 4;
    std::array<rangix::test::Gate, kHolds> holds;
    std::atomic<std::size_t> hold{0};
    if (Unmetered()) {
        device->RegisterPointCloudCallback(
            [&](unsigned int, PointCloud<PointXYZI>&) { holds[std::min(hold.load(), kHolds - 1)].Wait(); });
    }

    ASSERT_TRUE(device->Start());
    Stream(3000);
    streamed.Open();
    for (std::size_t i = 0; Unmetered() && i < kHolds; ++i) {
        ++hold;
        holds[i].Open();
        Stream(3000);
    }
    if (GetParam().consumer == Consumer::StopStartInTheMiddle) {
        ASSERT_TRUE(device->Stop());
        ASSERT_TRUE(device->Start());
        Stream(2000);
    }
    if (GetParam().consumer == Consumer::FileRotation) {
        device->SetLaser(device->GetLidarParameter().laser);  // a new file whose header carries the setting
        Stream(2000);
    }
    // Each change starts a new file while the stream goes on: none of the packets around it may be lost.
    if (GetParam().consumer == Consumer::SettingsChanges) {
        for (int i = 0; i < 10; ++i) {
            server->GrantDatagrams(200);
            device->SetViewSpeed(device->GetLidarParameter().view);
            Stream(50);
        }
    }
    if (GetParam().consumer == Consumer::RawTypeChanges) {
        for (int i = 0; i < 10; ++i) {
            server->GrantDatagrams(200);
            device->SetRawDataType(FPGA);
            Stream(50);
        }
    }
    if (GetParam().consumer == Consumer::RawDataPoller) {
        // Stop empties the queue: let the poller take everything first.
        ASSERT_TRUE(WaitFor([&] {
            const HealthCounters now = device->GetHealthCounters();
            return polled_count.load() == now.packets_queued - now.packets_discarded;
        }));
    }
    ASSERT_TRUE(device->Stop());
    polling = false;
    if (poller.joinable()) poller.join();

    const HealthCounters h = device->GetHealthCounters();
    const std::vector<Bytes> recorded = RecordedPackets(folder);
    const std::vector<Bytes> sent = server->SentMeasurements();
    // The free-running stream is read at its pace by a thread the sanitizers slow several times over: there
    // the kernel's drops tell of the build, not of the device.
    if (!Unmetered() || !rangix::test::kSanitizedBuild) {
        EXPECT_EQ(h.kernel_drops, 0u);
    }
    EXPECT_EQ(recorded.size(), h.packets_queued) << "every packet taken in is recorded, once";
    EXPECT_EQ(h.packets_recorded, h.packets_queued);
    EXPECT_EQ(h.recording_lost_records, 0u);
    EXPECT_GE(recorded.size(), 3000u);
    EXPECT_TRUE(IsOrderedSubsequence(recorded, sent)) << "recorded as sent, in order";
    const RecordingStatus status = device->GetRecordingStatus();
    EXPECT_TRUE(status.Ok()) << status.last_error;
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_GT(entry.file_size(), sizeof(VelkaFileHeader)) << entry.path() << " holds no record";
    EXPECT_EQ(h.datagrams_received,
              h.packets_queued + h.not_started + h.bad_markers + h.unexpected_length + h.command_replies)
        << "every datagram is accounted for";
    if (GetParam().consumer == Consumer::SlowCallback || Unmetered()) {
        EXPECT_GT(h.packets_discarded, 0u);
    }
    if (GetParam().consumer == Consumer::RawDataPoller) {
        ASSERT_EQ(polled.size(), recorded.size()) << "the poller and the recording both took every packet";
        for (std::size_t i = 0; i < polled.size(); ++i) {
            ASSERT_EQ(std::memcmp(polled[i].get(), recorded[i].data(), recorded[i].size()), 0) << i;
        }
    }
    if (GetParam().consumer == Consumer::FileRotation) {
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
        EXPECT_EQ(files, 2u);
    }
}

const Row kRows[] = {
    {"NoCallback", Consumer::NoCallback},
    {"RawDataPoller", Consumer::RawDataPoller},
    {"CallbackSlowerThanTheStream", Consumer::SlowCallback},
    {"CallbackSlowerThanTheStreamAtTwiceTheRate", Consumer::SlowCallbackAtTwiceTheRate},
    {"StopAndStartInTheMiddle", Consumer::StopStartInTheMiddle},
    {"FileRotation", Consumer::FileRotation},
    {"SettingsChanges", Consumer::SettingsChanges},
    {"RawTypeChanges", Consumer::RawTypeChanges},
};

INSTANTIATE_TEST_SUITE_P(Consumers, RecordingFidelityTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace tovan::lidar
