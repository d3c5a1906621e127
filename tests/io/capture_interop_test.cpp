// Captures made and read by the standard capture tools: tcpdump records the simulator's stream on the
// loopback interface while a live scanner records the same stream; editcap turns the capture into pcapng;
// tshark dissects what cloudconv writes.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>
#include <velkasim/Calibration.h>
#include <velkasim/ParameterFiles.h>
#include <velkasim/Recording.h>
#include <velkasim/Server.h>

#include "support/Frames.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace tovan::lidar {
namespace {

namespace fs = std::filesystem;
using rangix::test::BackgroundProcess;
using rangix::test::ExpectSameFrames;
using rangix::test::FindProgram;
using rangix::test::ReadFile;
using rangix::test::RunProgram;
using rangix::test::WaitFor;

constexpr uint64_t kDatagrams = 1500;
// A measurement datagram captured on the loopback interface: Ethernet, IPv4 and UDP headers, the packet.
constexpr uint64_t kCapturedDatagram = 14 + 20 + 8 + VELKA_FPGA_RAW_DATA_SIZE;
constexpr uint64_t kPcapFileHeader = 24;
constexpr uint64_t kPcapRecordHeader = 16;

std::vector<PointCloud<PointXYZI>> CaptureFrames(const std::string& file, const VelkaDeviceParameter& params,
                                                 CaptureReadStatus& status) {
    std::vector<PointCloud<PointXYZI>> frames;
    ReadPointCloudsFromCapture<PointXYZI>(file, params, frames, {}, status);
    return frames;
}

std::vector<PointCloud<PointXYZI>> RecordingFrames(const fs::path& folder, VelkaDeviceParameter& params) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u) << "one recording file";
    std::vector<PointCloud<PointXYZI>> frames;
    VelkaFileHeader header;
    if (!files.empty()) ReadPointCloudsFromSource<PointXYZI>(files[0].string(), params, header, frames, {});
    return frames;
}

class CaptureInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        processing::InitDeviceParams(params.get());
        velkasim::WriteParameterFiles(dir.path() / "config", *params);
    }

    rangix::test::TempDir dir;
    std::shared_ptr<VelkaDeviceParameter> params = velkasim::BuiltInDeviceParameter();
};

// tcpdump on the loopback interface takes the simulator's stream while a live scanner records it: the
// capture holds the same frames, point for point, as the recording, and so does its pcapng form.
TEST_F(CaptureInterop, TcpdumpCaptureOfTheStreamEqualsTheRecording) {
    const std::string tcpdump = FindProgram("tcpdump");
    if (tcpdump.empty()) FAIL() << "tcpdump is not installed (scripts/setup.sh installs it)";

    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    velkasim::ServerOptions options;
    options.bind = {"127.0.0.1", 0};
    options.host = {"127.0.0.1", VELKA_UDP_DATA_PORT};
    options.pps = 20000;
    options.metered_stream = true;  // the datagrams go out only when granted: none before tcpdump listens
    velkasim::Server server(options, *params);
    server.Start();
    const fs::path folder = dir.path() / "rec";
    const fs::path capture = dir.path() / "stream.pcap";
    {
        Rangix device("127.0.0.1", server.LocalPort());
        device.SetRawDataSavingConfig(
            RawDataSavingConfig(true, RawDataSavingConfig::SPECIFIED, folder.string()));
        ASSERT_TRUE(device.Init());
        ASSERT_TRUE(device.Start());

        // -U writes every packet as it comes, so the file's size tells how many were captured.
        BackgroundProcess dump({tcpdump, "-i", "lo", "-U", "-n", "-w", capture.string(), "udp dst port 2368"},
                               dir.path() / "tcpdump.out", dir.path() / "tcpdump.err");
        ASSERT_TRUE(dump.Started());
        const bool listening = WaitFor([&] {
            return ReadFile(dir.path() / "tcpdump.err").find("listening on") != std::string::npos ||
                   !dump.Running();
        });
        if (!listening || !dump.Running()) {
            const std::string why = ReadFile(dir.path() / "tcpdump.err");
            dump.StopWith(SIGKILL);
            device.Stop();
            server.Stop();
            fs::current_path(previous);
            GTEST_SKIP() << "tcpdump cannot capture on the loopback interface here (it needs CAP_NET_RAW): "
                         << why;
        }

        // In steps that the socket buffers hold whole, so that a slow (instrumented) receive thread or a
        // busy tcpdump loses none of them to the kernel.
        constexpr uint64_t kStep = 250;
        for (uint64_t granted = 0; granted < kDatagrams; granted += kStep) {
            const uint64_t step = std::min<uint64_t>(kStep, kDatagrams - granted);
            const uint64_t before = device.GetHealthCounters().packets_queued;
            server.GrantDatagrams(step);
            ASSERT_TRUE(WaitFor([&] { return device.GetHealthCounters().packets_queued >= before + step; }));
        }
        const uint64_t expected_size = kPcapFileHeader + kDatagrams * (kPcapRecordHeader + kCapturedDatagram);
        ASSERT_TRUE(WaitFor([&] {
            std::error_code ec;
            return fs::file_size(capture, ec) >= expected_size;
        })) << "tcpdump captured "
            << fs::file_size(capture) << " of " << expected_size << " bytes";
        EXPECT_EQ(dump.StopWith(SIGINT), 0) << ReadFile(dir.path() / "tcpdump.err");
        ASSERT_TRUE(device.Stop());
    }
    server.Stop();
    fs::current_path(previous);

    CaptureReadStatus status;
    const auto from_capture = CaptureFrames(capture.string(), *params, status);
    EXPECT_EQ(status.measurements, kDatagrams);
    EXPECT_EQ(status.Skipped(), 0u);
    EXPECT_TRUE(status.ended_early.empty()) << status.ended_early;
    const auto recorded = RecordingFrames(folder, *params);
    ASSERT_GT(recorded.size(), 2u);
    ExpectSameFrames(from_capture, recorded);

    const std::string editcap = FindProgram("editcap");
    if (editcap.empty()) FAIL() << "editcap is not installed (scripts/setup.sh installs tshark with it)";
    const fs::path pcapng = dir.path() / "stream.pcapng";
    const auto converted =
        RunProgram({editcap, "-F", "pcapng", capture.string(), pcapng.string()}, dir.path());
    ASSERT_EQ(converted.status, 0) << converted.err;
    CaptureReadStatus pcapng_status;
    ExpectSameFrames(CaptureFrames(pcapng.string(), *params, pcapng_status), recorded);
    EXPECT_EQ(pcapng_status.measurements, kDatagrams);
}

// cloudconv -f pcap writes a recording's packets as a capture that tshark dissects as UDP datagrams to
// port 2368 of the recorded length, at the recorded times.
TEST_F(CaptureInterop, TsharkDissectsTheCaptureCloudconvWrites) {
    const std::string tshark = FindProgram("tshark");
    if (tshark.empty()) FAIL() << "tshark is not installed (scripts/setup.sh installs it)";

    // A recording of the simulator's scene, with the capture times it was given.
    velkasim::RecordOptions recording;
    recording.out_dir = dir.path() / "velkasim";
    recording.frames = 2;
    const auto summary = velkasim::Record(recording);
    std::vector<uint64_t> recorded_ms;
    VelkaFileHeader header;
    SourceReadStatus source_status;
    ForEachSourcePacket(
        summary.source_file.string(), header,
        [&](const VelkaFPGAData&, uint64_t ns) {
            recorded_ms.push_back(ns / 1'000'000);
            return true;
        },
        source_status);
    ASSERT_FALSE(recorded_ms.empty());

    const auto run = RunProgram(
        {CLOUDCONV_PATH, "-s", summary.source_file.string(), "-o", "out", "-f", "pcap"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const fs::path written = dir.path() / "out" / "Source000000.pcap";
    ASSERT_TRUE(fs::exists(written)) << run.out;

    const auto dissected = RunProgram(
        {tshark, "-r", written.string(), "-T", "fields", "-e", "frame.time_epoch", "-e", "udp.dstport", "-e",
         "udp.length", "-e", "ip.checksum.status", "-o", "ip.check_checksum:TRUE"},
        dir.path());
    ASSERT_EQ(dissected.status, 0) << dissected.err;
    std::istringstream lines(dissected.out);
    std::string time;
    std::string port;
    std::string length;
    std::string checksum;
    std::size_t i = 0;
    while (lines >> time >> port >> length >> checksum) {
        ASSERT_LT(i, recorded_ms.size());
        const auto dot = time.find('.');
        ASSERT_NE(dot, std::string::npos) << time;
        const uint64_t ms = std::stoull(time.substr(0, dot)) * 1000 + std::stoull(time.substr(dot + 1, 3));
        EXPECT_EQ(ms, recorded_ms[i]) << "packet " << i << " at " << time;
        EXPECT_EQ(port, "2368") << i;
        EXPECT_EQ(length, std::to_string(8 + VELKA_FPGA_RAW_DATA_SIZE)) << i;
        EXPECT_EQ(checksum, "1") << i << ": tshark's checksum status (1 good, 0 bad)";
        ++i;
    }
    EXPECT_EQ(i, recorded_ms.size()) << dissected.out.substr(0, 500);
}

/// The frame files of a folder, by name, byte for byte.
std::map<std::string, std::string> FrameFiles(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        files[entry.path().filename().string()] = ReadFile(entry.path());
    return files;
}

// cloudconv -f pcap writes Ethernet frames that tcpreplay sends onto the loopback interface as they stand:
// tcpdump takes them back, and its capture converts to the same frames, byte for byte. A port no other
// test uses keeps the replayed datagrams from any receiver.
TEST_F(CaptureInterop, TcpreplayOfTheCaptureCloudconvWritesComesBackAsTheSameFrames) {
    const std::string tcpdump = FindProgram("tcpdump");
    const std::string tcpreplay = FindProgram("tcpreplay");
    ASSERT_FALSE(tcpdump.empty()) << "tcpdump is not installed (scripts/setup.sh installs it)";
    ASSERT_FALSE(tcpreplay.empty()) << "tcpreplay is not installed (scripts/setup.sh installs it)";
    const std::string port = "23987";

    velkasim::RecordOptions recording;
    recording.out_dir = dir.path() / "velkasim";
    recording.frames = 2;
    const auto summary = velkasim::Record(recording);
    const auto written = RunProgram(
        {CLOUDCONV_PATH, "-s", summary.source_file.string(), "-o", "out", "-f", "pcap", "--udp-port", port},
        dir.path());
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    const fs::path sent = dir.path() / "out" / "Source000000.pcap";
    CaptureReadStatus sent_status;
    CaptureFrames(sent.string(), *params, sent_status);
    ASSERT_GT(sent_status.measurements, 0u);

    const fs::path replayed = dir.path() / "replayed.pcap";
    // Only what comes in: an injected frame also passes the capture on its way out.
    BackgroundProcess dump({tcpdump, "-i", "lo", "-Q", "in", "-U", "-n", "-B", "16384", "-w",
                            replayed.string(), "udp dst port " + port},
                           dir.path() / "tcpdump.out", dir.path() / "tcpdump.err");
    ASSERT_TRUE(dump.Started());
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(dir.path() / "tcpdump.err").find("listening on") != std::string::npos ||
               !dump.Running();
    }));
    ASSERT_TRUE(dump.Running()) << "tcpdump cannot capture on the loopback interface (it needs root or "
                                   "CAP_NET_RAW): "
                                << ReadFile(dir.path() / "tcpdump.err");
    const auto replay = RunProgram({tcpreplay, "-q", "-i", "lo", "--pps", "5000", sent.string()}, dir.path());
    ASSERT_EQ(replay.status, 0) << "tcpreplay needs root or CAP_NET_RAW to send: " << replay.out
                                << replay.err;
    const uint64_t expected_size =
        kPcapFileHeader + sent_status.measurements * (kPcapRecordHeader + kCapturedDatagram);
    EXPECT_TRUE(WaitFor([&] {
        std::error_code ec;
        return fs::file_size(replayed, ec) >= expected_size;
    })) << "tcpdump captured "
        << fs::file_size(replayed) << " of " << expected_size << " bytes";
    EXPECT_EQ(dump.StopWith(SIGINT), 0) << ReadFile(dir.path() / "tcpdump.err");

    // What came back parses as the Ethernet frames that were sent.
    CaptureReadStatus back_status;
    CaptureFrames(replayed.string(), *params, back_status);
    EXPECT_EQ(back_status.link_type, 1);
    EXPECT_EQ(back_status.measurements, sent_status.measurements);
    EXPECT_EQ(back_status.Skipped(), 0u);

    for (const auto& [source, folder] :
         {std::pair<fs::path, std::string>{sent, "sent"}, {replayed, "back"}}) {
        const auto converted =
            RunProgram({CLOUDCONV_PATH, "-s", source.string(), "-o", folder, "-f", "bin", "--udp-port", port},
                       dir.path());
        ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
    }
    const auto sent_frames = FrameFiles(dir.path() / "sent" / "Source000000");
    EXPECT_GE(sent_frames.size(), 2u);
    EXPECT_EQ(FrameFiles(dir.path() / "back" / "replayed"), sent_frames);
}

}  // namespace
}  // namespace tovan::lidar
