#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace tovan::lidar::detail {

/// Appends little-endian numbers and raw bytes to a byte string, whatever the host's byte order: the
/// binary formats we write (MCAP, CDR, LAS) are all little-endian.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    /// Appends after `bytes`, which it takes over; Release hands them back without a copy.
    explicit ByteBuffer(std::string bytes) : m_bytes(std::move(bytes)) {}

    void U8(uint8_t v) { m_bytes.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) { Little(v, 2); }
    void U32(uint32_t v) { Little(v, 4); }
    void U64(uint64_t v) { Little(v, 8); }
    void I32(int32_t v) { Little(static_cast<uint32_t>(v), 4); }
    void F64(double v) {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        U64(bits);
    }
    void Bytes(const void* data, std::size_t size) {
        if (size > 0) m_bytes.append(static_cast<const char*>(data), size);  // an empty cloud has no data()
    }
    void Zeros(std::size_t count) { m_bytes.append(count, '\0'); }

    std::size_t Size() const { return m_bytes.size(); }
    void Reserve(std::size_t size) { m_bytes.reserve(size); }
    void Clear() { m_bytes.clear(); }
    const std::string& Str() const { return m_bytes; }
    std::string& Str() { return m_bytes; }
    std::string Release() { return std::move(m_bytes); }

  private:
    void Little(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) m_bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
    }

    std::string m_bytes;
};

}  // namespace tovan::lidar::detail
