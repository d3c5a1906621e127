/*
 * Turns point cloud frames into a chunked MCAP recording that can be streamed or sought. Each
 * frame becomes one message appended to an open chunk in memory; once the chunk is large enough it
 * is optionally compressed and written, followed by its message index, and its place in the file
 * is remembered. Closing flushes the last chunk, ends the data section and writes a summary built
 * from the remembered places and running totals. The byte output goes through one function that
 * keeps the file position and the data checksum, so the offsets stored later depend on writes
 * going out in order. A failed write or compression marks the writer unusable for good.
 */
#include "McapWriter.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <rangix/Version.h>

#include "../Exceptions.h"
#include "Ros2Names.h"
#include "detail/McapRecords.h"
#include "detail/Ros2PointCloud.h"

namespace tovan::lidar {
namespace {

using detail::ByteBuffer;
using detail::McapOpcode;

// MCAP reserves schema id 0 for "no schema", so numbering starts at 1.
constexpr uint16_t kSchemaId = 1;
constexpr uint16_t kChannelId = 1;
// Point coordinates are noisy floats that compress little at any level; the fastest level loses almost
// nothing in size.
constexpr int kZstdLevel = 1;

// Continues a running checksum: start with 0 and pass each result into the next call, so that
// Crc32(Crc32(0, a), b) equals the checksum of a followed by b. Empty input returns `crc`
// unchanged.
uint32_t Crc32(uint32_t crc, const std::string& bytes) {
    // zlib's crc32 takes at most UINT_MAX bytes a call.
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
        crc = static_cast<uint32_t>(crc32(crc, data, n));
        data += n;
        left -= n;
    }
    return crc;
}

/// Refuses, before any file is touched, names ROS 2 tools would refuse when they read the file.
const McapWriterOptions& Validated(const McapWriterOptions& options) {
    // The topic is judged before the frame id, so with both invalid only the topic's problem is
    // reported.
    for (const std::string& problem :
         {Ros2TopicNameProblem(options.topic), Ros2FrameIdProblem(options.frame_id)}) {
        if (!problem.empty()) throw std::invalid_argument("McapWriter: " + problem);
    }
    return options;
}

std::string CompressionName(McapCompression compression) {
    return compression == McapCompression::Zstd ? "zstd" : "";
}

}  // namespace

struct McapWriter::Impl {
    // Validation runs in the initializer list, ahead of the body, because opening with trunc would
    // already have wiped an existing file.
    Impl(const std::string& filename, const McapWriterOptions& options)
        : m_filename(filename),
          m_options(Validated(options)),
          m_compression(CompressionName(options.compression)) {
        if (filename.empty()) throw NonexistentFile("McapWriter: the file name is empty");
        m_file.open(filename, std::ios::binary | std::ios::trunc);
        if (!m_file.is_open()) throw BadFile("McapWriter: failed to open " + filename);
        ByteBuffer start;
        start.Bytes(detail::kMcapMagic, sizeof detail::kMcapMagic);
        detail::AppendMcapHeader(start, "ros2", std::string("Rangix ") + RANGIX_VERSION_STRING);
        // Schema and channel lead the data section so that a reader streaming the file knows them before
        // the first message; the summary repeats them for readers that seek.
        AppendDefinitions(start);
        Emit(start);
    }

    bool Write(const PointCloud<PointXYZI>& frame, uint64_t time_ns) {
        CheckUsable();
        if (frame.empty() && m_options.skip_empty_frames) return false;
        // A point takes 16 bytes (four float32) and the message counts its data bytes in 32 bits,
        // so the limit is 4294967295 / 16 = 268435455 points.
        if (frame.size() > std::numeric_limits<uint32_t>::max() / 16) {
            // Refused before anything is written: the file stays sound for the frames that fit.
            throw BadFile("McapWriter: a frame of " + std::to_string(frame.size()) +
                          " points is more than a PointCloud2 message can hold: " + m_filename);
        }
        // The size is needed up front because the message record states its length ahead of its
        // data; it must equal what AppendPointCloud2Cdr then appends.
        const std::size_t data_size = detail::PointCloud2CdrSize(frame.size(), m_options.frame_id);
        // The first message seeds both times; otherwise the minimum would be taken against a stale
        // or zero value. Frames may arrive out of time order, hence min and max rather than first
        // and last.
        if (m_chunk_entries.empty()) {
            m_chunk_start = time_ns;
            m_chunk_end = time_ns;
        }
        m_chunk_start = std::min(m_chunk_start, time_ns);
        m_chunk_end = std::max(m_chunk_end, time_ns);
        // The 22 bytes are the message's fixed fields: channel id (2), sequence (4), log time (8)
        // and publish time (8).
        m_chunk.Reserve(m_chunk.Size() + detail::kMcapRecordPrefix + 22 + data_size);
        // Taken before the append, so the entry holds the offset of the message record's first
        // byte within the uncompressed chunk.
        m_chunk_entries.emplace_back(time_ns, m_chunk.Size());
        detail::AppendMcapMessageStart(m_chunk, kChannelId, static_cast<uint32_t>(m_totals.messages), time_ns,
                                       time_ns, data_size);
        detail::AppendPointCloud2Cdr(m_chunk, frame, time_ns, m_options.frame_id);
        if (m_totals.messages == 0) {
            m_totals.start_time = time_ns;
            m_totals.end_time = time_ns;
        }
        m_totals.start_time = std::min(m_totals.start_time, time_ns);
        m_totals.end_time = std::max(m_totals.end_time, time_ns);
        ++m_totals.messages;
        // Checked after the append, so a message is never split. With the default 4194304 bytes, a
        // frame of 300000 points (4800000 bytes of points) closes its chunk at once.
        if (m_chunk.Size() >= m_options.chunk_bytes) CloseChunk();
        return true;
    }

    // A repeated call after success returns at once, whereas a call after a failure throws, since
    // CheckUsable sees m_failed.
    void Close() {
        if (m_closed) return;
        CheckUsable();
        CloseChunk();
        ByteBuffer end;
        // The record carries the checksum of what precedes it, so it is built before its own bytes
        // reach Emit.
        detail::AppendMcapDataEnd(end, m_data_crc);
        Emit(end);
        WriteSummary();
        m_file.close();
        // The stream buffers its output, so a write error may only show when closing flushes the
        // rest.
        if (m_file.fail()) Fail("McapWriter: error occurred while writing " + m_filename);
        m_closed = true;
    }

    void AppendDefinitions(ByteBuffer& out) const {
        detail::AppendMcapSchema(out, kSchemaId, detail::kPointCloud2TypeName, "ros2msg",
                                 detail::PointCloud2Definition());
        AppendChannel(out);
    }

    void AppendChannel(ByteBuffer& out) const {
        detail::AppendMcapChannel(out, kChannelId, kSchemaId, m_options.topic, "cdr",
                                  {{"offered_qos_profiles", McapOfferedQosProfiles()}});
    }

    void CloseChunk() {
        // Happens when the last Write already closed its chunk, or when no frame was written; no
        // empty chunk is stored.
        if (m_chunk_entries.empty()) return;
        const std::string& records = m_chunk.Str();
        detail::McapChunkPlace place;
        place.start_time = m_chunk_start;
        place.end_time = m_chunk_end;
        place.channel_id = kChannelId;
        place.compression = m_compression;
        place.uncompressed_size = records.size();
        const std::string& stored =
            m_options.compression == McapCompression::Zstd ? Compress(records) : records;
        // The chunk's fields go out before its records, which are written from where they lie: a frame's
        // points are not copied once more.
        ByteBuffer fields;
        // The checksum and the first size describe the uncompressed records, the last size the
        // bytes actually stored.
        detail::AppendMcapChunkStart(fields, m_chunk_start, m_chunk_end, records.size(), Crc32(0, records),
                                     m_compression, stored.size());
        // Read before Emit moves the position. With a chunk at 1000, 60 bytes of fields and 500
        // stored bytes, chunk_length is 560 and the message index below starts at 1560.
        place.chunk_offset = m_position;
        place.chunk_length = fields.Size() + stored.size();
        place.compressed_size = stored.size();
        Emit(fields.Str());
        Emit(stored);
        ByteBuffer index;
        detail::AppendMcapMessageIndex(index, kChannelId, m_chunk_entries);
        place.message_index_offset = m_position;
        place.message_index_length = index.Size();
        Emit(index.Str());
        m_chunk_places.push_back(place);
        ++m_totals.chunks;
        m_chunk.Clear();
        m_chunk_entries.clear();
    }

    std::string Compress(const std::string& records) {
        // ZSTD_compressBound gives the worst-case size, so the output fits even when the records
        // do not shrink; the resize below cuts the unused tail.
        std::string out(ZSTD_compressBound(records.size()), '\0');
        const std::size_t size =
            ZSTD_compress(out.data(), out.size(), records.data(), records.size(), kZstdLevel);
        if (ZSTD_isError(size)) {
            Fail("McapWriter: compressing a chunk failed (" + std::string(ZSTD_getErrorName(size)) +
                 "): " + m_filename);
        }
        out.resize(size);
        return out;
    }

    void WriteSummary() {
        const uint64_t summary_start = m_position;
        ByteBuffer summary;
        std::vector<std::pair<McapOpcode, std::pair<uint64_t, uint64_t>>> groups;
        // Runs `append` and notes the file range it filled. If the summary starts at 5000 and the
        // schema takes 900 bytes, its range is {5000, 900} and the channel's starts at 5900.
        // Records of one opcode must therefore be appended together.
        auto group = [&](McapOpcode op, auto append) {
            const std::size_t before = summary.Size();
            append();
            groups.push_back({op, {summary_start + before, summary.Size() - before}});
        };
        group(McapOpcode::Schema, [&] {
            detail::AppendMcapSchema(summary, kSchemaId, detail::kPointCloud2TypeName, "ros2msg",
                                     detail::PointCloud2Definition());
        });
        group(McapOpcode::Channel, [&] { AppendChannel(summary); });
        m_totals.channel_id = kChannelId;
        group(McapOpcode::Statistics, [&] { detail::AppendMcapStatistics(summary, m_totals); });
        // Without chunks the group is left out, so no summary offset points at an empty range.
        if (!m_chunk_places.empty()) {
            group(McapOpcode::ChunkIndex, [&] {
                for (const auto& place : m_chunk_places) detail::AppendMcapChunkIndex(summary, place);
            });
        }
        const uint64_t summary_offset_start = summary_start + summary.Size();
        for (const auto& [op, range] : groups) {
            detail::AppendMcapSummaryOffset(summary, op, range.first, range.second);
        }
        detail::AppendMcapFooterStart(summary, summary_start, summary_offset_start);
        // The summary CRC runs from the summary's first byte through the footer's offsets.
        summary.U32(Crc32(0, summary.Str()));
        summary.Bytes(detail::kMcapMagic, sizeof detail::kMcapMagic);
        // DataEnd already holds the data checksum, so the summary is kept out of it.
        m_summary_mode = true;
        Emit(summary);
    }

    /// Writes `bytes` to the file; everything before the summary also enters the data section's CRC.
    void Emit(const ByteBuffer& bytes) { Emit(bytes.Str()); }
    void Emit(const std::string& s) {
        if (!m_summary_mode) m_data_crc = Crc32(m_data_crc, s);
        m_file.write(s.data(), static_cast<std::streamsize>(s.size()));
        if (!m_file) Fail("McapWriter: error occurred while writing " + m_filename);
        // Advanced only after a successful write; chunk, index and summary offsets are read from
        // this count.
        m_position += s.size();
    }

    void CheckUsable() const {
        if (m_failed) throw BadFile("McapWriter: an earlier error left the file incomplete: " + m_filename);
        if (m_closed) throw BadFile("McapWriter: the file is already closed: " + m_filename);
    }

    // Sets the flag before throwing, so that neither a later call nor the destructor appends to a
    // broken file.
    [[noreturn]] void Fail(const std::string& message) {
        m_failed = true;
        throw BadFile(message);
    }

    const std::string m_filename;
    const McapWriterOptions m_options;
    const std::string m_compression;
    std::ofstream m_file;
    uint64_t m_position = 0;
    uint32_t m_data_crc = 0;
    bool m_summary_mode = false;
    bool m_failed = false;
    bool m_closed = false;

    ByteBuffer m_chunk;  ///< the open chunk's records, uncompressed
    std::string m_compressed;
    // Log time and offset in the uncompressed chunk for each message of the open chunk.
    std::vector<std::pair<uint64_t, uint64_t>> m_chunk_entries;
    uint64_t m_chunk_start = 0;
    uint64_t m_chunk_end = 0;
    // Grows by one entry per written chunk and is kept until the summary is written.
    std::vector<detail::McapChunkPlace> m_chunk_places;
    detail::McapTotals m_totals;
};

// The numbers are rmw's: history 3 is unknown, reliability 1 reliable, durability 2 volatile,
// liveliness 1 automatic.
const std::string& McapOfferedQosProfiles() {
    // Durations of infinity are rmw's largest: 2^63 - 1 ns as seconds and nanoseconds.
    static const std::string profiles =
        "- history: 3\n"
        "  depth: 0\n"
        "  reliability: 1\n"
        "  durability: 2\n"
        "  deadline:\n"
        "    sec: 9223372036\n"
        "    nsec: 854775807\n"
        "  lifespan:\n"
        "    sec: 9223372036\n"
        "    nsec: 854775807\n"
        "  liveliness: 1\n"
        "  liveliness_lease_duration:\n"
        "    sec: 9223372036\n"
        "    nsec: 854775807\n"
        "  avoid_ros_namespace_conventions: false";
    return profiles;
}

McapWriter::McapWriter(const std::string& filename, const McapWriterOptions& options)
    : m_impl(std::make_unique<Impl>(filename, options)) {}

McapWriter::~McapWriter() {
    try {
        // After a failure Close would only throw again, so it is not called; after a successful
        // Close it returns at once.
        if (m_impl && !m_impl->m_failed) m_impl->Close();
    } catch (...) {
        // A destructor cannot report; Close is the call that does.
    }
}

bool McapWriter::Write(const PointCloud<PointXYZI>& frame, uint64_t capture_time_ns) {
    return m_impl->Write(frame, capture_time_ns);
}

void McapWriter::Close() { m_impl->Close(); }

// Includes frames still waiting in the open chunk, but not skipped or refused ones.
uint64_t McapWriter::MessageCount() const { return m_impl->m_totals.messages; }

}  // namespace tovan::lidar
