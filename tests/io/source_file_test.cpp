/*
 * Writes small recordings into a temporary directory and checks how they are cut into frames,
 * which settings reach the device parameters, and how cut or foreign input ends. Most tests take
 * the same path: FramePacket builds packets, WriteSource puts them behind a header, and Read
 * collects the frames in a list. The streaming tests run the same recordings through
 * StreamPointCloudsFromSource and use the listed frames as the reference. Sizes are counted in
 * packets of 143 points, so an expected size shows which packets a frame received. The remaining
 * tests call the header, record, estimate and header-generating functions directly.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <rangix/Exceptions.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "support/Calibration.h"
#include "support/Packets.h"
#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::MakePacket;
using rangix::test::SetDirection;
using rangix::test::SourceFileBytes;
using rangix::test::TempDir;
using rangix::test::WriteFile;

// A packet whose 143 groups all decode (identity geometry, along +x), with the given frame flag.
VelkaFPGAData FramePacket(uint16_t channel, bool flag) {
    rangix::test::GroupFields g;
    g.azimuth = 2520;
    g.raw_elevation = 2500;
    g.distance = 1000;
    g.pulse_width = 100;
    auto packet = MakePacket(channel, g);
    // The flag steers the cutting only when the packet is on channel 0; packets on channel 1 add
    // points whatever their flag says.
    SetDirection(packet, flag);
    return packet;
}

// A header with data type FPGA, left at its default, and 40 scan lines in four steps of 10. The
// laser type 3 and pulse width 7 differ from the 11 and 12 that a test puts into the parameters,
// so a wrongly copied value would show.
VelkaFileHeader SmallHeader() {
    VelkaFileHeader h;
    h.frame_number = 10;
    h.echo_number = 1;
    h.factor_number = 5;
    h.lazer_type = 3;
    h.pulse_width = 7;
    h.step1 = h.step2 = h.step3 = h.step4 = 10;
    h.angle1 = -10.0f;
    h.angle5 = 10.0f;
    return h;
}

// Holds what a reading needs and changes. Each reading fills header and also overwrites the echo
// number, laser factor and view settings in params, so a second reading in the same test starts
// from the parameters the first one left. GoogleTest builds a new fixture for each test, so
// nothing carries over between tests.
class SourceReader : public ::testing::Test {
  protected:
    void SetUp() override {
        params = rangix::test::IdentityCalibration();
        // A fatal failure here keeps the test body from running, so no packet is decoded with
        // parameters that failed to initialise.
        ASSERT_TRUE(processing::InitDeviceParams(params.get()));
    }

    // Returns the frame list, while the file header ends up in the member header. With the default
    // empty callback nothing can stop the reading or take points out of the list.
    std::vector<PointCloud<PointXYZI>> Read(const std::string& path,
                                            std::function<bool(PointCloud<PointXYZI>&)> callback = {}) {
        std::vector<PointCloud<PointXYZI>> clouds;
        ReadPointCloudsFromSource<PointXYZI>(path, *params, header, clouds, callback);
        return clouds;
    }

    // The name is the same on every call, so a second call in one test replaces the first
    // recording. Use another name when two files must exist together.
    std::string WriteSource(const std::vector<VelkaFPGAData>& packets,
                            const VelkaFileHeader& h = SmallHeader()) {
        const std::string path = dir / "Source000000.vk";
        WriteFile(path, SourceFileBytes(h, packets));
        return path;
    }

    TempDir dir;
    std::shared_ptr<VelkaDeviceParameter> params;
    VelkaFileHeader header;
};

// The packet that brings the flip still belongs to the frame it closes. The fourth packet turns
// the flag to 1 and ends a frame of 4 packets; the seventh turns it back to 0 and ends one of 3.
// Nothing is left for the open frame, which is listed all the same.
TEST_F(SourceReader, CutsFramesWhereTheReferenceChannelFlips) {
    // Channel 0 flags: 0 0 1 1 0, with channel 1 packets (flag ignored) in between.
    const auto path =
        WriteSource({FramePacket(0, false), FramePacket(1, true), FramePacket(0, false), FramePacket(0, true),
                     FramePacket(1, false), FramePacket(0, true), FramePacket(0, false)});
    const auto clouds = Read(path);
    ASSERT_EQ(clouds.size(), 3u);  // two completed frames and an empty one under construction
    EXPECT_EQ(clouds[0].size(), 4u * 143);
    EXPECT_EQ(clouds[1].size(), 3u * 143);
    EXPECT_TRUE(clouds[2].empty());
}

// A recording without packets is enough, because the settings come from the header. The laser
// level and pulse width must keep the values set here although the header carries 3 and 7.
TEST_F(SourceReader, CopiesTheHeaderSettingsOnly) {
    params->lidar_param.laser.level = 11;
    params->lidar_param.laser.pulse_width = 12;
    Read(WriteSource({}));
    EXPECT_EQ(header.lazer_type, 3u);
    EXPECT_EQ(params->echo_number, 1u);
    EXPECT_EQ(params->lidar_param.laser.factor, 5u);
    EXPECT_EQ(params->lidar_param.view.frame, 10u);
    EXPECT_EQ(params->lidar_param.view.steps[3], 10u);
    EXPECT_EQ(params->lidar_param.view.perspectives[0], -10.0f);
    EXPECT_EQ(params->lidar_param.view.perspectives[4], 10.0f);
    EXPECT_EQ(params->lidar_param.laser.level, 11u);
    EXPECT_EQ(params->lidar_param.laser.pulse_width, 12u);
}

// The flags 0 1 0 1 flip at the second, third and fourth packet, which gives completed frames of
// 2, 1 and 1 packets and an empty open frame.
TEST_F(SourceReader, CallbackSeesEachFrameOnceAndCanStop) {
    const auto path = WriteSource(
        {FramePacket(0, false), FramePacket(0, true), FramePacket(0, false), FramePacket(0, true)});
    int calls = 0;
    auto clouds = Read(path, [&](PointCloud<PointXYZI>& frame) {
        ++calls;
        EXPECT_EQ(frame.size(), 2u * 143);
        return false;
    });
    EXPECT_EQ(calls, 1);
    // The frame at which the callback said stop stays in the list, and no open frame is added
    // after it.
    ASSERT_EQ(clouds.size(), 1u);
    EXPECT_EQ(clouds[0].size(), 2u * 143);

    // A callback that takes the points leaves the stored frame empty; reading goes on.
    calls = 0;
    std::size_t taken = 0;
    clouds = Read(path, [&](PointCloud<PointXYZI>& frame) {
        ++calls;
        PointCloud<PointXYZI> mine = std::move(frame);
        taken += mine.size();
        return true;
    });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(taken, 4u * 143);  // frames of 2, 1 and 1 packets
}

// What the streaming callback saw of one frame. The storage address is kept for comparison and
// must not be read through later, since the next frame is written to the same memory.
struct StreamedFrame {
    std::size_t points;
    bool complete;
    const PointXYZI* storage;
};

// Streaming hands on the same frames as reading into a list, the open one last, in one cloud whose
// storage serves every frame.
TEST_F(SourceReader, StreamingPassesEveryFrameInOneReusedCloud) {
    // The frames hold 2, 2, 1 and 1 packets. No later frame is larger than the first, so the
    // reused cloud has no need to grow and its address can stay the same. The last packet repeats
    // the flag 1, which leaves the open frame with points, so the stream passes it too.
    const auto path = WriteSource({FramePacket(0, false), FramePacket(0, true), FramePacket(1, false),
                                   FramePacket(0, false), FramePacket(0, true), FramePacket(0, true)});
    const auto listed = Read(path);
    std::vector<StreamedFrame> seen;
    std::vector<PointXYZI> points;
    const std::size_t passed = StreamPointCloudsFromSource<PointXYZI>(
        path, *params, header, [&](PointCloud<PointXYZI>& frame, bool complete) {
            seen.push_back({frame.size(), complete, frame.data()});
            // The points are copied inside the callback because the next frame overwrites them.
            points.insert(points.end(), frame.begin(), frame.end());
            return true;
        });
    ASSERT_EQ(passed, listed.size());
    ASSERT_EQ(seen.size(), listed.size());
    std::vector<PointXYZI> listed_points;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(seen[i].points, listed[i].size()) << i;
        // Only the last of the four frames is the open one, so it alone must arrive with complete
        // set to false.
        EXPECT_EQ(seen[i].complete, i + 1 < listed.size()) << i;
        EXPECT_EQ(seen[i].storage, seen[0].storage) << i;
        listed_points.insert(listed_points.end(), listed[i].begin(), listed[i].end());
    }
    EXPECT_EQ(points, listed_points);
    EXPECT_EQ(header.frame_number, 10u);
}

// Each frame passed, the open one at the end included, comes with the capture times of its own records.
// Frames large enough for the reader to prepare each next frame's memory while it decodes the current
// one (sweeps of 150 and 250 packets in turn, as a scanner's two directions differ), kept in the list:
// the same points as streamed, also when the callback takes every other frame away.
TEST_F(SourceReader, KeptFramesPreparedAheadHoldWhatIsStreamed) {
    // The first packet of a sweep closes the frame before it, so the frames are not exactly the
    // sweeps: the first has 151 packets, the following ones 250 and 150 in turn, and the open one
    // at the end 249. Together they make the 1600 packets written.
    std::vector<VelkaFPGAData> packets;
    for (int frame = 0; frame < 8; ++frame) {
        const int length = frame % 2 ? 250 : 150;
        for (int i = 0; i < length; ++i) {
            auto packet = FramePacket(0, frame % 2 == 1);
            // The value stays below 8000 and is different for each packet, as i is less than 250,
            // so a point that landed in the wrong frame or place makes the comparison fail.
            packet.angle_data[10] =
                static_cast<uint16_t>(frame * 1000 + i);  // group 2's azimuth tells it apart
            packets.push_back(packet);
        }
    }
    const auto path = WriteSource(packets);
    std::vector<std::vector<PointXYZI>> streamed;
    StreamPointCloudsFromSource<PointXYZI>(path, *params, header, [&](PointCloud<PointXYZI>& frame, bool) {
        streamed.emplace_back(frame.begin(), frame.end());
        return true;
    });
    ASSERT_EQ(streamed.size(), 8u);

    const auto kept = Read(path);
    ASSERT_EQ(kept.size(), streamed.size());
    for (std::size_t i = 0; i < streamed.size(); ++i)
        EXPECT_TRUE(std::equal(kept[i].begin(), kept[i].end(), streamed[i].begin(), streamed[i].end())) << i;

    std::vector<std::vector<PointXYZI>> taken;
    const auto rest = Read(path, [&](PointCloud<PointXYZI>& frame) {
        // The size counts the earlier calls, so frames 0, 2, 4 and 6 are moved out and the odd
        // ones are only copied.
        if (taken.size() % 2 == 0) {
            PointCloud<PointXYZI> mine = std::move(frame);
            taken.emplace_back(mine.begin(), mine.end());
        } else {
            taken.emplace_back(frame.begin(), frame.end());
        }
        return true;
    });
    ASSERT_EQ(taken.size(), streamed.size() - 1);  // the callback sees completed frames only
    ASSERT_EQ(rest.size(), streamed.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i], streamed[i]) << i;
        // A frame that was moved out stays in the list as an empty entry, so the indices of the
        // list still match those of the stream.
        EXPECT_EQ(rest[i].size(), i % 2 ? streamed[i].size() : 0u) << i;
    }
    EXPECT_EQ(rest.back().size(), streamed.back().size());
}

// The flags 0 1 1 0 0 flip at records 1 and 3, so the frames hold records 0 to 1, 2 to 3 and 4.
// With the flags 0 1 the second record closes the only frame, and the empty open one is not
// passed.
TEST_F(SourceReader, StreamingTellsEachFramesCaptureTimes) {
    const struct {
        const char* name;
        std::vector<bool> flags;
        std::vector<std::vector<uint32_t>> frames;  // the records of each frame passed
    } cases[] = {
        {"open_frame_with_records", {false, true, true, false, false}, {{0, 1}, {2, 3}, {4}}},
        {"open_frame_without_records_left_out", {false, true}, {{0, 1}}},
    };
    for (const auto& c : cases) {
        std::string bytes = SourceFileBytes(SmallHeader(), {});
        for (uint32_t k = 0; k < c.flags.size(); ++k) {
            std::string record = rangix::test::RecordBytes(FramePacket(0, c.flags[k]));
            const uint32_t time[2] = {1'600'000'000 + k, 10 * k};  // seconds, milliseconds
            // The capture time is the first 8 bytes of the record header, seconds before
            // milliseconds, so it can be replaced without touching the lengths or the packet.
            std::memcpy(record.data(), time, sizeof time);
            bytes += record;
        }
        const std::string path = dir / "Source000001.vk";
        WriteFile(path, bytes);
        SourceReadStatus status;
        std::vector<std::vector<uint64_t>> seen;  // packets, first and last time of each frame
        StreamPointCloudsFromSource<PointXYZI>(
            path, *params, header,
            [&](PointCloud<PointXYZI>&, bool) {
                // The status describes the frame being passed, so its values are noted during the
                // call; the next frame replaces them.
                seen.push_back(
                    {status.frame_packets, status.frame_first_capture_ns, status.frame_last_capture_ns});
                return true;
            },
            status);
        // Record 2 has 1600000002 s and 20 ms, which is 1600000002020 ms or 1600000002020000000
        // ns. The widening to 64 bits comes before the multiplication, as the product doesn't fit
        // into 32 bits.
        auto ns = [](uint32_t k) { return (uint64_t{1'600'000'000 + k} * 1000 + 10 * k) * 1'000'000; };
        std::vector<std::vector<uint64_t>> expected;
        for (const auto& records : c.frames) {
            expected.push_back({records.size(), ns(records.front()), ns(records.back())});
        }
        EXPECT_EQ(seen, expected) << c.name;
    }
}

TEST_F(SourceReader, StreamingFunctionMayTakeTheFrameOrStop) {
    const auto path = WriteSource(
        {FramePacket(0, false), FramePacket(0, true), FramePacket(0, false), FramePacket(0, true)});
    std::vector<PointCloud<PointXYZI>> taken;
    auto take = [&](PointCloud<PointXYZI>& frame, bool) {
        // Moving the cloud away gives up the storage that would have been reused; the reader must
        // carry on with the emptied cloud and still deliver the next frames whole.
        taken.push_back(std::move(frame));
        return true;
    };
    EXPECT_EQ(StreamPointCloudsFromSource<PointXYZI>(path, *params, header, take), 3u);
    // The last packet completed a frame: the list ends with the empty open frame, the stream leaves it out.
    auto listed = Read(path);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_TRUE(listed.back().empty());
    listed.pop_back();
    EXPECT_EQ(taken, listed);

    std::size_t calls = 0;
    auto stop = [&](PointCloud<PointXYZI>& frame, bool complete) {
        ++calls;
        EXPECT_TRUE(complete);
        EXPECT_EQ(frame.size(), 2u * 143);
        return false;
    };
    // The returned count includes the frame at which the function said stop.
    EXPECT_EQ(StreamPointCloudsFromSource<PointXYZI>(path, *params, header, stop), 1u);
    EXPECT_EQ(calls, 1u);

    EXPECT_THROW(StreamPointCloudsFromSource<PointXYZI>(dir / "missing.vk", *params, header, take),
                 NonexistentFile);
}

// Both channel 0 packets carry the same flag and the differing one on channel 1 is ignored, so no
// frame is completed. The single entry is the open frame with the points of all three packets.
TEST_F(SourceReader, AStreamWithoutFlipsIsOneFrame) {
    const auto clouds =
        Read(WriteSource({FramePacket(0, true), FramePacket(1, false), FramePacket(0, true)}));
    ASSERT_EQ(clouds.size(), 1u);
    EXPECT_EQ(clouds[0].size(), 3u * 143);
}

// A record is a 16-byte header and a 1468-byte packet, and the first one starts at byte 60. A
// record cut anywhere gives no points and no exception: without the last byte of the second
// packet, only the 143 points of the first remain.
TEST_F(SourceReader, ShortAndForeignTailsEndTheReadingQuietly) {
    const std::string full = SourceFileBytes(SmallHeader(), {FramePacket(0, false), FramePacket(0, true)});
    const std::string frame_two = rangix::test::RecordBytes(FramePacket(0, false));
    const struct {
        const char* why;
        std::string bytes;
        std::size_t frames;
        std::size_t points_in_last;
    } cases[] = {
        {"header only", full.substr(0, 60), 1, 0},
        {"record header cut", full.substr(0, 60 + 15), 1, 0},
        {"packet cut", full.substr(0, 60 + 16 + 1000), 1, 0},
        {"second packet cut", full.substr(0, full.size() - 1), 1, 143},
        // The record after the foreign one is read: its flag completes a third frame.
        {"foreign capture length", full + rangix::test::RecordBytes(FramePacket(0, false), 1038) + frame_two,
         3, 0},
    };
    for (const auto& c : cases) {
        const std::string path = dir / "case.vk";
        WriteFile(path, c.bytes);
        const auto clouds = Read(path);
        ASSERT_EQ(clouds.size(), c.frames) << c.why;
        EXPECT_EQ(clouds.back().size(), c.points_in_last) << c.why;
    }
}

// With no packet behind it, a DSP header reads as a recording with one empty open frame. The same
// header followed by a measurement packet is refused.
TEST_F(SourceReader, WrongDataTypeFailsOnlyWhenPacketsFollow) {
    VelkaFileHeader dsp = SmallHeader();
    dsp.file_type = 1;
    EXPECT_EQ(Read(WriteSource({}, dsp)).size(), 1u);
    try {
        Read(WriteSource({FramePacket(0, false)}, dsp));
        FAIL() << "expected BadFile";
    } catch (const BadFile& e) {
        EXPECT_EQ(std::string(e.what()), "ReadPointCloudsFromSource: the data type in file is incorrect: " +
                                             dir / "Source000000.vk");
    }
}

TEST_F(SourceReader, RejectsBadNamesAndUnreadableFiles) {
    // The directories carry dots to show that the extension is taken from the last part of the
    // path: a.b/source.vk is accepted and a.vk/source is not. The directory a.vk also serves as a
    // path that exists and has the right extension but can't be opened as a file.
    std::filesystem::create_directories(dir.path() / "a.b");
    std::filesystem::create_directories(dir.path() / "a.vk");
    WriteFile(dir.path() / "a.b" / "source.vk", SourceFileBytes(SmallHeader(), {}));
    WriteFile(dir.path() / "a.vk" / "source", SourceFileBytes(SmallHeader(), {}));
    WriteFile(dir.path() / "source.VK", SourceFileBytes(SmallHeader(), {}));
    // One byte less than the 60-byte header.
    WriteFile(dir.path() / "short.vk", std::string(59, '\0'));

    EXPECT_NO_THROW(Read(dir / "a.b/source.vk"));
    EXPECT_NO_THROW(Read(dir / "source.VK")) << "the extension in any case";
    // Turns the outcome into a pair of exception kind and text so that the table can hold both. An
    // exception of another type isn't caught and fails the test.
    auto message_of = [&](const std::string& path) -> std::pair<std::string, std::string> {
        try {
            Read(path);
        } catch (const NonexistentFile& e) {
            return {"NonexistentFile", e.what()};
        } catch (const UnsupportedFile& e) {
            return {"UnsupportedFile", e.what()};
        } catch (const BadFile& e) {
            return {"BadFile", e.what()};
        }
        return {"none", ""};
    };
    const std::string unsupported = "ReadPointCloudsFromSource: the file extension is not '.vk': ";
    const struct {
        std::string path;
        std::string kind;
        std::string message;
    } cases[] = {
        {"", "NonexistentFile", "ReadPointCloudsFromSource: the file name is empty"},
        {dir / "source.vkx", "UnsupportedFile", unsupported + dir / "source.vkx"},
        {dir / "source", "UnsupportedFile", unsupported + dir / "source"},
        {dir / "a.vk/source", "UnsupportedFile", unsupported + dir / "a.vk/source"},
        {dir / "missing.vk", "NonexistentFile",
         "ReadPointCloudsFromSource: the source file doesn't exist: " + dir / "missing.vk"},
        {dir / "a.vk", "BadFile",
         "ReadPointCloudsFromSource: the source file can't be opened: " + dir / "a.vk"},
        {dir / "short.vk", "BadFile",
         "ReadPointCloudsFromSource: the source file is incomplete: " + dir / "short.vk"},
    };
    for (const auto& c : cases) {
        const auto [kind, message] = message_of(c.path);
        EXPECT_EQ(kind, c.kind) << c.path;
        EXPECT_EQ(message, c.message) << c.path;
    }
}

// The two building blocks of the reader, called on their own as an application may call them.

TEST_F(SourceReader, ReadHeaderFromFileLeavesTheStreamAtTheFirstRecord) {
    // The data type is set to DSP although a measurement packet follows, because this function
    // reads the header without judging the type; that is left to the full reader. The five angles
    // all differ and step3 stands out, so mixed-up fields would be noticed.
    VelkaFileHeader written = SmallHeader();
    written.file_type = 1;
    written.angle2 = -5.0f;
    written.angle3 = 0.5f;
    written.angle4 = 5.0f;
    written.step3 = 17;
    const VelkaFPGAData packet = FramePacket(1, true);
    const std::string path = WriteSource({packet}, written);
    params->lidar_param.laser.level = 99;
    params->lidar_param.laser.pulse_width = 98;
    params->lidar_param.type = FPGA;

    VelkaFileHeader read;
    std::ifstream ifs;
    ReadHeaderFromFile(path, *params, read, ifs);
    EXPECT_EQ(std::memcmp(&read, &written, sizeof read), 0);
    EXPECT_EQ(params->echo_number, 1u);
    EXPECT_EQ(params->lidar_param.laser.factor, 5u);
    EXPECT_EQ(params->lidar_param.view.frame, 10u);
    const uint32_t steps[4] = {10, 10, 17, 10};
    const float angles[5] = {-10.0f, -5.0f, 0.5f, 5.0f, 10.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(params->lidar_param.view.steps[i], steps[i]) << i;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(params->lidar_param.view.perspectives[i], angles[i]) << i;
    EXPECT_EQ(params->lidar_param.laser.level, 99u) << "the laser type is not copied";
    EXPECT_EQ(params->lidar_param.laser.pulse_width, 98u) << "nor the pulse width";
    EXPECT_EQ(params->lidar_param.type, FPGA) << "nor the data type";

    ASSERT_TRUE(ifs.is_open());
    // The stream stays open at byte 60, just where IsFPGAPacketHeader expects a record header.
    // That call consumes 16 bytes, so the next read starts at the packet itself.
    EXPECT_EQ(ifs.tellg(), static_cast<std::streampos>(sizeof(VelkaFileHeader)));
    EXPECT_TRUE(IsFPGAPacketHeader(ifs));
    VelkaFPGAData first;
    ifs.read(reinterpret_cast<char*>(&first), sizeof first);
    EXPECT_EQ(std::memcmp(&first, &packet, sizeof first), 0);
}

// On failure the caller gets back a closed stream, not one standing somewhere inside a partial
// header.
TEST_F(SourceReader, ReadHeaderFromFileClosesTheStreamOfAnIncompleteHeader) {
    const std::string path = dir / "short.vk";
    WriteFile(path, std::string(59, '\0'));
    VelkaFileHeader read;
    std::ifstream ifs;
    EXPECT_THROW(ReadHeaderFromFile(path, *params, read, ifs), BadFile);
    EXPECT_FALSE(ifs.is_open());
}

// Each call reads one 16-byte record header and says whether a 1468-byte packet follows; a foreign length,
// a short header and the end of the file all say no.
TEST_F(SourceReader, IsFPGAPacketHeaderReadsOneRecordHeaderAtATime) {
    const VelkaFPGAData packet = FramePacket(0, false);
    const std::string path = dir / "records.vk";
    WriteFile(path, SourceFileBytes(SmallHeader(), {packet}) + rangix::test::RecordBytes(packet, 1038) +
                        std::string(10, '\x01'));
    std::ifstream ifs(path, std::ios::binary);
    ifs.seekg(sizeof(VelkaFileHeader));

    EXPECT_TRUE(IsFPGAPacketHeader(ifs)) << "a record of a measurement packet";
    EXPECT_EQ(ifs.tellg(), static_cast<std::streampos>(sizeof(VelkaFileHeader) + sizeof(VelkaPacketHeader)));
    // IsFPGAPacketHeader moves past the record header only, here to byte 76. The caller has to
    // step over the packet before asking about the next record.
    ifs.seekg(sizeof(VelkaFPGAData), std::ios::cur);
    EXPECT_FALSE(IsFPGAPacketHeader(ifs)) << "capture_len 1038";
    ifs.seekg(sizeof(VelkaFPGAData), std::ios::cur);
    EXPECT_FALSE(IsFPGAPacketHeader(ifs)) << "only 10 bytes left";
    // The short read before this has already put the stream into a failed state, and a further
    // call must still answer no.
    EXPECT_FALSE(IsFPGAPacketHeader(ifs)) << "at the end";
}

// The unscaled rows fit lines × 8000 / factor × echoes: 400 × 8000 / 5 is 640000, and with factor
// 1 it is 3200000. A zero factor or echo number counts as one, so nothing is divided by zero and
// the estimate doesn't vanish. The result is capped at 10000000 points.
TEST(EstimatePointSize, FollowsTheHeaderAndStaysBounded) {
    const struct {
        const char* why;
        uint32_t steps[4];
        uint32_t factor;
        uint32_t echo;
        uint32_t expected;
    } cases[] = {
        {"400 lines, factor 5, one echo", {100, 100, 100, 100}, 5, 1, 640000},
        {"1000 lines are scaled down", {250, 250, 250, 250}, 5, 2, 1760},
        {"factor 0 reads as factor 1", {100, 100, 100, 100}, 0, 1, 3200000},
        {"echo number 0 reads as one echo", {100, 100, 100, 100}, 5, 0, 640000},
        {"hostile echo number is clipped", {100, 100, 100, 100}, 1, 0xFFFFFFFF, 10000000},
        {"hostile steps are clipped", {0xFFFFFFFF, 0, 0, 1}, 1, 15, 0},
    };
    for (const auto& c : cases) {
        VelkaFileHeader h;
        h.step1 = c.steps[0];
        h.step2 = c.steps[1];
        h.step3 = c.steps[2];
        h.step4 = c.steps[3];
        h.factor_number = c.factor;
        h.echo_number = c.echo;
        EXPECT_EQ(EstimatePointSize(h), c.expected) << c.why;
        EXPECT_LE(EstimatePointSize(h), 10000000u) << c.why;
    }
}

// Going by the header alone, the estimate would reach its cap of 10000000 points. The file holds a
// single packet, so the memory reserved must not exceed that packet's 143 points.
TEST_F(SourceReader, HostileHeaderDoesNotReserveBeyondTheFile) {
    VelkaFileHeader h = SmallHeader();
    h.echo_number = 0xFFFFFFFF;
    h.factor_number = 0;
    const auto clouds = Read(WriteSource({FramePacket(0, false)}, h));
    ASSERT_EQ(clouds.size(), 1u);
    EXPECT_LE(clouds[0].capacity(), 143u);
}

// The laser values 4, 5 and 6 go to lazer_type, factor_number and pulse_width. Of these, reading a
// header back restores only the factor. Array indices count from 0 and header fields from 1, so
// steps[2] becomes step3 and perspectives[4] becomes angle5.
TEST(GenerateFileHeader, CopiesTheOperatingSettings) {
    LidarParameter p;
    p.type = DSP;
    p.view.frame = 10;
    p.echo_num = 2;
    p.laser = {4, 5, 6};
    p.view.steps[2] = 33;
    p.view.perspectives[4] = 12.5f;
    const auto h = GenerateFileHeader(p);
    EXPECT_EQ(h.file_type, 1u);
    EXPECT_EQ(h.frame_number, 10u);
    EXPECT_EQ(h.echo_number, 2u);
    EXPECT_EQ(h.lazer_type, 4u);
    EXPECT_EQ(h.factor_number, 5u);
    EXPECT_EQ(h.pulse_width, 6u);
    EXPECT_EQ(h.step3, 33u);
    EXPECT_EQ(h.angle5, 12.5f);
}

}  // namespace
}  // namespace tovan::lidar
