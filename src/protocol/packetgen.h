#pragma once

// The scanner's control protocol: register writes packed into VERO write packets, register read
// requests and their replies, and the command sets that make up every setting. These functions only
// compute bytes; sending them and awaiting the scanner's answer is the live device's job.
//
// Every multi-byte field on the wire is little-endian; the 32-bit values inside a write packet are not
// aligned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../Export.h"
#include "../Types.h"

namespace tovan::lidar {

// ---------------------------------------------------------------------------------------------------------
// Protocol constants.

constexpr uint32_t VELKA_CMD_HEADER_1 = 0xA5A50011;            ///< first word of a write packet
constexpr uint32_t VELKA_CMD_HEADER_2 = 0xAABBCCDD;            ///< second word of a write packet
constexpr uint32_t VELKA_REG_WRITE_FLAG = 0xB2B2A3A3;          ///< opens every register write
constexpr uint32_t VELKA_CMD_END = 0xA5A6A7A8;                 ///< last word of a write packet
constexpr uint32_t VELKA_PKG_SIZE = 1472;                      ///< largest write packet, bytes
constexpr uint32_t VELKA_SEND_READ_REG_FLAG = 0xE2E2E2E2;      ///< first word of a read request
constexpr uint32_t VELKA_SEND_READ_REG_END_FLAG = 0xA2A3A8A9;  ///< last word of a read request
constexpr uint32_t VELKA_RECV_READ_REG_FLAG = 0xE3E3E3E3;      ///< first word of a read reply
constexpr uint32_t VELKA_RECV_READ_REG_END_FLAG = 0xA2A3A8A9;  ///< last word of a read reply

constexpr uint32_t VELKA_GALVANO_CMD_HEADER_REQ = 0xE5E5E5E5;  ///< first word of a galvanometer table packet
constexpr uint32_t VELKA_GALVANO_CMD_END_REQ = 0xA7A7A7A7;     ///< last word of a galvanometer table packet
constexpr uint32_t VELKA_GALVANO_PKG_SIZE = 1028;              ///< largest galvanometer table packet, bytes

constexpr uint32_t VELKA_READ_REQUEST_SIZE = 10;  ///< bytes of a register read request
constexpr uint32_t VELKA_READ_REPLY_SIZE = 14;    ///< bytes of the scanner's read reply

// ---------------------------------------------------------------------------------------------------------
// Registers.

/// A register of the scanner's measurement logic; the value is its byte offset in the register file.
enum VelkaRegisterAddress : uint16_t {
    LOGIC_VERSION_NUM = 0x00,
    TDC_GPX_REG0 = 0x04,
    TDC_GPX_REG1 = 0x08,
    TDC_GPX_REG2 = 0x0C,
    TDC_GPX_REG3 = 0x10,
    TDC_GPX_REG4 = 0x14,
    TDC_GPX_REG5 = 0x18,
    TDC_GPX_REG6 = 0x1C,
    TDC_GPX_REG7 = 0x20,
    TDC_GPX_REG11 = 0x24,
    TDC_GPX_REG12 = 0x28,
    ROTARY_MOTOR_CTL = 0x2C,
    LASER_TRIGGER_FREQ = 0x30,
    LASER_CTL = 0x34,
    GALVANO1_CTL = 0x38,
    GALVANO2_CTL = 0x3C,
    GALVANO_DAC_CTL1 = 0x40,
    GALVANO_DAC_CTL2 = 0x44,
    GALVANO_DAC_CTL3 = 0x48,
    GALVANO_DAC_SET0 = 0x4C,
    GALVANO_DAC_SET1 = 0x50,
    ETHERNET_CONFIG_REG_0 = 0x54,
    GALVANO2_DAC_INTVL = 0x58,
    GALVANO3_CTL = 0x5C,
    TDC_TIME_RANGE = 0x60,
    STATUS_REG = 0x64,
    TDC_GPX_TIME_RANGE = 0x68,
    GALVANO1_ANGLE_INTVL_1 = 0x6C,
    GALVANO1_ANGLE_INTVL_2 = 0x70,
    GALVANO1_ANGLE_INTVL_3 = 0x74,
    GALVANO1_ANGLE_INTVL_4 = 0x78,
    GALVANO2_ANGLE_INTVL_1 = 0x7C,
    GALVANO2_ANGLE_INTVL_2 = 0x80,
    GALVANO2_ANGLE_INTVL_3 = 0x84,
    GALVANO2_ANGLE_INTVL_4 = 0x88,
    GALVANO_ANGLE_SELECT = 0x8C,
    REG_RW_24_090 = 0x90,
    REG_RW_25_094 = 0x94,
    REG_RW_26_098 = 0x98,
    REG_RW_27_09C = 0x9C,
    REG_RW_28_0A0 = 0xA0,
    REG_RW_29_0A4 = 0xA4,
    REG_RW_2A_0A8 = 0xA8,
    REG_RW_2B_0AC = 0xAC,
    REG_RW_2C_0B0 = 0xB0,
    REG_RW_2D_0B4 = 0xB4,
    REG_RW_2E_0B8 = 0xB8,
    REG_RW_2F_0BC = 0xBC,
};

/// The unpacked fields of one register, P0 to P4 in the order its packing takes them; fields a register
/// does not use are ignored.
struct RegisterData {
    std::array<int32_t, 5> parameters{};  ///< P0 to P4
};

/// One register write.
struct VelkaRegisterCommand {
    /// A write of the packed value `data` to `addr`.
    VelkaRegisterCommand(VelkaRegisterAddress addr, uint32_t data) : reg_addr(addr), reg_data(data) {}

    VelkaRegisterAddress reg_addr;  ///< the register written
    uint32_t reg_data;              ///< the packed 32-bit register value
};

/// One register read.
struct VelkaRegisterReadCommand {
    /// A read of `addr`.
    explicit VelkaRegisterReadCommand(VelkaRegisterAddress addr) : reg_addr(addr) {}

    VelkaRegisterAddress reg_addr;  ///< the register read
};

/// The writes of one write packet, in the order the scanner executes them.
using VelkaCommandPacket = std::vector<VelkaRegisterCommand>;

/// The datagrams of one setting, to be sent in this order, each acknowledged before the next.
using DataPackets = std::vector<std::vector<uint8_t>>;

/// The write of `reg` with `data` packed into the register's 32-bit value. An address outside the
/// register map yields a write of that address with the value 0.
RANGIX_API VelkaRegisterCommand GenerateRegisterCommand(VelkaRegisterAddress reg, const RegisterData& data);

/// One write packet holding the single write of `addr` with `data`.
RANGIX_API DataPackets GetRegisterPackets(VelkaRegisterAddress addr, const RegisterData& data);

/// One read request for `addr`.
RANGIX_API DataPackets GetReadRegisterPackets(VelkaRegisterAddress addr);

/// Checks a read reply and extracts the register value. Accepts exactly `VELKA_READ_REPLY_SIZE` bytes
/// opening with E3 E3 E3 E3 and closing with A9 A8 A3 A2; the value is the little-endian word at offset
/// 6. Bytes 4 and 5 are not compared with the requested address. Returns false, leaving `value`
/// unchanged, for anything else.
RANGIX_API bool ParseReadRegisterReply(const uint8_t* reply, std::size_t size, uint32_t& value);

// ---------------------------------------------------------------------------------------------------------
// Command sets.

/// The galvanometer schedule of one view setting, completed by `IsValid`.
struct IntervalSetParameter {
    int32_t speed = 0;                    ///< motor speed value: frame x total steps x 12
    std::array<int32_t, 4> steps{};       ///< scan steps of the four intervals
    std::array<int32_t, 5> parameters{};  ///< galvanometer codes of the five view angles
    int32_t zero_position = 0;            ///< amount subtracted from every code (not sent)

    /// Checks the set against the limits and completes `speed`, `parameters` and `zero_position`: the
    /// codes must lie within -2046 to 2046 and increase strictly, every interval needs at least one step
    /// and at least `min_single_angle` code units per step, the total of the steps must not exceed
    /// `max_step` and the resulting speed not `max_speed`. Codes that do not straddle zero are shifted
    /// around it. `speed` is stored before it is compared with `max_speed`.
    RANGIX_API bool IsValid(int32_t frame, int32_t max_step, int32_t max_speed, int32_t min_single_angle);
};

/// The view field: intervals, codes and motor start in the first packet, the commit of the fourth
/// interval in the second.
RANGIX_API DataPackets GetViewFieldPackets(const IntervalSetParameter& param);
/// Laser on with factor, level and pulse width.
RANGIX_API DataPackets GetLaserPackets(const LaserParameter& param);
/// One-way or two-way galvanometer sweep; any value other than ONE_WAY means two-way.
RANGIX_API DataPackets GetScanModePackets(ScanMode mode);
/// Raw-data mode (low four bits of `type`).
RANGIX_API DataPackets GetRawDataTypePackets(RawDataType type);
/// Distance threshold (in units of 25) followed by the echo-number register set and released.
RANGIX_API DataPackets GetEchoNumberPackets(int32_t distance, int32_t echo_number);
/// Writes the logic version register.
RANGIX_API DataPackets GetVersionPackets(uint32_t version);
/// DC values `dc_q` and `dc_i` and the detection threshold.
RANGIX_API DataPackets GetDcAndThresholdPackets(uint32_t dc_q, uint32_t dc_i, uint32_t threshold);
/// Time window from `min` to `max`.
RANGIX_API DataPackets GetTimeWinPackets(uint32_t min, uint32_t max);
/// Galvanometer temperature (x 100), latched by setting and clearing the enable bit.
RANGIX_API DataPackets GetTempraturePackets(uint32_t temprature);
/// DAC value, latched by setting and clearing the enable bit.
RANGIX_API DataPackets GetDACPackets(uint32_t dac);
/// Motor stopped and laser off, keeping the laser's factor, level and pulse width.
RANGIX_API DataPackets GetStopDevicePackets(const LidarParameter& param);
/// A galvanometer table packet of `in_data`, then the motor speed for that table. On a table that
/// cannot be framed the first element is empty; the list always holds two elements.
RANGIX_API DataPackets GetGalvanometerPackets(const std::vector<uint16_t>& in_data, const uint32_t& frame);

}  // namespace tovan::lidar
