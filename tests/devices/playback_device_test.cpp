// The playback device against real files written by the library's own writers and recorder: what it
// delivers, in which order, under which ids and file names, and that every thread ends on every path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>
#include <velkasim/ParameterFiles.h>
#include <velkasim/Recording.h>

#include "PlaybackFiles.h"
#include "PlaybackLog.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace tovan::lidar {
namespace {

namespace fs = std::filesystem;
using rangix::test::Iota;
using rangix::test::LogCapture;
using rangix::test::PlaybackLog;
using rangix::test::TempDir;
using rangix::test::ThreadsNamed;
using rangix::test::WaitFor;

constexpr char kReaderDone[] = "Pointcloud reader thread is done";
constexpr char kReaderWaits[] = "Pointcloud queue is full, waiting for consumer";

std::vector<float> Tags(const std::vector<PlaybackLog::Frame>& frames) {
    std::vector<float> tags;
    for (const auto& f : frames) tags.push_back(f.tag);
    return tags;
}

std::vector<float> FloatIota(unsigned n, unsigned first = 0) {
    std::vector<float> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(static_cast<float>(first + i));
    return v;
}

template <class T>
std::vector<T> Concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> Repeat(const std::string& s, std::size_t n) {
    return std::vector<std::string>(n, s);
}

/// The messages logged at error level, in order.
std::vector<std::string> Errors(const LogCapture& log) {
    std::vector<std::string> errors;
    for (const auto& line : log.Lines())
        if (line.level == spdlog::level::err) errors.push_back(line.text);
    return errors;
}

bool Contains(const LogCapture& log, const std::string& text) {
    return log.Text().find(text) != std::string::npos;
}

/// A device over files in a temporary directory, playing at the highest rate, with a parameter set that
/// decodes the numbered recordings. The log of what it delivered outlives it.
class PlaybackTest : public ::testing::Test {
  protected:
    PlaybackDevice& MakeDevice(const std::vector<std::string>& files, uint32_t padding = 0) {
        device = std::make_unique<PlaybackDevice>(files, padding);
        device->SetParameter(rangix::test::NumberedFramesCalibration());
        device->SetFPS(100);
        return *device;
    }

    /// Plays to the end and waits until the device reports itself stopped.
    void PlayToTheEnd(std::size_t totals = 1) {
        ASSERT_TRUE(device->Start());
        ASSERT_TRUE(played.WaitForTotals(totals));
        ASSERT_TRUE(WaitFor([&] { return !device->IsStarted(); }));
    }

    TempDir dir;
    // Made before and ended after every device: sinks must not change while a device thread logs.
    LogCapture log;
    PlaybackLog played;
    std::unique_ptr<PlaybackDevice> device;
};

TEST_F(PlaybackTest, FrameRateIsOneToHundred) {
    device = std::make_unique<PlaybackDevice>(std::vector<std::string>{}, 0);
    EXPECT_EQ(device->GetFPS(), 10u);
    struct Case {
        uint32_t fps;
        bool accepted;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{37, true}, Case{100, true}, Case{101, false},
                         Case{UINT32_MAX, false}}) {
        SCOPED_TRACE(c.fps);
        device->SetFPS(42);
        if (c.accepted) {
            device->SetFPS(c.fps);
            EXPECT_EQ(device->GetFPS(), c.fps);
            continue;
        }
        try {
            device->SetFPS(c.fps);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "PlaybackDevice::SetFPS: fps must be in [1, 100]");
        }
        EXPECT_EQ(device->GetFPS(), 42u) << "the old rate is kept";
    }
}

// The interval the player paces by, as it logs it: 1000 / fps milliseconds, whole.
TEST_F(PlaybackTest, FrameIntervalFollowsTheRate) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 1);
    for (const auto& [fps, interval] : {std::pair{1u, 1000}, {10u, 100}, {30u, 33}, {100u, 10}}) {
        SCOPED_TRACE(fps);
        PlaybackLog log_of_run;
        PlaybackDevice d(files, 0);
        d.SetParameter(rangix::test::NumberedFramesCalibration());
        d.SetFPS(fps);
        log_of_run.Attach<PointXYZI>(d);
        ASSERT_TRUE(d.Init());
        ASSERT_TRUE(d.Start());
        ASSERT_TRUE(log_of_run.WaitForTotals(1));
        EXPECT_TRUE(Contains(log, "frame id: 1, elapsed: ")) << log.Text();
        EXPECT_TRUE(Contains(log, ", frame interval: " + std::to_string(interval) + "\n")) << log.Text();
    }
}

TEST_F(PlaybackTest, PlaysEveryFrameInOrderWithItsFileThenEndsOnce) {
    // Padded records: the device hands its padding to the .bin reader.
    const auto files = rangix::test::WriteBinFrames(dir.path(), 20, 2);
    MakeDevice(files, 2);
    played.Attach<PointXYZI>(*device);
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();

    EXPECT_EQ(played.Ids(), Iota(20));
    EXPECT_EQ(Tags(played.Frames()), FloatIota(20));
    for (const auto& f : played.Frames()) EXPECT_EQ(f.points, 3u);
    EXPECT_EQ(played.FileNames(), files);
    EXPECT_EQ(played.Totals(), 1u);
}

TEST_F(PlaybackTest, SixHundredFilesWrapTheBufferOnce) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 600);
    MakeDevice(files);
    played.Attach<PointXYZI>(*device);
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();

    EXPECT_EQ(played.Ids(), Concat(Iota(512), Iota(88)));
    EXPECT_EQ(Tags(played.Frames()), FloatIota(600));
    EXPECT_EQ(played.FileNames(), files);
    EXPECT_EQ(played.Totals(), 1u);
}

TEST_F(PlaybackTest, RecordingOfMoreFramesThanTheBufferIsTakenWhole) {
    const std::string recording = rangix::test::RecordNumberedFrames(dir.path() / "rec", 600);
    MakeDevice({recording});
    played.Attach<PointRawData>(*device);
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(log.WaitForLine(kReaderDone));
    PlayToTheEnd();

    // Read before the start: the buffer grew to the whole file, so the ids do not wrap.
    EXPECT_EQ(played.Ids(), Iota(600));
    EXPECT_EQ(Tags(played.Frames()), FloatIota(600, rangix::test::kFirstFrameCode));
    EXPECT_EQ(played.FileNames(), Repeat(recording, 600));
}

/// Feeds a file to a reader through a named pipe in two parts, so that the reader is held in the middle
/// of the file until the test lets it go on. The writer end is closed on every path, ending the file.
class PipeFeeder {
  public:
    PipeFeeder(const std::string& pipe, std::string first, std::string rest,
               std::function<void()> before_rest)
        : m_thread([=] {
              const int fd = ::open(pipe.c_str(), O_WRONLY);  // waits for the reader to open it
              if (fd < 0) return;
              WriteAll(fd, first);
              before_rest();
              WriteAll(fd, rest);
              ::close(fd);
          }) {}
    ~PipeFeeder() { m_thread.join(); }

  private:
    static void WriteAll(int fd, const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    std::thread m_thread;
};

// The player reaches the end of the initial capacity while the reader is still inside a recording of
// more frames: the frames read beyond the capacity must survive the player's emptying of the buffer.
TEST_F(PlaybackTest, RecordingLongerThanTheBufferWhileThePlayerRuns) {
    constexpr unsigned kFrames = 720;
    const std::string bytes =
        rangix::test::ReadFile(rangix::test::RecordNumberedFrames(dir.path() / "rec", kFrames));
    const std::string pipe = dir / "live.vk";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The reader takes a file in chunks of 1 MiB: the first part gives it some 700 frames, the rest
    // follows once the player has gone well past 512 of them.
    constexpr std::size_t kHeld = 10 * (sizeof(VelkaPacketHeader) + sizeof(VelkaFPGAData));
    MakeDevice({pipe});
    played.Attach<PointRawData>(*device);
    {
        PipeFeeder feeder(pipe, bytes.substr(0, bytes.size() - kHeld), bytes.substr(bytes.size() - kHeld),
                          [&] { played.WaitForSignals(600); });
        ASSERT_TRUE(device->Init());
        PlayToTheEnd();
    }
    EXPECT_EQ(Tags(played.Frames()), FloatIota(kFrames, rangix::test::kFirstFrameCode)) << "a frame was lost";
    // Ids count positions in the buffer: consecutive, and back to 0 only after the whole capacity.
    const auto ids = played.Ids();
    for (std::size_t i = 1; i < ids.size(); ++i) {
        if (ids[i] != ids[i - 1] + 1) {
            EXPECT_EQ(ids[i], 0u) << "at frame " << i;
            EXPECT_GE(ids[i - 1], 511u) << "at frame " << i;
        }
    }
}

TEST_F(PlaybackTest, FrameCompleteNamesTheFileOfEveryFrame) {
    const auto bins = rangix::test::WriteBinFrames(dir.path(), 2);
    const std::string no_extension = dir / "notes";
    rangix::test::WriteFile(no_extension, "no extension: passed over");
    const std::string text = dir / "notes.txt";
    rangix::test::WriteFile(text, "not a point cloud");
    const std::string truncated = dir / "truncated.vk";
    rangix::test::WriteFile(truncated, std::string(20, '\0'));
    const std::string pcd = rangix::test::WritePcdFrame(dir.path(), "cloud", 40.0f);
    const std::string bad_pcd = dir / "bad.pcd";
    rangix::test::WriteFile(bad_pcd, "VERSION .7\nFIELDS q\nDATA ascii\n");
    const std::string recording = rangix::test::RecordNumberedFrames(dir.path() / "rec", 3);
    const std::vector<std::string> files = {bins[0], no_extension, text,      truncated,
                                            pcd,     bad_pcd,      recording, bins[1]};

    MakeDevice(files);
    played.Attach<PointXYZI>(*device);
    // With both callbacks the PointXYZI one takes every frame.
    device->RegisterPointCloudCallback<PointRawData>(
        [](unsigned, PointCloud<PointRawData>&) { ADD_FAILURE() << "PointRawData callback called"; });
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();

    EXPECT_EQ(played.FileNames(),
              Concat<std::string>({bins[0], pcd}, Concat<std::string>(Repeat(recording, 3), {bins[1]})));
    EXPECT_EQ(played.Ids(), Iota(6));
    const auto frames = played.Frames();
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0].tag, 0.0f);
    EXPECT_EQ(frames[1].tag, 40.0f);
    EXPECT_EQ(frames[5].tag, 1.0f);

    const auto failed = [](const std::string& file) { return "Failed to read " + file + ", because "; };
    EXPECT_TRUE(Contains(log, failed(text) + "PlaybackDevice::PointcloudReader: Unsupported file format!\n"))
        << log.Text();
    EXPECT_TRUE(Contains(
        log,
        failed(truncated) + "ReadPointCloudsFromSource: the source file is incomplete: " + truncated + "\n"))
        << log.Text();
    EXPECT_TRUE(Contains(log, failed(bad_pcd))) << log.Text();
    EXPECT_FALSE(Contains(log, failed(no_extension))) << log.Text();
}

// .bin and .pcd frames only play to a PointXYZI callback; more of them than the buffer holds must not
// hold the reader back from the recording behind them.
TEST_F(PlaybackTest, PointCloudFilesNeedAPointXYZICallback) {
    auto files = rangix::test::WriteBinFrames(dir.path(), 600);
    files.push_back(rangix::test::WritePcdFrame(dir.path(), "cloud", 7.0f));
    const std::string recording = rangix::test::RecordNumberedFrames(dir.path() / "rec", 3);
    files.push_back(recording);
    MakeDevice(files);
    played.Attach<PointRawData>(*device);
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();

    EXPECT_EQ(played.FileNames(), Repeat(recording, 3));
    EXPECT_EQ(Tags(played.Frames()), FloatIota(3, rangix::test::kFirstFrameCode));
}

// A lambda is registered as it stands, for the point type it takes: .bin frames reach one of PointXYZI,
// a recording decodes for one of PointRawData when no PointXYZI callback is there.
TEST_F(PlaybackTest, PlainLambdasAreRegisteredForThePointTypeTheyTake) {
    std::atomic<int> xyzi_frames{0};
    MakeDevice(rangix::test::WriteBinFrames(dir.path(), 2));
    played.Attach<PointRawData>(*device);  // signals; .bin frames never reach it
    device->RegisterPointCloudCallback([&](unsigned int, PointCloud<PointXYZI>& cloud) {
        if (cloud.size() == 3) ++xyzi_frames;
    });
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();
    EXPECT_EQ(xyzi_frames.load(), 2);

    std::atomic<int> raw_frames{0};
    MakeDevice({rangix::test::RecordNumberedFrames(dir.path() / "rec", 3)});
    played.Attach<PointRawData>(*device);
    device->RegisterPointCloudCallback([&](unsigned int, const PointCloud<PointRawData>& cloud) {
        if (!cloud.empty()) ++raw_frames;
    });
    ASSERT_TRUE(device->Init());
    PlayToTheEnd(2);
    EXPECT_EQ(raw_frames.load(), 3);
}

TEST_F(PlaybackTest, RecordingPlaysAsTheReaderDecodesIt) {
    const auto summary = velkasim::Record({dir.path() / "sim", 3, false, 11});
    const auto calibration = [&] {
        auto params = velkasim::ReadParameterFiles(summary.config_dir);
        processing::InitDeviceParams(params.get());
        return params;
    };
    MakeDevice({summary.source_file.string()});
    device->SetParameter(calibration());
    std::vector<PointCloud<PointXYZI>> delivered;
    std::function<void(unsigned, PointCloud<PointXYZI>&)> keep = [&](unsigned, PointCloud<PointXYZI>& cloud) {
        delivered.push_back(std::move(cloud));
    };
    device->RegisterPointCloudCallback<PointXYZI>(keep);
    played.Attach<PointRawData>(*device);  // signals only: the PointXYZI callback takes the frames
    played.on_frame = [](unsigned) { ADD_FAILURE() << "PointRawData callback called"; };
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();

    auto params = calibration();
    VelkaFileHeader header;
    std::vector<PointCloud<PointXYZI>> expected;
    ReadPointCloudsFromSource<PointXYZI>(summary.source_file.string(), *params, header, expected, {});
    expected.pop_back();  // the frame under construction at the end of the file is not played
    ASSERT_EQ(delivered.size(), 3u);
    for (std::size_t f = 0; f < expected.size(); ++f) {
        ASSERT_EQ(delivered[f].size(), expected[f].size()) << "frame " << f;
        EXPECT_GT(delivered[f].size(), 0u);
        for (std::size_t i = 0; i < expected[f].size(); ++i) {
            ASSERT_EQ(delivered[f][i], expected[f][i]) << "frame " << f << " point " << i;
        }
    }
    // The reader brought the parameter set in line with the recording's header.
    EXPECT_EQ(device->GetParameter()->lidar_param.view.frame, header.frame_number);
}

/// The port a capture's packets go to, the port the device is told, and whether the frames play.
struct CapturePortCase {
    const char* name;
    uint16_t written;  ///< destination port of the capture's datagrams
    uint16_t given;    ///< CaptureOptions::udp_port of the device; 0 finds the port
    bool plays;
};

void PrintTo(const CapturePortCase& c, std::ostream* os) { *os << c.name; }

class PlaybackCapturePorts : public PlaybackTest, public ::testing::WithParamInterface<CapturePortCase> {};

// A capture of the same packets plays the frames of the recording, on whatever port it was made.
TEST_P(PlaybackCapturePorts, CapturePlaysTheFramesOfTheSamePacketsRecorded) {
    const auto& c = GetParam();
    const auto summary = velkasim::Record({dir.path() / "sim", 3, false, 11});
    const std::string capture = (dir.path() / "sim" / "stream.pcap").string();
    {
        CaptureWriter writer(capture, c.written);
        VelkaFileHeader header;
        SourceReadStatus status;
        ForEachSourcePacket(
            summary.source_file.string(), header,
            [&](const VelkaFPGAData& packet, uint64_t ns) {
                writer.Write(packet, ns);
                return true;
            },
            status);
        writer.Close();
    }
    auto params = velkasim::ReadParameterFiles(summary.config_dir);
    processing::InitDeviceParams(params.get());
    MakeDevice({capture});
    device->SetParameter(params);
    CaptureOptions options;
    options.udp_port = c.given;
    device->SetCaptureOptions(options);
    EXPECT_EQ(device->GetCaptureOptions().udp_port, c.given);
    std::vector<PointCloud<PointXYZI>> delivered;
    std::function<void(unsigned, PointCloud<PointXYZI>&)> keep = [&](unsigned, PointCloud<PointXYZI>& cloud) {
        delivered.push_back(std::move(cloud));
    };
    device->RegisterPointCloudCallback<PointXYZI>(keep);
    played.Attach<PointRawData>(*device);
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();

    VelkaFileHeader header;
    std::vector<PointCloud<PointXYZI>> expected;
    auto reader_params = std::make_shared<VelkaDeviceParameter>(*params);
    ReadPointCloudsFromSource<PointXYZI>(summary.source_file.string(), *reader_params, header, expected, {});
    expected.pop_back();  // the frame under construction at the end of the file is not played
    if (c.given == 0) {
        EXPECT_TRUE(Contains(log, "measurement packets read from UDP port " + std::to_string(c.written)))
            << log.Text();
    }
    if (!c.plays) {
        EXPECT_TRUE(delivered.empty());
        EXPECT_TRUE(Contains(log, "read it with --udp-port 2369")) << log.Text();
        return;
    }
    ASSERT_EQ(delivered.size(), 3u);
    for (std::size_t f = 0; f < expected.size(); ++f) {
        ASSERT_EQ(delivered[f].size(), expected[f].size()) << "frame " << f;
        for (std::size_t i = 0; i < expected[f].size(); ++i) {
            ASSERT_EQ(delivered[f][i], expected[f][i]) << "frame " << f << " point " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PlaybackCapturePorts,
                         ::testing::Values(CapturePortCase{"TheUsualPort", 2368, 0, true},
                                           CapturePortCase{"AnotherPortIsFound", 2369, 0, true},
                                           CapturePortCase{"AnotherPortGiven", 2369, 2369, true},
                                           CapturePortCase{"AWrongPortGiven", 2369, 2368, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, PauseAndResumeLoseNothing) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 40);
    MakeDevice(files);
    played.Attach<PointXYZI>(*device);
    // Paused from inside a callback, so the player certainly holds the next frame when the test resumes.
    played.on_frame = [&](unsigned id) {
        if (id == 5) device->Pause(true);
    };
    // On a device that is not started a pause does nothing.
    device->Pause(true);
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(played.WaitForSignals(6));
    EXPECT_TRUE(device->IsStarted());
    device->Pause(false);
    // Quick pauses and resumptions from the application's thread, some before the player sees them.
    for (int i = 0; i < 20; ++i) {
        device->Pause(true);
        if (i % 2 == 0) std::this_thread::yield();
        device->Pause(false);
    }
    ASSERT_TRUE(played.WaitForTotals(1));
    EXPECT_EQ(played.Ids(), Iota(40));
    EXPECT_EQ(Tags(played.Frames()), FloatIota(40));
}

TEST_F(PlaybackTest, StartTwiceIsRefusedAndAfterTheEndPlaysAgain) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 5);
    MakeDevice(files);
    played.Attach<PointXYZI>(*device);
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Start());
    EXPECT_FALSE(device->Start());
    EXPECT_EQ(Errors(log), std::vector<std::string>{"PlaybackDevice already started"});
    ASSERT_TRUE(played.WaitForTotals(1));
    ASSERT_TRUE(WaitFor([&] { return !device->IsStarted(); }));
    PlayToTheEnd(2);

    EXPECT_EQ(played.Ids(), Concat(Iota(5), Iota(5)));
    EXPECT_EQ(Tags(played.Frames()), Concat(FloatIota(5), FloatIota(5)));
    EXPECT_EQ(played.Totals(), 2u);
}

TEST_F(PlaybackTest, StopEndsPlaybackAndStartReplaysTheBuffer) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 50);
    MakeDevice(files);
    played.Attach<PointXYZI>(*device);
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(played.WaitForSignals(3));
    EXPECT_TRUE(device->Stop());
    EXPECT_FALSE(device->IsStarted());
    EXPECT_EQ(played.Totals(), 1u) << "emitted before Stop returns";
    const std::size_t before = played.Frames().size();
    EXPECT_LT(before, 50u);
    EXPECT_TRUE(device->Stop()) << "a second Stop is harmless";

    PlayToTheEnd(2);
    const auto ids = played.Ids();
    EXPECT_EQ(std::vector<unsigned>(ids.begin() + static_cast<long>(before), ids.end()), Iota(50));
}

TEST_F(PlaybackTest, StartNeedsAParameterSetButNotInit) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 3);
    device = std::make_unique<PlaybackDevice>(files, 0);
    played.Attach<PointXYZI>(*device);
    EXPECT_FALSE(device->Start());
    EXPECT_EQ(Errors(log), std::vector<std::string>{"PlaybackDevice::Start: device param is null"});
    EXPECT_FALSE(device->IsStarted());

    // Without Init nothing is read: the player waits for frames until it is stopped.
    device->SetParameter(rangix::test::NumberedFramesCalibration());
    ASSERT_TRUE(device->Start());
    EXPECT_TRUE(device->IsStarted());
    EXPECT_TRUE(device->Stop());
    EXPECT_FALSE(device->IsStarted());
    EXPECT_TRUE(played.Frames().empty());
    EXPECT_EQ(played.Totals(), 1u);
}

// A reader waiting for space and a player waiting for frames sleep: while another device plays 30
// frames (some 300 ms), a thread that polled would use most of a core.
TEST_F(PlaybackTest, WaitingThreadsDoNotPoll) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 600);
    PlaybackDevice waiting_reader(files, 0);
    waiting_reader.RegisterPointCloudCallback<PointXYZI>([](unsigned, PointCloud<PointXYZI>&) {});
    ASSERT_TRUE(waiting_reader.Init());
    ASSERT_TRUE(log.WaitForLine(kReaderWaits));
    PlaybackDevice waiting_player(files, 0);
    waiting_player.SetParameter(rangix::test::NumberedFramesCalibration());
    ASSERT_TRUE(waiting_player.Start());
    const auto reader = ThreadsNamed("rangix-read");
    const auto player = ThreadsNamed("rangix-play");
    ASSERT_EQ(reader.size(), 1u);
    ASSERT_EQ(player.size(), 1u);

    MakeDevice({files.begin(), files.begin() + 30});
    played.Attach<PointXYZI>(*device);
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();

    for (const auto& before : {reader[0], player[0]}) {
        SCOPED_TRACE(before.name);
        const auto threads = rangix::test::ProcessThreads();
        const auto now =
            std::find_if(threads.begin(), threads.end(), [&](const auto& t) { return t.tid == before.tid; });
        ASSERT_NE(now, threads.end());
        EXPECT_LE(now->cpu_ticks - before.cpu_ticks, 3u);
        EXPECT_EQ(now->state, 'S');
    }
    EXPECT_TRUE(waiting_player.Stop());
}

TEST_F(PlaybackTest, InitChecksEveryFileAndReadsTheListOnce) {
    auto files = rangix::test::WriteBinFrames(dir.path(), 2);
    const std::string missing = dir / "later.bin";
    files.insert(files.begin() + 1, missing);
    MakeDevice(files);
    played.Attach<PointXYZI>(*device);
    const std::string not_found = "Playback file " + missing + " doesn't exist";
    EXPECT_FALSE(device->Init());
    EXPECT_EQ(Errors(log), std::vector<std::string>{not_found});
    // Nothing was started: the list can be completed and Init tried again.
    WritePointCloudToBin(missing, rangix::test::TaggedCloud(9.0f), 0);
    EXPECT_TRUE(device->Init());
    EXPECT_FALSE(device->Init());
    EXPECT_EQ(Errors(log), (std::vector<std::string>{not_found, "PlaybackDevice already initialised"}));
    PlayToTheEnd();
    EXPECT_EQ(Tags(played.Frames()), (std::vector<float>{0.0f, 9.0f, 1.0f}));
}

/// Runs a test body in another working directory and comes back on every path.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const fs::path& dir) : m_previous(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(m_previous); }

  private:
    fs::path m_previous;
};

TEST_F(PlaybackTest, InitLoadsTheCalibrationFromTheConfigurationDirectory) {
    const auto summary = velkasim::Record({dir.path(), 2, false, 3});
    const WorkingDirectory cwd(dir.path());
    device = std::make_unique<PlaybackDevice>(std::vector<std::string>{summary.source_file.string()}, 0);
    device->SetFPS(100);
    played.Attach<PointXYZI>(*device);
    ASSERT_TRUE(device->Init());
    ASSERT_NE(device->GetParameter(), nullptr);
    PlayToTheEnd();
    ASSERT_EQ(played.Frames().size(), 2u);
    for (const auto& f : played.Frames()) EXPECT_GT(f.points, 20000u);
}

TEST_F(PlaybackTest, RecordingWithoutCalibrationIsReportedUnreadable) {
    const std::string recording = rangix::test::RecordNumberedFrames(dir.path() / "rec", 3);
    const TempDir empty;
    const WorkingDirectory cwd(empty.path());
    device = std::make_unique<PlaybackDevice>(std::vector<std::string>{recording}, 0);
    played.Attach<PointXYZI>(*device);
    ASSERT_TRUE(device->Init());
    EXPECT_EQ(device->GetParameter(), nullptr);
    ASSERT_TRUE(log.WaitForLine(kReaderDone));
    EXPECT_TRUE(
        Contains(log, "Failed to read " + recording +
                          ", because PlaybackDevice::PointcloudReader: no calibration to decode it with\n"))
        << log.Text();
    EXPECT_FALSE(device->Start());
}

TEST_F(PlaybackTest, ExceptionsFromCallbacksAndSlotsAreContained) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 3);
    MakeDevice(files);
    played.Attach<PointXYZI>(*device);
    played.on_frame = [](unsigned) { throw std::runtime_error("callback failed"); };
    device->FrameCompleteSignal.connect([](unsigned, const std::string&) { throw 42; });
    device->TotalCompleteSignal.connect([] { throw std::logic_error("slot failed"); });
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();

    EXPECT_EQ(played.Ids(), Iota(3));
    EXPECT_EQ(played.Signals().size(), 3u);
    EXPECT_TRUE(
        Contains(log, "PlaybackDevice::PlaybackFunc: the point cloud callback threw: callback failed\n"));
    EXPECT_TRUE(Contains(
        log, "PlaybackDevice::PlaybackFunc: a FrameCompleteSignal slot threw an unknown exception\n"));
    // The device reads as stopped when the end is signalled, so the slot's report may still be coming.
    EXPECT_TRUE(
        log.WaitForLine("PlaybackDevice::PlaybackFunc: a TotalCompleteSignal slot threw: slot failed"));
}

TEST_F(PlaybackTest, CallbackMayStopItsDeviceButNotStartIt) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 10);
    MakeDevice(files);
    played.Attach<PointXYZI>(*device);
    bool start_refused = false;
    played.on_frame = [&](unsigned id) {
        if (id != 2) return;
        start_refused = !device->Start();
        device->Stop();
    };
    ASSERT_TRUE(device->Init());
    PlayToTheEnd();
    EXPECT_TRUE(start_refused);
    EXPECT_EQ(played.Ids(), Iota(3));

    // The stopped player is joined by the next Start.
    played.on_frame = nullptr;
    PlayToTheEnd(2);
    EXPECT_EQ(played.Ids(), Concat(Iota(3), Iota(10)));
}

// Destruction must end every thread, whatever the device is doing, and TotalCompleteSignal comes once for
// every started playback.
struct DestructionCase {
    /// What a case works on to bring the device into its state: 600 files, more than the buffer holds.
    struct Setting {
        PlaybackDevice& device;
        PlaybackLog& played;
        LogCapture& log;
        const std::vector<std::string>& files;
    };
    std::string name;
    std::function<void(Setting&)> reach;
    std::size_t totals;
};

// Names the case in the test's output instead of its bytes.
void PrintTo(const DestructionCase& c, std::ostream* os) { *os << c.name; }

class PlaybackDestructionTest : public PlaybackTest, public ::testing::WithParamInterface<DestructionCase> {};

TEST_P(PlaybackDestructionTest, EndsEveryThread) {
    const auto files = rangix::test::WriteBinFrames(dir.path(), 600);
    MakeDevice(files);
    played.Attach<PointXYZI>(*device);
    DestructionCase::Setting setting{*device, played, log, files};
    GetParam().reach(setting);
    device.reset();
    EXPECT_TRUE(ThreadsNamed("rangix-read").empty());
    EXPECT_TRUE(ThreadsNamed("rangix-play").empty());
    EXPECT_EQ(played.Totals(), GetParam().totals);
}

using Setting = DestructionCase::Setting;

INSTANTIATE_TEST_SUITE_P(
    States, PlaybackDestructionTest,
    ::testing::Values(DestructionCase{"NeverInitialised", [](Setting&) {}, 0},
                      DestructionCase{"AfterAFailedInit",
                                      [](Setting& s) {
                                          fs::remove(s.files[300]);
                                          ASSERT_FALSE(s.device.Init());
                                      },
                                      0},
                      DestructionCase{"ReaderWaitingForSpace",
                                      [](Setting& s) {
                                          ASSERT_TRUE(s.device.Init());
                                          ASSERT_TRUE(s.log.WaitForLine(kReaderWaits));
                                      },
                                      0},
                      DestructionCase{"PlayerWaitingForFrames",
                                      [](Setting& s) { ASSERT_TRUE(s.device.Start()); }, 1},
                      DestructionCase{"Playing",
                                      [](Setting& s) {
                                          ASSERT_TRUE(s.device.Init());
                                          ASSERT_TRUE(s.device.Start());
                                          ASSERT_TRUE(s.played.WaitForSignals(2));
                                      },
                                      1},
                      DestructionCase{"Paused",
                                      [](Setting& s) {
                                          s.played.on_frame = [&device = s.device](unsigned id) {
                                              if (id == 1) device.Pause(true);
                                          };
                                          ASSERT_TRUE(s.device.Init());
                                          ASSERT_TRUE(s.device.Start());
                                          ASSERT_TRUE(s.played.WaitForSignals(2));
                                      },
                                      1},
                      DestructionCase{"SleepingAtOneFramePerSecond",
                                      [](Setting& s) {
                                          s.device.SetFPS(1);
                                          ASSERT_TRUE(s.device.Init());
                                          ASSERT_TRUE(s.device.Start());
                                          ASSERT_TRUE(s.played.WaitForSignals(1));
                                      },
                                      1},
                      DestructionCase{"Stopped",
                                      [](Setting& s) {
                                          ASSERT_TRUE(s.device.Init());
                                          ASSERT_TRUE(s.device.Start());
                                          ASSERT_TRUE(s.played.WaitForSignals(1));
                                          ASSERT_TRUE(s.device.Stop());
                                      },
                                      1}),
    [](const ::testing::TestParamInfo<DestructionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tovan::lidar
