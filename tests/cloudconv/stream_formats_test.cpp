// cloudconv -f mcap and -f las: the frames of a recording with capture times, against its .bin frames.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/DeviceParams.h>
#include <rangix/io/LasFile.h>

#include "support/McapFile.h"
#include "support/Packets.h"
#include "support/TempDir.h"

namespace cloudconv {
namespace {

namespace fs = std::filesystem;
using rangix::test::FieldReader;
using rangix::test::ReadFile;
using rangix::test::TempDir;
using rangix::test::WriteFile;
using tovan::lidar::VelkaFileHeader;
using tovan::lidar::VelkaFPGAData;

// Wraps the sections in the root element that both parameter files of the fixture share.
std::string Document(const std::string& sections) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<LidarParameterInfo>\n" + sections +
           "</LidarParameterInfo>\n";
}

// Builds one element with a v child for each value, in the order given: KParameter with the value
// 1 gives <KParameter><v>1</v></KParameter>.
std::string Section(const std::string& name, const std::vector<std::string>& values) {
    std::string xml = "  <" + name + ">";
    for (const auto& v : values) xml += "<v>" + v + "</v>";
    return xml + "</" + name + ">\n";
}

// Builds a packet in which only the direction flag and the distance vary; the flag decides where a
// frame ends, and the distance makes the points of one packet differ from those of another.
VelkaFPGAData FramePacket(bool flag, uint32_t distance) {
    rangix::test::GroupFields g;
    g.azimuth = 2520;
    g.raw_elevation = 2500;
    g.distance = distance;
    g.pulse_width = 100;
    auto packet = rangix::test::MakePacket(0, g);
    rangix::test::SetDirection(packet, flag);
    return packet;
}

// Recording writes its time stamps from this value and CaptureNs computes the expected ones from
// it, so the two must keep using the same formula.
constexpr uint32_t kFirstSecond = 1'700'000'000;

/// Packet k was captured at kFirstSecond + k seconds and 100 k milliseconds.
uint64_t CaptureNs(uint32_t k) { return (uint64_t{kFirstSecond + k} * 1000 + 100 * k) * 1'000'000; }

/// Direction flags 0 1 1 0 0: frames of packets {0, 1}, {2, 3} and {4}.
std::string Recording() {
    VelkaFileHeader header;
    header.frame_number = 10;
    header.echo_number = 1;
    header.factor_number = 5;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    // A frame ends with the packet whose flag differs from the one before, and that packet still
    // belongs to it: the flag changes at packets 1 and 3, which leaves packet 4 alone in the last
    // frame.
    const bool flags[] = {false, true, true, false, false};
    for (uint32_t k = 0; k < 5; ++k) {
        std::string record = rangix::test::RecordBytes(FramePacket(flags[k], 1000 + 50 * k));
        // The record starts with two 32-bit numbers, seconds and then milliseconds, which the copy
        // below overwrites. Packet 3 gets 1700000003 and 300, matching CaptureNs(3) =
        // 1700000003300000000.
        const uint32_t time[2] = {kFirstSecond + k, 100 * k};
        std::memcpy(record.data(), time, sizeof time);
        bytes += record;
    }
    return bytes;
}

// Gives each test its own directory with the parameter files, one recording and that recording
// already converted to .bin, which serves as the reference for the other formats.
class StreamFormats : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(dir.path() / "config");
        // Run makes the temporary directory the working directory of the program, so config and
        // rec are found below it by relative paths.
        WriteFile(dir.path() / "config/LidarCheckParameter.xml",
                  Document(Section("CheckAlgorithmParameter", {"0", "1", "0", "0", "1", "0"}) +
                           Section("CheckOffsetParameter", {"0", "0", "0"}) +
                           Section("CheckParameter", std::vector<std::string>(25, "0")) +
                           Section("KParameter", {"1"}) +
                           Section("CheckZeroRangeParameter", {"36", "-36", "36", "-36"}) +
                           Section("RadianTransformParameter", {"1", "2500", "0", "0"}) +
                           Section("CheckDistanceParameter", {"0", "0", "0", "0", "0", "0"})));
        WriteFile(dir.path() / "config/LimitParameter.xml",
                  Document(Section("EchoParameter", {"1", "3"}) + Section("FactorParameter", {"1", "10"}) +
                           Section("LimitParameter", {"500", "100", "10"}) +
                           Section("TimeControlParameter", {"100", "0"}) +
                           Section("DistanceParameter", {"300"}) + Section("PermissionsParameter", {"0"})));
        fs::create_directory(dir.path() / "rec");
        WriteFile(dir.path() / "rec/Source000001.vk", Recording());
        // A fatal failure in SetUp keeps the test body from running, so no test compares against
        // missing .bin frames.
        ASSERT_EQ(Run({"-s", "rec/Source000001.vk", "-f", "bin", "-o", "bin"}), 0);
    }

    // Runs the converter in a child process and returns its exit code. The result is -1 when the
    // fork or the wait fails or a signal ends the child, and 127 when the child cannot change
    // directory or start the program.
    int Run(std::vector<std::string> args) {
        args.insert(args.begin(), CLOUDCONV_PATH);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change from here until
        // execv; the program path is inserted before for that reason.
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // The directory changes in the child alone. _exit leaves without running the exit
            // handlers or flushing the stdio buffers inherited from the test process.
            if (chdir(dir.path().c_str()) != 0) _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    // The name has three fixed zeros, so this works for frames 0 to 9: Bin(2) reads 0002.bin.
    std::string Bin(int frame) const {
        return ReadFile(dir.path() / ("bin/Source000001/000" + std::to_string(frame) + ".bin"));
    }

    TempDir dir;
};

TEST_F(StreamFormats, McapHoldsEveryFrameStampedWithItsFirstCaptureTime) {
    ASSERT_EQ(Run({"-s", "rec", "-f", "mcap", "-o", "out", "--topic", "/scan", "--frame-id", "lidar_1"}), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "out/Source000001"));  // one file, no directory of frames
    const std::string bytes = ReadFile(dir.path() / "out/Source000001.mcap");
    std::vector<std::string> messages;
    std::vector<uint64_t> times;
    for (const auto& record : rangix::test::ReadMcapFile(bytes)) {
        if (record.opcode == 4) {  // channel
            // The topic follows two 16-bit ids in a channel record, hence the start at byte 4.
            FieldReader channel(record.content, 4);
            EXPECT_EQ(channel.String(), "/scan");
        }
        // Messages are looked for inside chunk records (opcode 6). Whatever a chunk holds is
        // counted as a message, so the count of three below also requires that nothing else is in
        // there.
        if (record.opcode != 6) continue;
        for (const auto& m : rangix::test::ChunkRecords(record)) {
            // A message record starts with a 16-bit channel id and a 32-bit sequence number; the
            // log time follows at byte 6.
            FieldReader f(m.content, 6);
            times.push_back(f.U64());
            messages.push_back(m.content);
        }
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(times, (std::vector<uint64_t>{CaptureNs(0), CaptureNs(2), CaptureNs(4)}));
    for (int i = 0; i < 3; ++i) {
        const std::string points = Bin(i);
        // An empty string is found in any message, so without this check the search below could
        // pass with no points.
        ASSERT_FALSE(points.empty());
        EXPECT_NE(messages[i].find(points), std::string::npos) << "frame " << i;
        // The explicit length 8 keeps the terminating zero, so a longer id such as lidar_10 would
        // not match.
        EXPECT_NE(messages[i].find(std::string("lidar_1\0", 8)), std::string::npos);
    }
}

TEST_F(StreamFormats, McapFileThatCannotBeWrittenFailsTheRun) {
    // Unlike a missing write permission, a directory in the way stops the open for root as well.
    fs::create_directories(dir.path() / "out/Source000001.mcap");  // a directory where the file would go
    EXPECT_EQ(Run({"-s", "rec", "-f", "mcap", "-o", "out"}), 1);
}

TEST_F(StreamFormats, LasFilePerFrameWithItsCaptureTimeAndTheRecordingsGuid) {
    ASSERT_EQ(Run({"-s", "rec", "-f", "las", "-o", "out"}), 0);
    std::string guid;
    for (int i = 0; i < 3; ++i) {
        const std::string las = ReadFile(dir.path() / ("out/Source000001/000" + std::to_string(i) + ".las"));
        // A .bin point takes 16 bytes. The LAS file must hold the same number of points, at 30
        // bytes each after a 375-byte header.
        const std::size_t points = Bin(i).size() / 16;
        ASSERT_EQ(las.size(), 375 + 30 * points) << i;
        // Each point has its own packet's time: the frame's first packet's, and its second's for the
        // frames of two packets.
        const auto gps_time = [&](std::size_t point) {
            double t = 0;
            // The GPS time lies 22 bytes into a point record. It is copied out because a double at
            // that address need not be aligned.
            std::memcpy(&t, las.data() + 375 + 30 * point + 22, sizeof t);
            return t;
        };
        EXPECT_DOUBLE_EQ(gps_time(0), tovan::lidar::UnixNanosecondsToAdjustedGpsTime(CaptureNs(2 * i)));
        // The last point belongs to the frame's last packet: 1 and 3 for the first two frames, and
        // 4 again for the frame of one packet.
        EXPECT_DOUBLE_EQ(gps_time(points - 1),
                         tovan::lidar::UnixNanosecondsToAdjustedGpsTime(CaptureNs(i < 2 ? 2 * i + 1 : 4)));
        if (i == 0) guid = las.substr(8, 16);
        EXPECT_EQ(las.substr(8, 16), guid);  // the frames of one recording are one project
    }
    EXPECT_EQ(static_cast<uint8_t>(guid[6]) >> 4, 4);  // a random (version 4) UUID
}

TEST_F(StreamFormats, Las12WithACoordinateSystem) {
    ASSERT_EQ(Run({"-s", "rec", "-f", "las", "-o", "out", "--las-version", "1.2", "--crs", "EPSG:25832"}), 0);
    const std::string las = ReadFile(dir.path() / "out/Source000001/0000.las");
    EXPECT_EQ(las[25], 2);                         // version 1.2
    EXPECT_EQ(static_cast<uint8_t>(las[104]), 3);  // point format 3
    const std::size_t points = Bin(0).size() / 16;
    uint32_t offset = 0;
    std::memcpy(&offset, las.data() + 96, sizeof offset);
    // A 227-byte header, a 54-byte record header and 32 bytes of keys put the first point at byte
    // 313.
    EXPECT_EQ(offset, 227u + 54 + 32);  // one record: the GeoTIFF key directory, four entries
    EXPECT_EQ(las.size(), offset + 34 * points);
    // Key 3072 holds the projected coordinate system; location 0 means that the value, 25832,
    // stands in the entry itself. It is the last entry, so it occupies the eight bytes just before
    // the points.
    const uint16_t code_key[] = {3072, 0, 1, 25832};
    EXPECT_EQ(las.substr(offset - 8, 8), std::string(reinterpret_cast<const char*>(code_key), 8));
}

TEST_F(StreamFormats, NamesAndLasOptionsOtherToolsWouldRefuseEndTheRunBeforeAnyOutput) {
    const std::vector<std::vector<std::string>> refused = {
        {"-f", "mcap", "--topic", "/velka points"},
        {"-f", "mcap", "--topic", "/2d/points"},
        {"-f", "mcap", "--frame-id", "/velka"},
        {"-f", "las", "--las-version", "1.3"},
        {"-f", "las", "--crs", "EPSG:1"},
        {"-f", "las", "--crs", "LOCAL_CS[\"site\",LOCAL_DATUM[\"none\",0],UNIT[\"metre\",1]]",
         "--las-version", "1.2"},
    };
    // Taken by value, because the common arguments are appended to each row.
    for (auto args : refused) {
        SCOPED_TRACE(args[1] + " " + args[3]);
        args.insert(args.end(), {"-s", "rec", "-o", "refused"});
        EXPECT_EQ(Run(args), 1);
        // Exit code 1 alone would not show that the options are checked before the output
        // directory is created.
        EXPECT_FALSE(fs::exists(dir.path() / "refused"));
    }
}

}  // namespace
}  // namespace cloudconv
