#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ByteBuffer.h"

namespace tovan::lidar::detail {

/// The 8 bytes that open and close every MCAP file (major version "0").
extern const char kMcapMagic[8];

enum class McapOpcode : uint8_t {
    Header = 0x01,
    Footer = 0x02,
    Schema = 0x03,
    Channel = 0x04,
    Message = 0x05,
    Chunk = 0x06,
    MessageIndex = 0x07,
    ChunkIndex = 0x08,
    Statistics = 0x0B,
    SummaryOffset = 0x0E,
    DataEnd = 0x0F,
};

/// Opcode and content length of a record: every record starts with them.
constexpr std::size_t kMcapRecordPrefix = 1 + 8;

/// Where a closed chunk and its message index lie in the file, for its Chunk Index record.
struct McapChunkPlace {
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint64_t chunk_offset = 0;  ///< of the Chunk record's opcode, from the file's first byte
    uint64_t chunk_length = 0;  ///< the whole Chunk record
    uint16_t channel_id = 0;
    uint64_t message_index_offset = 0;
    uint64_t message_index_length = 0;
    std::string compression;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
};

/// Totals for the Statistics record of a file with one schema and one channel.
struct McapTotals {
    uint64_t messages = 0;
    uint32_t chunks = 0;
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint16_t channel_id = 0;
};

// Each function appends one whole record (opcode, length, content) to `out`.
void AppendMcapHeader(ByteBuffer& out, const std::string& profile, const std::string& library);
void AppendMcapSchema(ByteBuffer& out, uint16_t id, const std::string& name, const std::string& encoding,
                      const std::string& data);
void AppendMcapChannel(ByteBuffer& out, uint16_t id, uint16_t schema_id, const std::string& topic,
                       const std::string& message_encoding,
                       const std::vector<std::pair<std::string, std::string>>& metadata = {});
/// Only the fixed part of a Message record: the caller appends exactly `data_size` bytes of data after it.
void AppendMcapMessageStart(ByteBuffer& out, uint16_t channel_id, uint32_t sequence, uint64_t log_time,
                            uint64_t publish_time, uint64_t data_size);
/// A Chunk record up to its records: the caller writes exactly `records_size` bytes of records after it.
void AppendMcapChunkStart(ByteBuffer& out, uint64_t start_time, uint64_t end_time, uint64_t uncompressed_size,
                          uint32_t uncompressed_crc, const std::string& compression, uint64_t records_size);
/// `entries` are (log time, offset of the Message record within the chunk's uncompressed records).
void AppendMcapMessageIndex(ByteBuffer& out, uint16_t channel_id,
                            const std::vector<std::pair<uint64_t, uint64_t>>& entries);
void AppendMcapChunkIndex(ByteBuffer& out, const McapChunkPlace& chunk);
void AppendMcapStatistics(ByteBuffer& out, const McapTotals& totals);
void AppendMcapSummaryOffset(ByteBuffer& out, McapOpcode group, uint64_t group_start, uint64_t group_length);
void AppendMcapDataEnd(ByteBuffer& out, uint32_t data_section_crc);
/// The Footer without its summary CRC: that CRC covers these bytes too, so the caller appends it last.
void AppendMcapFooterStart(ByteBuffer& out, uint64_t summary_start, uint64_t summary_offset_start);

}  // namespace tovan::lidar::detail
