// Framing of write packets, read requests and galvanometer table packets.
#include <quarn/logging/Logging.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detail/Framing.h"
#include "packetgen.h"

namespace tovan::lidar {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

constexpr uint32_t kWriteRecordSize = 10;   // flag, address, value
constexpr uint32_t kWriteFrameSize = 12;    // two header words and the end word
constexpr uint32_t kGalvanoFrameWords = 5;  // header (2 words), count, end (2 words)

/// Fills a buffer of fixed size front to back, little-endian. A write that would run past the end is
/// dropped and spoils the fill, so the end-position check of the framers catches it.
class ByteWriter {
  public:
    explicit ByteWriter(std::vector<uint8_t>& out) : m_out(out) {}

    void Put16(uint16_t v) { Put(v, 2); }
    void Put32(uint32_t v) { Put(v, 4); }

    /// True when every write fitted and the buffer is exactly full.
    bool EndsAtLength() const { return !m_overrun && m_pos == m_out.size(); }

  private:
    void Put(uint32_t v, std::size_t bytes) {
        if (m_overrun || m_out.size() - m_pos < bytes) {
            m_overrun = true;
            return;
        }
        for (std::size_t i = 0; i < bytes; ++i) m_out[m_pos++] = static_cast<uint8_t>(v >> (8 * i));
    }

    std::vector<uint8_t>& m_out;
    std::size_t m_pos = 0;
    bool m_overrun = false;
};

}  // namespace

std::vector<uint8_t> GenerateVEROPacket(const VelkaCommandPacket& cmds) {
    if (cmds.empty()) {
        logger->error("Error building VERO packet : VelkaCommandPacket is empty");
        return {};
    }
    // Counted in 64 bits so that no size of the input can wrap below the limit.
    const uint64_t length = uint64_t{kWriteRecordSize} * cmds.size() + kWriteFrameSize;
    if (length > VELKA_PKG_SIZE) {
        logger->error("Error building VERO packet : oversized");
        return {};
    }
    std::vector<uint8_t> packet(static_cast<std::size_t>(length), 0);
    ByteWriter writer(packet);
    writer.Put32(VELKA_CMD_HEADER_1);
    writer.Put32(VELKA_CMD_HEADER_2);
    for (const auto& cmd : cmds) {
        writer.Put32(VELKA_REG_WRITE_FLAG);
        writer.Put16(cmd.reg_addr);
        writer.Put32(cmd.reg_data);
    }
    writer.Put32(VELKA_CMD_END);
    if (!writer.EndsAtLength()) {
        logger->error("Error building VERO packet : length is mismatched");
        return {};
    }
    return packet;
}

std::vector<uint8_t> GenerateReadVEROPacket(const VelkaRegisterReadCommand& cmd) {
    std::vector<uint8_t> packet(VELKA_READ_REQUEST_SIZE, 0);
    ByteWriter writer(packet);
    writer.Put32(VELKA_SEND_READ_REG_FLAG);
    writer.Put16(cmd.reg_addr);
    writer.Put32(VELKA_SEND_READ_REG_END_FLAG);
    if (!writer.EndsAtLength()) {
        logger->error("Error building VERO packet : length is mismatched");
        return {};
    }
    return packet;
}

std::vector<uint8_t> GenerateGalvanometerPacket(const std::vector<uint16_t>& values) {
    if (values.empty()) {
        logger->error("Error building galvano packet : no data");
        return {};
    }
    const uint64_t length = (uint64_t{values.size()} + kGalvanoFrameWords) * 2;
    if (length > VELKA_GALVANO_PKG_SIZE) {
        logger->error("Error building galvano packet : oversized");
        return {};
    }
    std::vector<uint8_t> packet(static_cast<std::size_t>(length), 0);
    ByteWriter writer(packet);
    writer.Put32(VELKA_GALVANO_CMD_HEADER_REQ);
    // The count word covers itself, the values and nothing else before the end word.
    writer.Put16(static_cast<uint16_t>(values.size() + 1));
    for (const uint16_t v : values) writer.Put16(v);
    writer.Put32(VELKA_GALVANO_CMD_END_REQ);
    if (!writer.EndsAtLength()) {
        logger->error("Error building galvano packet : length is mismatched");
        return {};
    }
    return packet;
}

}  // namespace tovan::lidar
