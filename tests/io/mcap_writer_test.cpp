// The MCAP writer's files, taken apart by a reader written from the format's public description.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/Exceptions.h>
#include <rangix/io/McapWriter.h>

#include "support/McapFile.h"
#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::ChunkRecords;
using rangix::test::Crc32;
using rangix::test::FieldReader;
using rangix::test::McapRecord;
using rangix::test::ReadFile;
using rangix::test::TempDir;

// Writes files with McapWriter into a temporary directory, then takes them apart with a separate
// record reader and compares layout, checksums, offsets and payloads with values worked out from
// the bytes. McapFile loads a finished file into records, and its ExpectSound checks the structure
// that does not depend on the test. AllMessages opens the chunks and passes their records to
// ParseMessage, whose payload DecodeCdr turns back into a point cloud message. A writer must be
// closed or destroyed before its file is read, so the tests that write frames and read them back
// keep the writer in an inner scope.
enum Op : uint8_t {
    kHeader = 1,
    kFooter = 2,
    kSchema = 3,
    kChannel = 4,
    kMessage = 5,
    kChunk = 6,
    kMessageIndex = 7,
    kChunkIndex = 8,
    kStatistics = 11,
    kSummaryOffset = 14,
    kDataEnd = 15,
};

// Builds n points whose coordinates follow from base and the index, so frames with different bases
// hold different bytes. Cloud(3, 1) has as its second point f = 2, giving (2, -1, 0.625, 0.001).
// With n = 0 the cloud is empty and base has no effect.
PointCloud<PointXYZI> Cloud(std::size_t n, float base) {
    PointCloud<PointXYZI> cloud;
    for (std::size_t i = 0; i < n; ++i) {
        const float f = base + static_cast<float>(i);
        cloud.emplace_back(f, -f * 0.5f, f * 0.25f + 0.125f, 0.001f * static_cast<float>(i));
    }
    return cloud;
}

/// A whole file, its records and the checks every file must pass: CRCs, footer, summary offsets.
struct McapFile {
    // Must stay declared before records: members are initialised in declaration order, and the
    // constructor parses this string to fill records.
    std::string bytes;
    std::vector<McapRecord> records;

    explicit McapFile(const std::string& path)
        : bytes(ReadFile(path)), records(rangix::test::ReadMcapFile(bytes)) {}

    std::vector<uint8_t> Opcodes() const {
        std::vector<uint8_t> ops;
        for (const auto& r : records) ops.push_back(r.opcode);
        return ops;
    }
    // Returns the matching records in file order as pointers into records, so they are usable only
    // while this McapFile lives.
    std::vector<const McapRecord*> All(uint8_t op) const {
        std::vector<const McapRecord*> found;
        for (const auto& r : records) {
            if (r.opcode == op) found.push_back(&r);
        }
        return found;
    }
    // Works by pointer subtraction, so r has to point into this object's records, as the pointers
    // from All do. The address of a copied record would give a meaningless index.
    std::size_t IndexOf(const McapRecord* r) const { return static_cast<std::size_t>(r - records.data()); }

    // The ASSERT macros leave only this function, so a test that calls it carries on after a fatal
    // failure here. The checks build on each other: the last record must be the footer, and there
    // must be exactly one Data End record, before their contents are read.
    void ExpectSound() const {
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().opcode, kHeader);
        const McapRecord& footer = records.back();
        ASSERT_EQ(footer.opcode, kFooter);
        ASSERT_EQ(All(kDataEnd).size(), 1u);
        const McapRecord& data_end = *All(kDataEnd)[0];
        // The data section, magic included, up to the Data End record.
        EXPECT_EQ(FieldReader(data_end.content).U32(), Crc32(bytes, 0, data_end.offset));
        FieldReader f(footer.content);
        const uint64_t summary_start = f.U64();
        const uint64_t summary_offset_start = f.U64();
        const uint32_t summary_crc = f.U32();
        const std::size_t data_end_index = IndexOf(&data_end);
        // At least the footer has to follow Data End, otherwise the next line would index past the
        // end of records.
        ASSERT_LT(data_end_index + 1, records.size());
        EXPECT_EQ(summary_start, records[data_end_index + 1].offset);
        // The checksum runs from the start of the summary into the footer and stops just before
        // the checksum field itself. The added bytes are the footer's opcode and length (1 + 8 =
        // 9) and its two 8-byte offsets (16).
        EXPECT_EQ(summary_crc, Crc32(bytes, summary_start, footer.offset + 9 + 16));
        // Every summary offset names exactly the run of records of its group.
        std::map<uint8_t, std::pair<uint64_t, uint64_t>> groups;
        // The bound i + 1 < size leaves out the footer, which belongs to no group.
        for (std::size_t i = data_end_index + 1; i + 1 < records.size(); ++i) {
            const McapRecord& r = records[i];
            if (r.opcode == kSummaryOffset) continue;
            auto& g = groups[r.opcode];
            // A length of 0 marks a group just created by the map lookup, since a record takes at
            // least 9 bytes. The start is kept from the first record and the length stretched to
            // the end of the latest. For records at 1000 and 1050 with 41 and 20 content bytes,
            // the length goes from 50 to 1050 + 29 - 1000 = 79.
            if (g.second == 0) g.first = r.offset;
            g.second = r.offset + 9 + r.content.size() - g.first;
        }
        const auto offsets = All(kSummaryOffset);
        ASSERT_FALSE(offsets.empty());
        EXPECT_EQ(summary_offset_start, offsets.front()->offset);
        EXPECT_EQ(offsets.size(), groups.size());
        for (const McapRecord* r : offsets) {
            FieldReader so(r->content);
            const uint8_t op = so.U8();
            // Checked before the lookups below, because operator[] would quietly insert an empty
            // group for an unknown opcode. The cast to int makes the failure text show a number,
            // as a uint8_t would be printed as a character.
            ASSERT_EQ(groups.count(op), 1u) << int(op);
            EXPECT_EQ(so.U64(), groups[op].first) << int(op);
            EXPECT_EQ(so.U64(), groups[op].second) << int(op);
        }
    }
};

// One decoded message record. The payload is held as its own string, so a Message stays valid
// after the McapFile it came from is gone; one test parses a temporary file object and relies on
// this.
struct Message {
    uint16_t channel = 0;
    uint32_t sequence = 0;
    uint64_t log_time = 0;
    uint64_t publish_time = 0;
    std::string data;
};

// A wrong opcode is recorded as a failure but parsing still goes on, since a fatal assertion
// cannot be used in a function that returns a value.
Message ParseMessage(const McapRecord& r) {
    EXPECT_EQ(r.opcode, kMessage);
    FieldReader f(r.content);
    Message m;
    m.channel = f.U16();
    m.sequence = f.U32();
    m.log_time = f.U64();
    m.publish_time = f.U64();
    // The payload carries no length of its own in the record: it is whatever follows the fixed
    // fields, which take 2 + 4 + 8 + 8 = 22 bytes.
    m.data = f.Raw(r.content.size() - f.Position());
    return m;
}

// Looks only inside chunks, in file order, so a message written directly into the data section
// would be absent from the result. A record of another kind inside a chunk fails the opcode check
// in ParseMessage.
std::vector<Message> AllMessages(const McapFile& file) {
    std::vector<Message> messages;
    for (const McapRecord* chunk : file.All(kChunk)) {
        for (const auto& r : ChunkRecords(*chunk)) messages.push_back(ParseMessage(r));
    }
    return messages;
}

// GoogleTest builds a new fixture object for each test and each parameter, so each run has its own
// dir. The path is formed from dir and therefore has to be declared after it.
class McapWriterTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "points.mcap";
};

TEST_F(McapWriterTest, RecordsOfAFileOfThreeFramesInOneChunk) {
    {
        McapWriterOptions options;
        options.skip_empty_frames = false;  // the middle frame's message, of width 0, is asked for
        McapWriter writer(path, options);
        writer.Write(Cloud(3, 1), 1'700'000'000'123'000'000);
        writer.Write(Cloud(0, 0), 1'700'000'000'223'000'000);
        writer.Write(Cloud(5, 9), 1'700'000'000'323'000'000);
        EXPECT_EQ(writer.MessageCount(), 3u);
        writer.Close();
    }
    const McapFile file(path);
    file.ExpectSound();
    // Schema and channel appear twice because the summary repeats them after Data End. The four
    // summary offsets match the four groups of the summary: schema, channel, statistics and chunk
    // index.
    EXPECT_EQ(file.Opcodes(),
              (std::vector<uint8_t>{kHeader, kSchema, kChannel, kChunk, kMessageIndex, kDataEnd, kSchema,
                                    kChannel, kStatistics, kChunkIndex, kSummaryOffset, kSummaryOffset,
                                    kSummaryOffset, kSummaryOffset, kFooter}));
    FieldReader header(file.records[0].content);
    EXPECT_EQ(header.String(), "ros2");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that leaves the rest of the library string open.
    EXPECT_EQ(header.String().rfind("Rangix ", 0), 0u);

    const McapRecord& chunk = *file.All(kChunk)[0];
    FieldReader c(chunk.content);
    // The chunk opens with its earliest and latest message times, here those of the first and
    // third frame. The two sizes further down are kept and compared with the chunk index later.
    EXPECT_EQ(c.U64(), 1'700'000'000'123'000'000u);
    EXPECT_EQ(c.U64(), 1'700'000'000'323'000'000u);
    const uint64_t uncompressed = c.U64();
    // The value is not compared here, but the field must be read to bring the reader to the
    // compression name.
    c.U32();
    EXPECT_EQ(c.String(), "zstd");
    const uint64_t compressed = c.U64();

    // The message index points at each message, with its time, within the uncompressed records.
    const auto in_chunk = ChunkRecords(chunk);
    ASSERT_EQ(in_chunk.size(), 3u);
    const McapRecord& index = *file.All(kMessageIndex)[0];
    FieldReader mi(index.content);
    EXPECT_EQ(mi.U16(), 1u);
    // The entries are preceded by their size in bytes, not by their number: three entries, each an
    // 8-byte time and an 8-byte offset.
    EXPECT_EQ(mi.U32(), 3u * 16);
    for (std::size_t i = 0; i < 3; ++i) {
        const uint64_t time = mi.U64();
        EXPECT_EQ(mi.U64(), in_chunk[i].offset);
        const Message m = ParseMessage(in_chunk[i]);
        // The single timestamp given to Write serves as both log time and publish time, and the
        // sequence numbers count from 0 in writing order, with the empty frame taking number 1.
        EXPECT_EQ(m.log_time, time);
        EXPECT_EQ(m.publish_time, time);
        EXPECT_EQ(m.sequence, i);
        EXPECT_EQ(m.channel, 1u);
    }

    FieldReader ci(file.All(kChunkIndex)[0]->content);
    EXPECT_EQ(ci.U64(), 1'700'000'000'123'000'000u);
    EXPECT_EQ(ci.U64(), 1'700'000'000'323'000'000u);
    EXPECT_EQ(ci.U64(), chunk.offset);
    // Lengths in the chunk index cover the whole record, so the 9 bytes of opcode and content
    // length are added to the content size. The same holds for the message index length below.
    EXPECT_EQ(ci.U64(), 9 + chunk.content.size());
    EXPECT_EQ(ci.U32(), 10u);  // one map entry: channel id and offset
    EXPECT_EQ(ci.U16(), 1u);
    EXPECT_EQ(ci.U64(), index.offset);
    EXPECT_EQ(ci.U64(), 9 + index.content.size());
    EXPECT_EQ(ci.String(), "zstd");
    EXPECT_EQ(ci.U64(), compressed);
    EXPECT_EQ(ci.U64(), uncompressed);
    EXPECT_TRUE(ci.AtEnd());

    FieldReader st(file.All(kStatistics)[0]->content);
    EXPECT_EQ(st.U64(), 3u);  // messages
    EXPECT_EQ(st.U16(), 1u);  // schemas
    EXPECT_EQ(st.U32(), 1u);  // channels
    EXPECT_EQ(st.U32(), 0u);  // attachments
    EXPECT_EQ(st.U32(), 0u);  // metadata
    EXPECT_EQ(st.U32(), 1u);  // chunks
    EXPECT_EQ(st.U64(), 1'700'000'000'123'000'000u);
    EXPECT_EQ(st.U64(), 1'700'000'000'323'000'000u);
    // The map of message counts per channel: 10 bytes for one entry, made of a 2-byte channel id
    // and an 8-byte count, then channel 1 with 3 messages.
    EXPECT_EQ(st.U32(), 10u);
    EXPECT_EQ(st.U16(), 1u);
    EXPECT_EQ(st.U64(), 3u);
    EXPECT_TRUE(st.AtEnd());
}

TEST_F(McapWriterTest, SchemaAndChannelNameTheRos2PointCloud) {
    McapWriterOptions options;
    options.topic = "/lidar/front";
    // No frame is written, so this also shows that schema and channel are in the file without any
    // message.
    McapWriter(path, options).Close();
    const McapFile file(path);
    file.ExpectSound();
    // Goes over both copies, the one in the data section and the one in the summary, which must
    // carry the same values.
    for (const McapRecord* r : file.All(kSchema)) {
        FieldReader s(r->content);
        EXPECT_EQ(s.U16(), 1u);
        EXPECT_EQ(s.String(), "sensor_msgs/msg/PointCloud2");
        EXPECT_EQ(s.String(), "ros2msg");
        const std::string text = s.String();
        EXPECT_TRUE(s.AtEnd());
        // In a ros2msg schema the definitions of nested types follow the main one, each introduced
        // by a line of 80 equals signs and a line with the type's name. The newlines around the
        // fragments tie them to line starts, so a match in the middle of a comment does not count.
        const std::string separator = "\n" + std::string(80, '=') + "\n";
        for (const std::string& part :
             {std::string("\nstd_msgs/Header header\n"), std::string("\nPointField[] fields\n"),
              std::string("\nuint8[] data "), separator + "MSG: std_msgs/Header\n",
              separator + "MSG: builtin_interfaces/Time\n", separator + "MSG: sensor_msgs/PointField\n",
              std::string("\nuint8 FLOAT32 = 7\n"), std::string("\nint32 sec\n")}) {
            EXPECT_NE(text.find(part), std::string::npos) << part;
        }
    }
    for (const McapRecord* r : file.All(kChannel)) {
        FieldReader ch(r->content);
        // The channel's own id comes first and the id of its schema second; both are 1 here, so a
        // swap of the two would not show.
        EXPECT_EQ(ch.U16(), 1u);
        EXPECT_EQ(ch.U16(), 1u);
        EXPECT_EQ(ch.String(), "/lidar/front");
        EXPECT_EQ(ch.String(), "cdr");
        // Metadata: one pair, rosbag2's QoS profiles of the publisher.
        const uint32_t map_bytes = ch.U32();
        EXPECT_EQ(ch.String(), "offered_qos_profiles");
        const std::string qos = ch.String();
        // The map size counts both length prefixes as well as the text: 4 bytes, the 20 characters
        // of the key, 4 bytes, then the value.
        EXPECT_EQ(map_bytes, 4 + 20 + 4 + qos.size());
        EXPECT_TRUE(ch.AtEnd());
        EXPECT_EQ(qos, McapOfferedQosProfiles());
        // A YAML list of one profile, policies as rmw's numbers: reliable, volatile.
        EXPECT_EQ(qos.rfind("- history: 3\n  depth: 0\n  reliability: 1\n  durability: 2\n", 0), 0u) << qos;
        EXPECT_NE(qos.find("\n  avoid_ros_namespace_conventions: false"), std::string::npos) << qos;
    }
}

/// The CDR form of a sensor_msgs/msg/PointCloud2, decoded field by field.
struct DecodedCloud {
    int32_t sec = 0;
    uint32_t nanosec = 0;
    std::string frame_id;
    uint32_t height = 0, width = 0;
    std::string fields;  ///< "name:offset:datatype:count,..."
    uint8_t is_bigendian = 0;
    uint32_t point_step = 0, row_step = 0;
    std::string data;
    uint8_t is_dense = 0;
};

DecodedCloud DecodeCdr(const std::string& bytes) {
    // The length is passed explicitly because the text contains zero bytes, at which a plain C
    // string would end. These four bytes announce little-endian CDR.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x01\x00\x00", 4));
    FieldReader f(bytes, 4);
    const std::size_t origin = 4;  // alignment counts from the end of the encapsulation header
    DecodedCloud d;
    // Skips padding before each 4-byte value. After the times, the frame id "velka" has its length
    // at byte 12 and its 6 bytes, zero included, at 16 to 21. Byte 22 lies 18 bytes past the
    // origin, so the next value starts 20 past it, at byte 24.
    auto u32 = [&] {
        f.Align(4, origin);
        return f.U32();
    };
    // The CDR length includes the terminating zero, which is checked and then removed. The code
    // relies on a length of at least 1, as back() on an empty string is undefined.
    auto string = [&] {
        const uint32_t n = u32();
        std::string s = f.Raw(n);
        EXPECT_EQ(s.back(), '\0');
        s.pop_back();
        return s;
    };
    d.sec = static_cast<int32_t>(u32());
    d.nanosec = u32();
    d.frame_id = string();
    d.height = u32();
    d.width = u32();
    const uint32_t fields = u32();
    for (uint32_t i = 0; i < fields; ++i) {
        const std::string name = string();
        const uint32_t offset = u32();
        // A single byte needs no alignment, but the count after it does, so the aligned read steps
        // over three bytes of padding.
        const uint8_t datatype = f.U8();
        const uint32_t count = u32();
        d.fields += name + ":" + std::to_string(offset) + ":" + std::to_string(datatype) + ":" +
                    std::to_string(count) + ",";
    }
    d.is_bigendian = f.U8();
    d.point_step = u32();
    d.row_step = u32();
    d.data = f.Raw(u32());
    d.is_dense = f.U8();
    // Reading to the exact end catches a wrong length or surplus padding that the individual
    // fields might not reveal.
    EXPECT_TRUE(f.AtEnd()) << "bytes after is_dense";
    return d;
}

struct CdrCase {
    const char* name;
    std::string frame_id;  // its length moves every later field against the 4-byte alignment
    std::size_t points;
    bool with_nan;
};

class McapCdr : public McapWriterTest, public ::testing::WithParamInterface<CdrCase> {};

TEST_P(McapCdr, MessageIsAPointCloud2WithTheFramesBytes) {
    const CdrCase& c = GetParam();
    PointCloud<PointXYZI> cloud = Cloud(c.points, 2);
    // Needs a case with at least one point. A NaN coordinate must clear is_dense while the point
    // itself stays in the message.
    if (c.with_nan) cloud[0].x() = std::numeric_limits<float>::quiet_NaN();
    McapWriterOptions options;
    options.frame_id = c.frame_id;
    options.skip_empty_frames = false;
    {
        McapWriter writer(path, options);
        writer.Write(cloud, 1'700'000'123'987'654'321);
        writer.Close();
    }
    const auto messages = AllMessages(McapFile(path));
    ASSERT_EQ(messages.size(), 1u);
    const DecodedCloud d = DecodeCdr(messages[0].data);
    // The timestamp in nanoseconds is split at 1'000'000'000: the quotient gives the seconds, the
    // remainder 987'654'321 the nanoseconds.
    EXPECT_EQ(d.sec, 1'700'000'123);
    EXPECT_EQ(d.nanosec, 987'654'321u);
    EXPECT_EQ(d.frame_id, c.frame_id);
    EXPECT_EQ(d.height, 1u);
    EXPECT_EQ(d.width, c.points);
    EXPECT_EQ(d.fields, "x:0:7:1,y:4:7:1,z:8:7:1,intensity:12:7:1,");
    EXPECT_EQ(d.is_bigendian, 0);
    EXPECT_EQ(d.point_step, 16u);
    EXPECT_EQ(d.row_step, 16u * c.points);
    ASSERT_EQ(d.data.size(), 16u * c.points);
    // Compares raw bytes, so the point with the NaN can match as well, which a comparison of
    // floats would never allow. It relies on a point being four packed floats of 16 bytes.
    EXPECT_EQ(d.data, std::string(reinterpret_cast<const char*>(cloud.data()), d.data.size()));
    EXPECT_EQ(d.is_dense, c.with_nan ? 0 : 1);
}

// With their zero byte the frame ids take 6, 2, 4, 10 and 6 bytes, so 2, 2, 0, 2 and 2 bytes of
// padding follow them.
INSTANTIATE_TEST_SUITE_P(Layouts, McapCdr,
                         ::testing::Values(CdrCase{"default_frame_id", "velka", 4, false},
                                           CdrCase{"one_character_frame_id", "a", 3, false},
                                           CdrCase{"aligned_frame_id", "abc", 1, false},
                                           CdrCase{"empty_frame", "base_link", 0, false},
                                           CdrCase{"point_without_position", "velka", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChunkCase {
    const char* name;
    McapCompression compression;
    std::size_t chunk_bytes;
    std::size_t expected_chunks;  // of 4 frames of 100 points, some 1.7 kB each
};

class McapChunks : public McapWriterTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(McapChunks, EveryChunkIsIndexedAndHoldsItsFrames) {
    const ChunkCase& c = GetParam();
    McapWriterOptions options;
    options.compression = c.compression;
    options.chunk_bytes = c.chunk_bytes;
    std::vector<PointCloud<PointXYZI>> frames;
    {
        McapWriter writer(path, options);
        for (int i = 0; i < 4; ++i) {
            frames.push_back(Cloud(100, static_cast<float>(i * 100)));
            writer.Write(frames.back(), uint64_t{1'000'000'000} * static_cast<uint64_t>(10 + i));
        }
        writer.Close();
    }
    const McapFile file(path);
    file.ExpectSound();
    const auto chunks = file.All(kChunk);
    ASSERT_EQ(chunks.size(), c.expected_chunks);
    const auto indexes = file.All(kChunkIndex);
    ASSERT_EQ(indexes.size(), c.expected_chunks);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Each chunk is followed by its own message index, which its chunk index names.
        const McapRecord& after = file.records[file.IndexOf(chunks[i]) + 1];
        EXPECT_EQ(after.opcode, kMessageIndex);
        FieldReader ci(indexes[i]->content);
        // Reads without a check step over fields this test does not compare; here they are the
        // chunk's start and end times. The order and width of these reads must follow the record
        // layout, or the later offsets would be taken from the wrong bytes.
        ci.U64();
        ci.U64();
        EXPECT_EQ(ci.U64(), chunks[i]->offset);
        ci.U64();
        ci.U32();
        ci.U16();
        EXPECT_EQ(ci.U64(), after.offset);
        ci.U64();
        EXPECT_EQ(ci.String(), c.compression == McapCompression::Zstd ? "zstd" : "");
    }
    const auto messages = AllMessages(file);
    ASSERT_EQ(messages.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(messages[i].log_time, uint64_t{1'000'000'000} * static_cast<uint64_t>(10 + i));
        EXPECT_EQ(DecodeCdr(messages[i].data).data,
                  std::string(reinterpret_cast<const char*>(frames[i].data()), 16 * frames[i].size()));
    }
}

// A limit of 1 byte closes a chunk after each frame, and 1 << 20 is never reached, so Close writes
// the one chunk. With 3000, one frame of about 1.7 kB stays below the limit and the second passes
// it, giving two chunks of two frames.
INSTANTIATE_TEST_SUITE_P(
    Sizes, McapChunks,
    ::testing::Values(ChunkCase{"zstd_one_chunk", McapCompression::Zstd, 1 << 20, 1},
                      ChunkCase{"zstd_chunk_per_frame", McapCompression::Zstd, 1, 4},
                      ChunkCase{"zstd_two_frames_a_chunk", McapCompression::Zstd, 3000, 2},
                      ChunkCase{"uncompressed", McapCompression::None, 1 << 20, 1},
                      ChunkCase{"uncompressed_chunk_per_frame", McapCompression::None, 1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(McapWriterTest, FileWithoutFramesHasASummaryWithoutChunks) {
    McapWriter(path).Close();
    const McapFile file(path);
    file.ExpectSound();
    EXPECT_TRUE(file.All(kChunk).empty());
    EXPECT_TRUE(file.All(kChunkIndex).empty());
    FieldReader st(file.All(kStatistics)[0]->content);
    EXPECT_EQ(st.U64(), 0u);
}

// Leaving the inner scope without Close must still yield a file with summary and footer, and the
// pending message must be in it.
TEST_F(McapWriterTest, DestructorCompletesAFileThatWasNotClosed) {
    {
        McapWriter writer(path);
        writer.Write(Cloud(2, 0), 5);
    }
    const McapFile file(path);
    file.ExpectSound();
    EXPECT_EQ(AllMessages(file).size(), 1u);
}

TEST_F(McapWriterTest, EmptyFramesAreSkippedUnlessAsked) {
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip);
        McapWriterOptions options;
        options.skip_empty_frames = skip;
        {
            McapWriter writer(path, options);
            EXPECT_TRUE(writer.Write(Cloud(2, 0), 5));
            // Write reports whether a message was written, so a skipped frame returns false
            // without being an error. MessageCount leaves skipped frames out too.
            EXPECT_EQ(writer.Write(PointCloud<PointXYZI>{}, 6), !skip);
            EXPECT_EQ(writer.MessageCount(), skip ? 1u : 2u);
            writer.Close();
        }
        const McapFile file(path);
        file.ExpectSound();
        EXPECT_EQ(AllMessages(file).size(), skip ? 1u : 2u);
    }
}

TEST_F(McapWriterTest, NamesRos2ToolsRefuseAreRefusedBeforeTheFileIsMade) {
    struct Case {
        const char* topic;
        const char* frame_id;
        const char* why;  ///< part of the message; empty when the names are valid
    };
    const Case cases[] = {
        {"/velka/points", "velka", ""},
        {"/robot_1/lidar/points", "robot_1/lidar_link", ""},
        {"/a", "2d_laser", ""},
        {"/velka points", "velka", "a blank"},
        {"/2d/points", "velka", "begins with a digit"},
        {"/velka/2d", "velka", "begins with a digit"},
        {"velka/points", "velka", "fully qualified"},
        {"~/points", "velka", "no node to expand"},
        {"/{node}/points", "velka", "\"{\""},
        {"/velka//points", "velka", "\"//\""},
        {"/velka/", "velka", "ends with"},
        {"/", "velka", "no name after"},
        {"/velka-points", "velka", "\"-\""},
        {"/velka/points", "/velka", "begin with \"/\""},
        {"/velka/points", "velka link", "a blank"},
        {"/velka/points", "velka/", "ends with"},
        {"/velka/points", "", "frame id is empty"},
        {"", "velka", "topic name is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " | " + c.frame_id);
        McapWriterOptions options;
        options.topic = c.topic;
        options.frame_id = c.frame_id;
        // An accepted case leaves a file behind, which would make the existence check of the next
        // refused case fail.
        std::filesystem::remove(path);
        if (std::string(c.why).empty()) {
            EXPECT_NO_THROW(McapWriter(path, options).Close());
            continue;
        }
        try {
            McapWriter writer(path, options);
            // Not fatal, so the remaining names are still tried. An exception of another type is
            // not caught here and ends the test as a failure.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(McapWriterTest, ErrorsNameTheFile) {
    EXPECT_THROW(McapWriter(""), NonexistentFile);
    const std::string missing = dir / "no/such/dir/points.mcap";
    try {
        McapWriter writer(missing);
        FAIL() << "opened a file in a missing directory";
    } catch (const BadFile& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    // After Close a frame can no longer be written and Write throws, whereas closing again is
    // allowed and does nothing visible.
    McapWriter writer(path);
    writer.Close();
    EXPECT_THROW(writer.Write(Cloud(1, 0), 1), BadFile);
    EXPECT_NO_THROW(writer.Close());
}

}  // namespace
}  // namespace tovan::lidar
