// MCAP records: a 1-byte opcode, a uint64 content length, then the fields in order, all little-endian.
// A string is a uint32 byte length and the UTF-8 bytes; a map or an array is a uint32 byte length of its
// entries and the entries; a "bytes" field at the end of a record takes the rest of the record.
#include "McapRecords.h"

namespace tovan::lidar::detail {
namespace {

// Serialises MCAP records into a ByteBuffer. Each function adds up its content length from its
// arguments, writes opcode and length through Prefix, then the fields in the same order. No length
// is patched afterwards, so a field added to a body must also be added to its sum. The Start
// functions declare a length that includes bytes the caller still has to append. Nothing is
// remembered between calls: ids, offsets, checksums and the order of records are up to the caller.
constexpr std::size_t kStringPrefix = 4;

// The length leaves out the 9 bytes written here, so a whole record takes kMcapRecordPrefix +
// content_length.
void Prefix(ByteBuffer& out, McapOpcode op, uint64_t content_length) {
    out.U8(static_cast<uint8_t>(op));
    out.U64(content_length);
}

// Takes kStringPrefix + size bytes, with no terminating NUL; an empty string is just a zero
// length. The size must fit 32 bits, or the prefix disagrees with the bytes that follow.
void String(ByteBuffer& out, const std::string& s) {
    out.U32(static_cast<uint32_t>(s.size()));
    out.Bytes(s.data(), s.size());
}

}  // namespace

// An array of exactly 8 characters without a terminating NUL, so it has to be written by size, not
// as a C string.
const char kMcapMagic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};

void AppendMcapHeader(ByteBuffer& out, const std::string& profile, const std::string& library) {
    // For a profile of 4 characters and a library of 3 this is 4 + 4 + 4 + 3 = 15, a record of 24
    // bytes.
    Prefix(out, McapOpcode::Header, kStringPrefix + profile.size() + kStringPrefix + library.size());
    String(out, profile);
    String(out, library);
}

void AppendMcapSchema(ByteBuffer& out, uint16_t id, const std::string& name, const std::string& encoding,
                      const std::string& data) {
    Prefix(out, McapOpcode::Schema,
           2 + kStringPrefix + name.size() + kStringPrefix + encoding.size() + 4 + data.size());
    out.U16(id);
    String(out, name);
    String(out, encoding);
    // The schema data carries its own length, which is the separate 4 in the sum above.
    out.U32(static_cast<uint32_t>(data.size()));
    out.Bytes(data.data(), data.size());
}

void AppendMcapChannel(ByteBuffer& out, uint16_t id, uint16_t schema_id, const std::string& topic,
                       const std::string& message_encoding,
                       const std::vector<std::pair<std::string, std::string>>& metadata) {
    // The map's length is counted in bytes, not entries, and is needed before the first entry is
    // written. One pair "a", "bc" gives 4 + 1 + 4 + 2 = 11; no metadata gives 0, and the length is
    // still written.
    std::size_t map_size = 0;
    for (const auto& [key, value] : metadata)
        map_size += kStringPrefix + key.size() + kStringPrefix + value.size();
    Prefix(out, McapOpcode::Channel,
           2 + 2 + kStringPrefix + topic.size() + kStringPrefix + message_encoding.size() + 4 + map_size);
    out.U16(id);
    out.U16(schema_id);
    String(out, topic);
    String(out, message_encoding);
    out.U32(static_cast<uint32_t>(map_size));
    for (const auto& [key, value] : metadata) {
        String(out, key);
        String(out, value);
    }
}

void AppendMcapMessageStart(ByteBuffer& out, uint16_t channel_id, uint32_t sequence, uint64_t log_time,
                            uint64_t publish_time, uint64_t data_size) {
    // The data has no length of its own; the record's length alone marks its end. With 100 bytes
    // of data the record declares 122, of which 22 are written here.
    Prefix(out, McapOpcode::Message, 2 + 4 + 8 + 8 + data_size);
    out.U16(channel_id);
    out.U32(sequence);
    out.U64(log_time);
    out.U64(publish_time);
}

void AppendMcapChunkStart(ByteBuffer& out, uint64_t start_time, uint64_t end_time, uint64_t uncompressed_size,
                          uint32_t uncompressed_crc, const std::string& compression, uint64_t records_size) {
    Prefix(out, McapOpcode::Chunk, 8 + 8 + 8 + 4 + kStringPrefix + compression.size() + 8 + records_size);
    out.U64(start_time);
    out.U64(end_time);
    out.U64(uncompressed_size);
    out.U32(uncompressed_crc);
    String(out, compression);
    // Counts the bytes stored after this point, whereas uncompressed_size describes the records
    // before compression.
    out.U64(records_size);
}

void AppendMcapMessageIndex(ByteBuffer& out, uint16_t channel_id,
                            const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    // An entry is two 8-byte numbers: three entries make 48 bytes and a content length of 54.
    const uint64_t array_bytes = entries.size() * 16;
    Prefix(out, McapOpcode::MessageIndex, 2 + 4 + array_bytes);
    out.U16(channel_id);
    out.U32(static_cast<uint32_t>(array_bytes));
    for (const auto& [time, offset] : entries) {
        out.U64(time);
        out.U64(offset);
    }
}

void AppendMcapChunkIndex(ByteBuffer& out, const McapChunkPlace& chunk) {
    // The map from channel to message index offset has a single entry: a 2-byte key and an 8-byte
    // value.
    const uint64_t map_bytes = 2 + 8;
    Prefix(out, McapOpcode::ChunkIndex,
           8 + 8 + 8 + 8 + 4 + map_bytes + 8 + kStringPrefix + chunk.compression.size() + 8 + 8);
    out.U64(chunk.start_time);
    out.U64(chunk.end_time);
    out.U64(chunk.chunk_offset);
    out.U64(chunk.chunk_length);
    out.U32(static_cast<uint32_t>(map_bytes));
    out.U16(chunk.channel_id);
    out.U64(chunk.message_index_offset);
    out.U64(chunk.message_index_length);
    String(out, chunk.compression);
    out.U64(chunk.compressed_size);
    out.U64(chunk.uncompressed_size);
}

void AppendMcapStatistics(ByteBuffer& out, const McapTotals& totals) {
    const uint64_t map_bytes = 2 + 8;
    Prefix(out, McapOpcode::Statistics, 8 + 2 + 4 + 4 + 4 + 4 + 8 + 8 + 4 + map_bytes);
    out.U64(totals.messages);
    out.U16(1);  // schemas
    out.U32(1);  // channels
    out.U32(0);  // attachments
    out.U32(0);  // metadata records
    out.U32(totals.chunks);
    out.U64(totals.start_time);
    out.U64(totals.end_time);
    out.U32(static_cast<uint32_t>(map_bytes));
    out.U16(totals.channel_id);
    // The one entry of the per-channel message counts; with a single channel it equals the total
    // written first.
    out.U64(totals.messages);
}

void AppendMcapSummaryOffset(ByteBuffer& out, McapOpcode group, uint64_t group_start, uint64_t group_length) {
    Prefix(out, McapOpcode::SummaryOffset, 1 + 8 + 8);
    out.U8(static_cast<uint8_t>(group));
    out.U64(group_start);
    out.U64(group_length);
}

void AppendMcapDataEnd(ByteBuffer& out, uint32_t data_section_crc) {
    Prefix(out, McapOpcode::DataEnd, 4);
    out.U32(data_section_crc);
}

void AppendMcapFooterStart(ByteBuffer& out, uint64_t summary_start, uint64_t summary_offset_start) {
    // Declares 20 bytes but writes 16; the record is complete only once the 4-byte CRC follows.
    Prefix(out, McapOpcode::Footer, 8 + 8 + 4);
    out.U64(summary_start);
    out.U64(summary_offset_start);
}

}  // namespace tovan::lidar::detail
