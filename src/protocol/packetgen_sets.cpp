// The command sets: each setting as a fixed recipe of register writes in one or two packets. Two-packet
// recipes mostly write one register twice with a single flag bit changed, which the scanner takes as the
// moment to latch the value; their order is part of the protocol.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numeric>

#include "detail/Framing.h"
#include "packetgen.h"

namespace tovan::lidar {
namespace {

constexpr int32_t kMinGalvanoCode = -2046;
constexpr int32_t kMaxGalvanoCode = 2046;
constexpr int64_t kSpeedPerStep = 12;
constexpr int32_t kEchoDistanceUnit = 25;
constexpr uint32_t kTemperatureScale = 100;
constexpr int32_t kOneWaySweep = 4;
constexpr int32_t kTwoWaySweep = 0;
constexpr int32_t kSweepDacStep = 2000;

/// Register fields arrive as unsigned settings; the packing works on their bit patterns.
int32_t Field(uint32_t v) { return static_cast<int32_t>(v); }

VelkaRegisterCommand Write(VelkaRegisterAddress reg, std::initializer_list<int32_t> fields) {
    RegisterData data;
    std::size_t i = 0;
    for (const int32_t f : fields) data.parameters[i++] = f;
    return GenerateRegisterCommand(reg, data);
}

std::vector<uint8_t> Packet(std::initializer_list<VelkaRegisterCommand> writes) {
    return GenerateVEROPacket(VelkaCommandPacket(writes));
}

int32_t SaturateToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

bool IntervalSetParameter::IsValid(int32_t frame, int32_t max_step, int32_t max_speed,
                                   int32_t min_single_angle) {
    if (frame <= 0) return false;
    if (parameters[0] < kMinGalvanoCode || parameters[4] > kMaxGalvanoCode) return false;
    // Checked before the per-step gaps below, which divide by the step counts.
    for (const int32_t s : steps) {
        if (s < 1) return false;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const int64_t a = parameters[i];
        const int64_t b = parameters[i + 1];
        if (a >= b || (b - a) / steps[i] < min_single_angle) return false;
    }
    // Sums and products in 64 bits: a total or speed that overflows 32 bits is too large, never small.
    const int64_t total = std::accumulate(steps.begin(), steps.end(), int64_t{0});
    if (total > max_step) return false;
    const int64_t wanted_speed = int64_t{frame} * total * kSpeedPerStep;
    speed = SaturateToInt32(wanted_speed);
    if (wanted_speed > max_speed) return false;
    if (parameters[0] < 0 && parameters[4] > 0) return true;
    // A schedule entirely on one side of zero is moved so that it straddles zero.
    zero_position = (parameters[0] + parameters[4]) / 2;
    for (auto& code : parameters) code -= zero_position;
    return true;
}

DataPackets GetViewFieldPackets(const IntervalSetParameter& param) {
    const auto& s = param.steps;
    const auto& p = param.parameters;
    // The motor starts with the first packet; the second commits the fourth interval.
    return {Packet({Write(GALVANO2_ANGLE_INTVL_1, {s[0], s[1], s[2], s[3]}),
                    Write(GALVANO2_ANGLE_INTVL_2, {p[0], p[1]}), Write(GALVANO2_ANGLE_INTVL_3, {p[2], p[3]}),
                    Write(GALVANO2_ANGLE_INTVL_4, {p[4], 0}), Write(ROTARY_MOTOR_CTL, {param.speed, 1})}),
            Packet({Write(GALVANO2_ANGLE_INTVL_4, {p[4], 1})})};
}

DataPackets GetLaserPackets(const LaserParameter& param) {
    return {Packet(
        {Write(LASER_CTL, {1, 0, Field(param.factor), Field(param.level), Field(param.pulse_width)})})};
}

DataPackets GetScanModePackets(ScanMode mode) {
    const int32_t sweep = mode == ONE_WAY ? kOneWaySweep : kTwoWaySweep;
    return {Packet({Write(GALVANO_DAC_CTL3, {1, sweep, kSweepDacStep})})};
}

DataPackets GetRawDataTypePackets(RawDataType type) {
    return {Packet({Write(ETHERNET_CONFIG_REG_0, {static_cast<int32_t>(type)})})};
}

DataPackets GetEchoNumberPackets(int32_t distance, int32_t echo_number) {
    // The echo-number register takes only its flag field: echo_number rides along as P1 without reaching
    // the scanner.
    return {
        Packet({Write(TDC_GPX_REG7, {distance / kEchoDistanceUnit}), Write(TDC_GPX_REG12, {0, echo_number})}),
        Packet({Write(TDC_GPX_REG12, {1, echo_number})})};
}

DataPackets GetVersionPackets(uint32_t version) {
    return {Packet({Write(LOGIC_VERSION_NUM, {Field(version)})})};
}

DataPackets GetDcAndThresholdPackets(uint32_t dc_q, uint32_t dc_i, uint32_t threshold) {
    return {Packet({Write(TDC_GPX_REG1, {Field(dc_q), Field(dc_i), Field(threshold)})})};
}

DataPackets GetTimeWinPackets(uint32_t min, uint32_t max) {
    return {Packet({Write(TDC_GPX_TIME_RANGE, {Field(min), Field(max)})})};
}

DataPackets GetTempraturePackets(uint32_t temprature) {
    const int32_t value = Field(temprature * kTemperatureScale);
    return {Packet({Write(GALVANO1_CTL, {value, 1})}), Packet({Write(GALVANO1_CTL, {value, 0})})};
}

DataPackets GetDACPackets(uint32_t dac) {
    return {Packet({Write(TDC_GPX_REG11, {Field(dac), 1})}), Packet({Write(TDC_GPX_REG11, {Field(dac), 0})})};
}

DataPackets GetStopDevicePackets(const LidarParameter& param) {
    const auto& laser = param.laser;
    return {Packet(
        {Write(ROTARY_MOTOR_CTL, {0, Field(param.speed)}),
         Write(LASER_CTL, {0, 0, Field(laser.factor), Field(laser.level), Field(laser.pulse_width)})})};
}

DataPackets GetGalvanometerPackets(const std::vector<uint16_t>& in_data, const uint32_t& frame) {
    // The register keeps the low 16 bits of the speed; the product only has to be free of overflow.
    const uint64_t speed = uint64_t{frame} * in_data.size() * kSpeedPerStep;
    return {GenerateGalvanometerPacket(in_data),
            Packet({Write(ROTARY_MOTOR_CTL, {static_cast<int32_t>(static_cast<uint32_t>(speed)), 1})})};
}

}  // namespace tovan::lidar
