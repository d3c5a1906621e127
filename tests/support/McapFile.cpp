/*
 * Takes MCAP files apart so that tests can check their framing and content. ReadMcapFile checks
 * the magic at both ends and passes the span between to McapRecords, which cuts it into records;
 * ChunkRecords reads a chunk's fields, unpacks its data and sends that through McapRecords again.
 * Broken input is reported as a test failure, not an exception, and the records found so far are
 * still returned.
 */
#include "McapFile.h"

#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

namespace rangix::test {

std::string FieldReader::Raw(std::size_t n) {
    // Subtracting keeps a huge `n` from wrapping around, as m_pos + n could.
    if (n > m_bytes.size() - m_pos) {
        ADD_FAILURE() << "field of " << n << " bytes runs past the end at " << m_pos;
        // Staying at the end makes later reads fail too instead of decoding misplaced bytes.
        m_pos = m_bytes.size();
        return {};
    }
    std::string s = m_bytes.substr(m_pos, n);
    m_pos += n;
    return s;
}

uint64_t FieldReader::Take(int n) {
    const std::string s = Raw(static_cast<std::size_t>(n));
    uint64_t v = 0;
    // Bytes 34 12 give 0x1234; after a failed Raw the string is empty and the value 0.
    for (std::size_t i = 0; i < s.size(); ++i) v |= uint64_t{static_cast<uint8_t>(s[i])} << (8 * i);
    return v;
}

std::vector<McapRecord> McapRecords(const std::string& bytes, std::size_t begin, std::size_t end) {
    std::vector<McapRecord> records;
    std::size_t pos = begin;
    while (pos < end) {
        // A prefix is 9 bytes, opcode and 8-byte length; this check also keeps the subtraction
        // below from wrapping.
        if (end - pos < 9) {
            ADD_FAILURE() << "record prefix cut off at " << pos;
            break;
        }
        FieldReader prefix(bytes, pos);
        McapRecord r;
        r.opcode = prefix.U8();
        const uint64_t length = prefix.U64();
        if (length > end - pos - 9) {
            ADD_FAILURE() << "record at " << pos << " runs past the end";
            break;
        }
        r.offset = pos;
        r.content = bytes.substr(pos + 9, length);
        records.push_back(std::move(r));
        pos += 9 + length;
    }
    return records;
}

std::vector<McapRecord> ReadMcapFile(const std::string& file_bytes) {
    const std::string magic("\x89MCAP0\r\n", 8);
    EXPECT_GE(file_bytes.size(), 16u);
    // EXPECT_GE does not leave the function, and the substr calls need both 8-byte magics to be
    // there.
    if (file_bytes.size() < 16) return {};
    EXPECT_EQ(file_bytes.substr(0, 8), magic);
    EXPECT_EQ(file_bytes.substr(file_bytes.size() - 8), magic);
    return McapRecords(file_bytes, 8, file_bytes.size() - 8);
}

std::vector<McapRecord> ChunkRecords(const McapRecord& chunk) {
    FieldReader f(chunk.content);
    f.U64();  // start time
    f.U64();  // end time
    const uint64_t uncompressed_size = f.U64();
    const uint32_t crc = f.U32();
    const std::string compression = f.String();
    const std::string stored = f.Raw(f.U64());
    std::string records;
    if (compression == "zstd") {
        records.resize(uncompressed_size);
        // The declared size is the output capacity: more data makes zstd return an error, less
        // shows as a smaller `n`.
        const std::size_t n = ZSTD_decompress(records.data(), records.size(), stored.data(), stored.size());
        EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
        EXPECT_EQ(n, uncompressed_size);
    } else {
        EXPECT_EQ(compression, "");
        records = stored;
    }
    EXPECT_EQ(records.size(), uncompressed_size);
    // The checksum covers the records after decompression.
    EXPECT_EQ(Crc32(records, 0, records.size()), crc);
    return McapRecords(records, 0, records.size());
}

uint32_t Crc32(const std::string& bytes, std::size_t begin, std::size_t end) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + begin), static_cast<uInt>(end - begin)));
}

}  // namespace rangix::test
