// Register packing, single-register packets and the read reply.
#include "packetgen.h"

#include "detail/Framing.h"

namespace tovan::lidar {
namespace {

/// A register's fields as their 32-bit two's-complement patterns, so masks and shifts stay unsigned.
class Fields {
  public:
    // Keeps only a reference, so the RegisterData must outlive this object;
    // GenerateRegisterCommand uses it as a temporary within a single expression.
    explicit Fields(const RegisterData& data) : m_data(data) {}

    // The conversion is modulo 2^32, so -1 reads as 0xFFFFFFFF. The index is not checked and must
    // stay within 0 to 4.
    uint32_t operator[](std::size_t i) const { return static_cast<uint32_t>(m_data.parameters[i]); }

  private:
    const RegisterData& m_data;
};

// Builds the value by masking fields to their width, shifting them into place and OR-ing them
// together. Bits that no field covers are written as 0, since nothing is merged with the
// register's present content.
uint32_t PackRegister(VelkaRegisterAddress reg, const Fields& p) {
    switch (reg) {
        case LOGIC_VERSION_NUM:
        case TDC_GPX_REG3:
        case TDC_GPX_REG7:
        case TDC_GPX_REG12:
        case LASER_TRIGGER_FREQ:
        case GALVANO_DAC_SET0:
        case GALVANO1_ANGLE_INTVL_1:
        case GALVANO1_ANGLE_INTVL_2:
        case GALVANO1_ANGLE_INTVL_3:
        case GALVANO1_ANGLE_INTVL_4:
        case GALVANO_ANGLE_SELECT:
        case REG_RW_24_090:
        case REG_RW_25_094:
        case REG_RW_26_098:
        case REG_RW_27_09C:
        case REG_RW_28_0A0:
        case REG_RW_29_0A4:
        case REG_RW_2A_0A8:
        case REG_RW_2B_0AC:
        case REG_RW_2C_0B0:
            return p[0];
        // P0 is OR-ed in whole: its upper half mixes with P1.
        case TDC_GPX_REG0:
        case TDC_GPX_REG4:
            return p[0] | ((p[1] & 0xFFFF) << 16);
        case TDC_GPX_REG1:
            return (p[0] & 0xFF) | ((p[1] & 0xFF) << 8) | ((p[2] & 0xFFFF) << 16);
        case TDC_GPX_REG2:
            return p[0] & 0xFF;
        case TDC_GPX_REG5:
            // P0 goes in unmasked, so P1 arrives intact only while P0 lies within 0 to 255.
            return p[0] | ((p[1] & 0xFFFFFF) << 8);
        case TDC_GPX_REG6:
            return (p[0] & 0xFFFFFF) | ((p[1] & 0xFF) << 24);
        case TDC_GPX_REG11:
        case ROTARY_MOTOR_CTL:
        case STATUS_REG:
            return (p[0] & 0xFFFF) | ((p[1] & 1) << 16);
        case LASER_CTL:
            // Bits 2 to 7 stay 0. For example, P0 to P4 of 1, 0, 3, 16, 5 give 0x05100301.
            return (p[0] & 1) | ((p[1] & 1) << 1) | ((p[2] & 0xFF) << 8) | ((p[3] & 0xFF) << 16) |
                   ((p[4] & 0xFF) << 24);
        case GALVANO1_CTL:
            return (p[0] & 0xFFFF) | ((p[1] & 1) << 16) | ((p[2] & 1) << 17) | ((p[3] & 1) << 18) |
                   ((p[4] & 1) << 19);
        case GALVANO2_CTL:
        case GALVANO_DAC_CTL2:
        case TDC_GPX_TIME_RANGE:
            return (p[0] & 0xFFFF) | ((p[1] & 0xFFFF) << 16);
        // Bits 16-27 of P0 stay where they are.
        case GALVANO_DAC_CTL1:
            return (p[0] & 0x0FFF0000) | ((p[1] & 1) << 28);
        case GALVANO_DAC_CTL3:
            return (p[0] & 1) | ((p[1] & 0xFF) << 8) | ((p[2] & 0xFFFF) << 16);
        case GALVANO_DAC_SET1:
        case REG_RW_2E_0B8:
            return (p[0] & 0xFFF) | ((p[1] & 1) << 16);
        case ETHERNET_CONFIG_REG_0:
            return p[0] & 0xF;
        case GALVANO2_DAC_INTVL:
        case TDC_TIME_RANGE:
            return p[0] & 0xFFFF;
        // Only the enable bit of P1; P0 has no field here.
        case GALVANO3_CTL:
            return (p[1] & 1) << 17;
        case GALVANO2_ANGLE_INTVL_1:
            return (p[0] & 0xFF) | ((p[1] & 0xFF) << 8) | ((p[2] & 0xFF) << 16) | ((p[3] & 0xFF) << 24);
        case GALVANO2_ANGLE_INTVL_2:
        case GALVANO2_ANGLE_INTVL_3:
            // Masking keeps the sign bits of a negative field out of its neighbour: -2 becomes
            // 0xFFE.
            return (p[0] & 0xFFF) | ((p[1] & 0xFFF) << 16);
        // The fourth interval's second field is only 8 bits wide.
        case GALVANO2_ANGLE_INTVL_4:
            return (p[0] & 0xFFF) | ((p[1] & 0xFF) << 16);
        case REG_RW_2D_0B4:
            return (p[0] & 0xFF) | ((p[1] & 0xFFFFFF) << 8);
        case REG_RW_2F_0BC:
            // The low byte stays 0: P0 = 0x12 and P1 = 0x3FF give 0x03FF1200.
            return ((p[0] & 0xFF) << 8) | ((p[1] & 0x3FF) << 16);
    }
    // Addresses outside the map write 0.
    return 0;
}

// Assembling single bytes works on any host byte order and at unaligned addresses. Each byte is
// widened first, because a uint8_t would promote to signed int before the shift by 24. Bytes 11 22
// 33 44 (hex) give 0x44332211.
uint32_t ReadLittleEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
           (uint32_t{bytes[3]} << 24);
}

constexpr std::size_t kReplyValueOffset = 6;
// With a 14-byte reply this is 10, so the value occupies bytes 6 to 9, directly before the end
// flag.
constexpr std::size_t kReplyEndOffset = VELKA_READ_REPLY_SIZE - 4;

}  // namespace

VelkaRegisterCommand GenerateRegisterCommand(VelkaRegisterAddress reg, const RegisterData& data) {
    return VelkaRegisterCommand(reg, PackRegister(reg, Fields(data)));
}

DataPackets GetRegisterPackets(VelkaRegisterAddress addr, const RegisterData& data) {
    return {GenerateVEROPacket({GenerateRegisterCommand(addr, data)})};
}

DataPackets GetReadRegisterPackets(VelkaRegisterAddress addr) {
    return {GenerateReadVEROPacket(VelkaRegisterReadCommand(addr))};
}

bool ParseReadRegisterReply(const uint8_t* reply, std::size_t size, uint32_t& value) {
    // The size test must come before the reads below, which touch bytes up to offset 13.
    if (reply == nullptr || size != VELKA_READ_REPLY_SIZE) return false;
    if (ReadLittleEndian32(reply) != VELKA_RECV_READ_REG_FLAG) return false;
    if (ReadLittleEndian32(reply + kReplyEndOffset) != VELKA_RECV_READ_REG_END_FLAG) return false;
    // Assigned only once both flags match, so a rejected reply leaves the caller's value alone.
    value = ReadLittleEndian32(reply + kReplyValueOffset);
    return true;
}

}  // namespace tovan::lidar
