#pragma once

#include <cstdint>

#include <Eigen/Core>

#include "Export.h"
#include "Types.h"

namespace tovan::lidar {

// ---------------------------------------------------------------------------------------------------------
// Raw measurement packets. A packet is byte for byte the scanner's datagram and the record of a source
// file; every multi-byte field is little-endian.

constexpr uint32_t VELKA_FPGA_RAW_DATA_HEADER = 0xE7E7E7E7;  ///< start marker of a measurement packet
constexpr uint32_t VELKA_FPGA_RAW_DATA_TAIL = 0x55555555;    ///< uint32 at byte offset 1462
constexpr uint32_t VELKA_FPGA_RAW_DATA_SIZE = 1468;          ///< bytes of a packet and of its datagram
constexpr uint32_t POINTS_NUMBER_PER_PFGA_PACKET = 143;      ///< measurement groups per packet
constexpr uint32_t VELKA_DSP_RAW_DATA_HEADER = 0xBEBEBEBE;   ///< start marker of a DSP-mode packet
constexpr uint32_t VELKA_DSP_RAW_DATA_TAIL = 0xEDEDEDED;     ///< end marker of a DSP-mode packet
constexpr uint32_t VELKA_DSP_RAW_DATA_SIZE = 1038;           ///< bytes of a DSP-mode packet
constexpr uint32_t POINTS_NUMBER_PER_DSP_PACKET = 125;       ///< measurement groups per DSP-mode packet

/// Common head of every raw packet kind; 32 bytes.
struct RawDataBase {
    uint32_t packet_header = 0;                       ///< start marker, VELKA_FPGA_RAW_DATA_HEADER
    uint16_t packet_info[6] = {0, 0, 0, 0, 0, 0};     ///< [0]: laser channel, 0 left, otherwise right
    int16_t packet_info_ext[6] = {0, 0, 0, 0, 0, 0};  ///< further packet information, not interpreted
    uint32_t reserved = 0;                            ///< not interpreted
};

/// Measurement packet of the FPGA raw-data mode; 1468 bytes. Group g occupies angle_data[5g] to [5g+4]:
/// azimuth code, scan-direction flag and raw elevation, distance bits 0-15, echo number / distance bits
/// 16-19 / reflectivity, pulse width.
struct VelkaFPGAData : RawDataBase {
    uint16_t angle_data[715] = {};       ///< 143 measurement groups of five words each
    uint16_t packet_end[3] = {0, 0, 0};  ///< [0] and [1] form the end marker 0x55555555
};

/// Capture header before each packet of a source file; 16 bytes.
struct VelkaPacketHeader {
    uint32_t sec = 0;          ///< capture time, seconds since the Unix epoch
    uint32_t msec = 0;         ///< milliseconds within that second
    uint32_t capture_len = 0;  ///< packet bytes that follow
    uint32_t len = 0;          ///< packet length, equal to capture_len
};

/// Header of a source file (.vk); 60 bytes, a copy of the operating settings when the file was opened.
struct VelkaFileHeader {
    uint32_t file_type = 0;      ///< 0 FPGA, 1 DSP
    uint32_t frame_number = 0;   ///< frames per second
    uint32_t echo_number = 0;    ///< echoes per measurement
    uint32_t lazer_type = 0;     ///< laser level
    uint32_t factor_number = 0;  ///< laser factor
    uint32_t pulse_width = 0;    ///< laser pulse-width setting
    uint32_t step1 = 0;          ///< scan lines of the first interval
    uint32_t step2 = 0;          ///< scan lines of the second interval
    uint32_t step3 = 0;          ///< scan lines of the third interval
    uint32_t step4 = 0;          ///< scan lines of the fourth interval
    float angle1 = 0.0f;         ///< first boundary angle of the scan field, degrees
    float angle2 = 0.0f;         ///< second boundary angle, degrees
    float angle3 = 0.0f;         ///< third boundary angle, degrees
    float angle4 = 0.0f;         ///< fourth boundary angle, degrees
    float angle5 = 0.0f;         ///< fifth boundary angle, degrees
};

/// True when `size` bytes at `data` are a measurement packet: the right length and both markers.
RANGIX_API bool IsVelkaFPGAPacket(const void* data, std::size_t size) noexcept;

// ---------------------------------------------------------------------------------------------------------
// Scanner parameter records.

constexpr uint32_t LASER_POWER_MIN = 0;         ///< lowest laser level a live scanner accepts
constexpr uint32_t LASER_POWER_MAX = 19;        ///< highest laser level a live scanner accepts
constexpr uint32_t LASER_FACTOR_MIN = 1;        ///< lowest laser factor a live scanner accepts
constexpr uint32_t LASER_FACTOR_MAX = 10;       ///< highest laser factor a live scanner accepts
constexpr uint32_t LASER_PULSE_WIDTH_MIN = 0;   ///< lowest pulse-width setting a live scanner accepts
constexpr uint32_t LASER_PULSE_WIDTH_MAX = 15;  ///< highest pulse-width setting a live scanner accepts

/// A closed interval.
struct ZeroRangeParameter {
    float min = 0.0f;  ///< lower bound
    float max = 0.0f;  ///< upper bound
};

/// The calibration of one scanner; angles in degrees.
struct VelkaCheckParameter {
    float k = 0.0f;                     ///< degrees of galvanometer angle per 100 elevation-index steps
    float zero_range_left_min = 0.0f;   ///< start of the facet-relative azimuth window of the left channel
    float zero_range_left_max = 0.0f;   ///< end of that window
    float zero_range_right_min = 0.0f;  ///< start of the azimuth window of the right channel
    float zero_range_right_max = 0.0f;  ///< end of that window
    float alpha_right = 0.0f;           ///< elevation of the right beam arriving at its galvanometer mirror
    float theta_right = 0.0f;           ///< azimuth of the right beam arriving at its galvanometer mirror
    float roll_right = 0.0f;            ///< mounting roll of the right galvanometer mirror
    float pitch_right = 0.0f;           ///< mounting pitch of the right galvanometer mirror
    float yaw_right = 0.0f;             ///< mounting yaw of the right galvanometer mirror
    float alpha_left = 0.0f;            ///< elevation of the left beam arriving at its galvanometer mirror
    float theta_left = 0.0f;            ///< azimuth of the left beam arriving at its galvanometer mirror
    float roll_left = 0.0f;             ///< mounting roll of the left galvanometer mirror
    float pitch_left = 0.0f;            ///< mounting pitch of the left galvanometer mirror
    float yaw_left = 0.0f;              ///< mounting yaw of the left galvanometer mirror
    float rotator_roll = 0.0f;          ///< mounting roll of the rotating mirror
    float rotator_pitch = 0.0f;         ///< mounting pitch of the rotating mirror
    float rotator_yaw = 0.0f;           ///< mounting yaw of the rotating mirror
    float rotator_mirror_alpha[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};  ///< azimuth offset of each facet
    float rotator_mirror_theta[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};  ///< tilt of each facet
    float galvano_mirror_right_theta = 0.0f;                         ///< used as (value - 135)
    float galvano_mirror_left_theta = 0.0f;                          ///< the same for the left mirror
    float a_left = 0.0f;           ///< elevation index = b + a x drive value (only the left pair is used)
    float a_right = 0.0f;          ///< the slope for the right channel
    float b_left = 0.0f;           ///< intercept of the left map
    float b_right = 0.0f;          ///< intercept of the right map
    float azimuth = 0.0f;          ///< added to every azimuth code x 0.025
    float right_elevation = 0.0f;  ///< elevation offset of the right channel
    float left_elevation = 0.0f;   ///< elevation offset of the left channel
    float coeff_left = 0.0f;       ///< distance model of the left channel: linear coefficient
    float coeff2_left = 0.0f;      ///< quadratic coefficient
    float distance_left = 0.0f;    ///< constant term
    float coeff_right = 0.0f;      ///< distance model of the right channel: linear coefficient
    float coeff2_right = 0.0f;     ///< quadratic coefficient
    float distance_right = 0.0f;   ///< constant term
};

/// Limits of the settings.
struct VelkaLimitParameter {
    ZeroRangeParameter echo_range;    ///< permitted echo numbers, inclusive
    ZeroRangeParameter factor_range;  ///< kept as read; not interpreted
    ZeroRangeParameter time_range;    ///< kept as read; not interpreted
    int32_t max_step = 0;             ///< most scan lines a view field may have
    int32_t max_speed = 0;            ///< largest galvanometer rate
    int32_t single_step_angle = 0;    ///< angle of one scan step
    int32_t distance = 0;             ///< distance setting sent with the echo-number command
    int32_t permission = 0;           ///< kept as read; not interpreted
};

/// Periodic distance correction and pulse-width term of one laser channel.
struct VelkaDistanceParameter {
    float coeff = 0.0f;             ///< amplitude of the periodic correction, distance units
    float offset = 0.0f;            ///< phase of the periodic correction, rad
    float pulsewidth_coeff = 0.0f;  ///< distance added per unit of clamped pulse width
};

/// Lookup tables of one laser channel, filled by InitDeviceParams.
struct VelkaParameterTable {
    Eigen::Vector3f RrNr[14401];  ///< facet normal for every azimuth code
    Eigen::Vector3f Nb[4096];     ///< beam direction after the galvanometer for every elevation index

    /// Zero tables; InitDeviceParams fills them.
    VelkaParameterTable() {
        for (auto& v : RrNr) v.setZero();
        for (auto& v : Nb) v.setZero();
    }
};

/// One device's complete parameter set. Large (about 434 KiB): create it on the heap and share it.
struct VelkaDeviceParameter {
    uint32_t echo_number = 0;               ///< echoes in the data being decoded; informational
    LidarParameter lidar_param;             ///< operating settings
    VelkaCheckParameter check_param;        ///< calibration
    VelkaLimitParameter limit_param;        ///< limits of the settings
    VelkaParameterTable param_table_left;   ///< tables of the left channel
    VelkaParameterTable param_table_right;  ///< tables of the right channel
    ZeroRangeParameter zero_range_left;     ///< azimuth window of the left channel
    ZeroRangeParameter zero_range_right;    ///< azimuth window of the right channel
    ZeroRangeParameter zero_range_view;     ///< reachable vertical angles, degrees
    VelkaDistanceParameter distance_left;   ///< distance correction of the left channel
    VelkaDistanceParameter distance_right;  ///< distance correction of the right channel
};

}  // namespace tovan::lidar
