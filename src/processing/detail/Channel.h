#pragma once

// What a packet's laser channel selects from a parameter set, and the fields of one measurement group:
// shared by the decoder and the auxiliary geometry so both read packets the same way.

#include <cstdint>

#include "../../DeviceParams.h"
#include "DerivedState.h"

namespace tovan::lidar::processing::detail {

constexpr uint32_t kMaxAzimuthCode = 14400;
constexpr int32_t kElevationBase = 5000;  // elevation index = 5000 - raw elevation
constexpr uint32_t kMaxElevationIndex = 4095;
constexpr int kWordsPerGroup = 5;

/// The inputs that one laser channel selects.
struct Channel {
    const VelkaParameterTable* table;
    ZeroRangeParameter window;
    float coeff2;
    float coeff;
    float coeff_distance;
    float pulsewidth_coeff;
    const float* correction;
    int section_num;
    uint8_t window_bit;  ///< the channel's window flag in DerivedState::azimuth_info
};

inline bool IsLeftChannel(const VelkaFPGAData& data) { return data.packet_info[0] == 0; }

inline Channel SelectChannel(const VelkaDeviceParameter& p, const DerivedState& s, bool left) {
    const auto& c = p.check_param;
    if (left) {
        return {&p.param_table_left,   p.zero_range_left,
                c.coeff2_left,         c.coeff_left,
                c.distance_left,       p.distance_left.pulsewidth_coeff,
                s.correct_left.data(), 0,
                kInLeftWindow};
    }
    return {&p.param_table_right,   p.zero_range_right,
            c.coeff2_right,         c.coeff_right,
            c.distance_right,       p.distance_right.pulsewidth_coeff,
            s.correct_right.data(), 1,
            kInRightWindow};
}

/// The fields of one measurement group, as plain integers.
struct Group {
    uint32_t azimuth;
    int32_t elevation;
    int32_t distance;  ///< 20-bit distance code
    int32_t echo_num;
    int32_t reflectivity;
    int32_t pulsewidth;

    /// Both codes inside the tables.
    bool Valid() const {
        return azimuth <= kMaxAzimuthCode && static_cast<uint32_t>(elevation) <= kMaxElevationIndex;
    }
};

inline Group ExtractGroup(const VelkaFPGAData& data, int g) {
    const uint16_t* w = &data.angle_data[kWordsPerGroup * g];
    Group group;
    group.azimuth = w[0];
    group.elevation = kElevationBase - static_cast<int32_t>(w[1] & 0x7FFF);
    group.distance = ((w[3] >> 4) & 0xF) * 65536 + w[2];
    group.echo_num = w[3] & 0xF;
    group.reflectivity = w[3] >> 8;
    group.pulsewidth = w[4];
    return group;
}

}  // namespace tovan::lidar::processing::detail
