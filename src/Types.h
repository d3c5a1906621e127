#pragma once

#include <cstdint>

// The operating records stand at global scope: they are what an application tells a scanner to do.

/// Raw-data mode of the scanner.
enum RawDataType : int32_t { FPGA = 0, DSP = 1 };

/// Argument of the scan-mode command.
enum ScanMode : int32_t { TWO_WAY = 0, ONE_WAY = 1 };

/// Scan field of the galvanometer (vertical) axis.
struct ViewParameter {
    uint32_t frame = 0;                ///< frames per second
    uint32_t steps[4] = {0, 0, 0, 0};  ///< scan lines in each of the four intervals
    /// boundary angles of the four intervals, degrees (vertical angle of the outgoing beam)
    float perspectives[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
};

/// Laser settings of a scanner.
struct LaserParameter {
    uint32_t level = 0;        ///< laser power level; a live scanner accepts 0 to 19
    uint32_t factor = 0;       ///< laser factor: horizontal point spacing is 0.025 deg x factor x 120 / 72
    uint32_t pulse_width = 0;  ///< laser pulse-width setting; a live scanner accepts 0 to 15
};

/// The operating settings of a scanner.
struct LidarParameter {
    uint32_t temprature = 0;  ///< temperature setting of the temperature command
    uint32_t seed_dac = 0;    ///< seed DAC setting
    uint32_t dc_q = 0;        ///< first value of the DC-and-threshold command
    uint32_t dc_i = 0;        ///< second value of the DC-and-threshold command
    uint32_t threshold = 0;   ///< threshold value of the DC-and-threshold command
    uint32_t min_time = 0;    ///< start of the time window
    uint32_t max_time = 0;    ///< end of the time window
    uint32_t echo_num = 0;    ///< echo-number setting, within the limit file's echo range
    RawDataType type = FPGA;  ///< raw-data mode
    ViewParameter view;       ///< vertical scan field
    LaserParameter laser;     ///< laser settings
    uint32_t speed = 0;       ///< motor-speed field of the stop command; nothing sets it
    uint32_t point_size = 0;  ///< kept as read from the parameter file; not interpreted
};
