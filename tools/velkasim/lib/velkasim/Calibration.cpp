/*
 * Builds one fixed parameter block in memory: each helper fills its own section of a freshly
 * allocated structure, and BuiltInDeviceParameter returns the result through a shared pointer.
 * Each call allocates a new block, so two callers never share one. No helper reads what another
 * wrote, so the order of the three calls does not matter.
 */
#include "velkasim/Calibration.h"

namespace velkasim {

using tovan::lidar::VelkaDeviceParameter;

namespace {

void SetCalibration(VelkaDeviceParameter& p) {
    auto& c = p.check_param;
    c.k = 0.98f;
    c.zero_range_left_min = -30.5f;
    c.zero_range_left_max = 31.0f;
    c.zero_range_right_min = -29.0f;
    c.zero_range_right_max = 30.0f;
    c.alpha_right = 0.4f;
    c.theta_right = -0.3f;
    c.roll_right = 0.05f;
    c.pitch_right = -0.08f;
    c.yaw_right = 0.12f;
    c.alpha_left = -0.35f;
    c.theta_left = 0.25f;
    c.roll_left = -0.07f;
    c.pitch_left = 0.06f;
    c.yaw_left = -0.1f;
    c.rotator_roll = 0.02f;
    c.rotator_pitch = -0.03f;
    c.rotator_yaw = 0.04f;
    // Built-in arrays cannot be assigned as a whole, so the values pass through local tables and
    // are copied by index.
    const float alpha[5] = {0.01f, -0.02f, 0.015f, 0.0f, -0.01f};
    const float theta[5] = {0.05f, -0.04f, 0.03f, -0.02f, 0.01f};
    for (int i = 0; i < 5; ++i) {
        c.rotator_mirror_alpha[i] = alpha[i];
        c.rotator_mirror_theta[i] = theta[i];
    }
    c.galvano_mirror_right_theta = 0.2f;
    c.galvano_mirror_left_theta = -0.15f;
    c.a_left = 1.02f;
    c.a_right = 0.99f;
    c.b_left = 2480.0f;
    c.b_right = 2510.0f;
    c.azimuth = 1.5f;
    c.right_elevation = 0.3f;
    c.left_elevation = -0.2f;
    c.coeff_left = 0.001f;
    c.coeff2_left = 1.0e-12f;
    c.distance_left = 0.05f;
    c.coeff_right = 0.00101f;
    c.coeff2_right = -2.0e-12f;
    c.distance_right = 0.04f;
    // These triples belong to the parameter block itself and are separate from the single floats
    // of the same names in check_param, set just above.
    p.distance_left = {0.002f, 0.3f, 1.0e-5f};
    p.distance_right = {0.0015f, -0.7f, 2.0e-5f};
}

void SetLimits(VelkaDeviceParameter& p) {
    auto& l = p.limit_param;
    l.echo_range = {1.0f, 1.0f};
    l.factor_range = {1.0f, 10.0f};
    l.time_range = {100.0f, 2000.0f};
    l.max_step = 1000;
    l.max_speed = 100000;
    l.single_step_angle = 5;
    l.distance = 3000;
    l.permission = 0;
}

void SetOperatingParameters(VelkaDeviceParameter& p) {
    auto& o = p.lidar_param;
    o.temprature = 25;
    o.seed_dac = 200;
    o.dc_q = 18;
    o.dc_i = 52;
    o.threshold = 86;
    // The two times repeat the bounds of limit_param.time_range, 100 and 2000; change both places
    // together.
    o.min_time = 100;
    o.max_time = 2000;
    o.echo_num = 1;
    o.type = FPGA;
    o.view.frame = 10;
    for (auto& s : o.view.steps) s = 20;
    const float angles[5] = {-20.0f, -10.0f, 0.0f, 10.0f, 20.0f};
    for (int i = 0; i < 5; ++i) o.view.perspectives[i] = angles[i];
    o.laser = {10, 5, 8};
    // Copies the count set above, here 1, so the two fields agree; it must follow the assignment
    // to echo_num.
    p.echo_number = o.echo_num;
}

}  // namespace

std::shared_ptr<VelkaDeviceParameter> BuiltInDeviceParameter() {
    auto p = std::make_shared<VelkaDeviceParameter>();
    SetCalibration(*p);
    SetLimits(*p);
    SetOperatingParameters(*p);
    return p;
}

}  // namespace velkasim
