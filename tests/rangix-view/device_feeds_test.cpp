#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <rangix/io/BinFile.h>

#include "DeviceFeeds.h"
#include "Messages.h"
#include "ViewClient.h"
#include "ViewServer.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace rangix::test {
namespace {

using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

constexpr int kFrames = 30;

PointCloud<PointXYZI> FrameCloud(int frame) {
    PointCloud<PointXYZI> cloud;
    for (int i = 0; i < 1000 + frame; ++i) cloud.emplace_back(0.01f * i, frame, -0.5f * i, 0.1f * (i % 10));
    return cloud;
}

/// A server for the feeds' channels on a free port, started.
std::unique_ptr<rangix_view::ViewServer> StartedServer(const rangix_view::DeviceFeeds& feeds) {
    rangix_view::ServerOptions options;
    options.port = 0;
    auto server = std::make_unique<rangix_view::ViewServer>(options, feeds.Channels());
    std::string error;
    EXPECT_TRUE(server->Start(error)) << error;
    return server;
}

/// A client past serverInfo and advertise.
std::unique_ptr<ViewClient> GreetedClient(uint16_t port) {
    auto client = std::make_unique<ViewClient>(port);
    client->ReadJson();
    client->ReadJson();
    return client;
}

TEST(DeviceFeedsTest, PlaybackKeepsItsRateWhileAClientStallsAndFramesArriveUnchanged) {
    TempDir dir;
    std::set<std::string> encoded_frames;  // each frame as the points channel must carry it, minus the stamp
    for (int frame = 0; frame < kFrames; ++frame) {
        char name[32];
        std::snprintf(name, sizeof name, "frame%03d.bin", frame);
        tovan::lidar::WritePointCloudToBin(dir / name, FrameCloud(frame), 0);
    }
    rangix_view::Options options;
    options.play = {dir.path().string()};
    options.fps = 100;
    rangix_view::DeviceFeeds feeds(options);
    ASSERT_EQ(feeds.Channels().size(), 2u);
    EXPECT_EQ(feeds.Channels()[0].topic, "/rangix/playback/points");
    EXPECT_EQ(feeds.Channels()[1].topic, "/rangix/playback/health");
    const auto started = StartedServer(feeds);
    rangix_view::ViewServer& server = *started;
    std::string error;

    // One client subscribes to the points and never reads; the other follows the health channel.
    auto stalled_client = GreetedClient(server.Port());
    ViewClient& stalled = *stalled_client;
    stalled.Subscribe(1, feeds.Channels()[0].id);
    auto reader_client = GreetedClient(server.Port());
    ViewClient& reader = *reader_client;
    reader.Subscribe(1, feeds.Channels()[0].id);
    reader.Subscribe(2, feeds.Channels()[1].id);
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 2; }));
    // Subscriptions are handled before the device starts: the first frame is published after them.
    reader.SendText("flush");
    reader.ReadJson();
    stalled.SendText("flush");
    stalled.ReadJson();

    ASSERT_TRUE(feeds.Open(server, error)) << error;
    uint64_t frames_seen = 0;
    int clouds_checked = 0;
    while (frames_seen < kFrames) {
        bool binary = false;
        const MessageData m = ParseMessageData(reader.Read(binary));
        ASSERT_TRUE(binary);
        if (m.subscription_id == 2) {
            const auto health = nlohmann::json::parse(m.payload);
            frames_seen = health["frames"].get<uint64_t>();
            EXPECT_EQ(health["device"], "/rangix/playback");
            continue;
        }
        // A point frame is one of the files, as the library reads them, stamped when shown.
        bool matched = false;
        for (int frame = 0; frame < kFrames && !matched; ++frame) {
            PointCloud<PointXYZI> cloud;
            char name[32];
            std::snprintf(name, sizeof name, "frame%03d.bin", frame);
            tovan::lidar::ReadPointCloudFromBin(dir / name, cloud, 0);
            const auto expected = rangix_view::EncodePointCloud(cloud, m.log_time_ns, "velka");
            matched = m.payload == std::string(expected->payload.begin(), expected->payload.end());
        }
        EXPECT_TRUE(matched) << "a point frame matches none of the files";
        ++clouds_checked;
    }
    EXPECT_GT(clouds_checked, 0);
    feeds.Close();
    server.Stop();
}

/// Takes every descriptor the process may still open, and gives them back when it goes.
class DescriptorsUsedUp {
  public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &m_limit);
        // A low limit keeps the number taken small whatever the limit was.
        rlimit low = m_limit;
        low.rlim_cur = std::min<rlim_t>(m_limit.rlim_cur, HighestDescriptor() + 16);
        ::setrlimit(RLIMIT_NOFILE, &low);
        TakeFree();
        // A descriptor the playback closes afterwards would be enough for it to go on reading one file at
        // a time: whatever comes free is taken again at once.
        m_taker = std::thread([this] {
            while (!m_stop) {
                TakeFree();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~DescriptorsUsedUp() {
        m_stop = true;
        m_taker.join();
        for (int fd : m_taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }

  private:
    void TakeFree() {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) m_taken.push_back(fd);
    }
    static rlim_t HighestDescriptor() {
        rlim_t highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
        return highest;
    }
    rlimit m_limit{};
    std::vector<int> m_taken;  // only the taker thread adds to it once it runs
    std::atomic<bool> m_stop{false};
    std::thread m_taker;
};

TEST(DeviceFeedsTest, LoopThatCannotReopenItsFilesSaysWhyOnTheHealthChannelAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime tests whether memory is readable through a pipe, which a "
                    "process without a free descriptor cannot open: its checks would fail, not the viewer";
#endif
    TempDir dir;
    for (int frame = 0; frame < 3; ++frame)
        tovan::lidar::WritePointCloudToBin(dir / ("frame" + std::to_string(frame) + ".bin"),
                                           FrameCloud(frame), 0);
    rangix_view::Options options;
    options.play = {dir.path().string()};
    options.fps = 100;
    options.loop = true;
    rangix_view::DeviceFeeds feeds(options);
    const auto started = StartedServer(feeds);
    rangix_view::ViewServer& server = *started;
    std::string error;
    auto reader_client = GreetedClient(server.Port());
    ViewClient& reader = *reader_client;
    reader.Subscribe(1, feeds.Channels()[1].id);
    reader.SendText("flush");
    reader.ReadJson();
    ASSERT_TRUE(feeds.Open(server, error)) << error;
    // The owner's loop, as main runs it.
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        while (!stop) {
            feeds.Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto next_health = [&] {
        bool binary = false;
        return nlohmann::json::parse(ParseMessageData(reader.Read(binary)).payload);
    };
    nlohmann::json health;
    {
        DescriptorsUsedUp used_up;
        do health = next_health();
        while (!health.contains("error"));
    }
    const std::string reason = health["error"];
    EXPECT_NE(reason.find(std::strerror(EMFILE)), std::string::npos) << reason;
    EXPECT_NE(reason.find(dir.path().string()), std::string::npos) << reason;
    // With descriptors to spare again, the playback comes back on its own.
    const uint64_t frames_before = health["frames"];
    do health = next_health();
    while (health.contains("error") || health["frames"].get<uint64_t>() <= frames_before);
    stop = true;
    owner.join();
    feeds.Close();
    server.Stop();
}

TEST(DeviceFeedsTest, CapturesArePlayedAndNeedTheCalibrationAsRecordingsDo) {
    TempDir dir;
    std::ofstream(dir / "stream.pcapng") << "a capture";
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());  // no config/ here
    rangix_view::Options options;
    options.play = {dir.path().string()};
    rangix_view::DeviceFeeds feeds(options);
    const auto started = StartedServer(feeds);
    rangix_view::ViewServer& server = *started;
    std::string error;
    EXPECT_FALSE(feeds.Open(server, error));
    EXPECT_NE(error.find("captures (.pcap, .pcapng) are decoded with " + (dir.path() / "config").string()),
              std::string::npos)
        << error;
    std::filesystem::current_path(previous);
    feeds.Close();
    server.Stop();
}

}  // namespace
}  // namespace rangix::test
