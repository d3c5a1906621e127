#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rangix::test {

/// One record of an MCAP file: opcode, where it starts in the file (or in its chunk) and its content.
struct McapRecord {
    uint8_t opcode = 0;
    uint64_t offset = 0;
    std::string content;
};

/// Reads little-endian fields from a record's content, in order; reading past the end fails the test.
class FieldReader {
  public:
    explicit FieldReader(const std::string& bytes, std::size_t pos = 0) : m_bytes(bytes), m_pos(pos) {}
    uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
    uint64_t U64() { return Take(8); }
    std::string String() { return Raw(U32()); }
    std::string Raw(std::size_t n);
    void Align(std::size_t to, std::size_t origin) { m_pos += (to - (m_pos - origin) % to) % to; }
    std::size_t Position() const { return m_pos; }
    bool AtEnd() const { return m_pos == m_bytes.size(); }

  private:
    uint64_t Take(int n);
    const std::string& m_bytes;
    std::size_t m_pos;
};

/// The records between the magic bytes of `bytes`, parsed without any knowledge of who wrote them;
/// fails the calling test when the framing is broken.
std::vector<McapRecord> McapRecords(const std::string& bytes, std::size_t begin, std::size_t end);
/// All records of a whole file, checking both magics.
std::vector<McapRecord> ReadMcapFile(const std::string& file_bytes);
/// The records of a Chunk record's content, decompressed (zstd or none); checks the CRC and size.
std::vector<McapRecord> ChunkRecords(const McapRecord& chunk);

uint32_t Crc32(const std::string& bytes, std::size_t begin, std::size_t end);

}  // namespace rangix::test
