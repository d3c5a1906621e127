/*
 * Holds the tables that tie positions in the parameter files to fields of a parameter set. A row
 * stores an accessor rather than an address, so one table serves any VelkaDeviceParameter: the
 * caller passes the set and gets a pointer to the field inside it. The pointer's type then selects
 * the number conversion, which means that changing a member's type also changes how its text is
 * read or written. Row order within a section is part of the file format, and swapping two rows of
 * the same type still compiles but exchanges their values.
 */
#include "Sections.h"

// A table row: the written element name and the field, as a captureless lambda turned function pointer.
// clang-format off
#define RANGIX_FIELD(element, member) \
    Field{element, [](VelkaDeviceParameter& p) -> FieldPtr { return &p.member; }}
// clang-format on
// Rows of the files that are only read: their children are never written, so they have no fixed name.
#define RANGIX_VALUE(member) RANGIX_FIELD("value", member)

namespace tovan::lidar::config::detail {

// The order of sides differs between sections and has to stay that way: CheckAlgorithmParameter
// lists left before right, while CheckOffsetParameter and CheckParameter start with right. In
// CheckParameter the rotator mirrors follow 13 single values as alpha/theta pairs, so mirror i
// sits at positions 14 + 2i and 15 + 2i, counted from 1: mirror 0 at 14 and 15, mirror 4 at 22 and
// 23. The last section fills distance_left and distance_right, which lie outside check_param.
const std::vector<Section>& CheckFileSections() {
    // The zero-range pairs come maximum first and the quadratic coefficients before the linear ones: that
    // is the file format, not a slip.
    static const std::vector<Section> sections = {
        {"CheckAlgorithmParameter",
         {RANGIX_VALUE(check_param.coeff2_left), RANGIX_VALUE(check_param.coeff_left),
          RANGIX_VALUE(check_param.distance_left), RANGIX_VALUE(check_param.coeff2_right),
          RANGIX_VALUE(check_param.coeff_right), RANGIX_VALUE(check_param.distance_right)}},
        {"CheckOffsetParameter",
         {RANGIX_VALUE(check_param.azimuth), RANGIX_VALUE(check_param.right_elevation),
          RANGIX_VALUE(check_param.left_elevation)}},
        {"CheckParameter",
         {RANGIX_VALUE(check_param.alpha_right),
          RANGIX_VALUE(check_param.theta_right),
          RANGIX_VALUE(check_param.roll_right),
          RANGIX_VALUE(check_param.pitch_right),
          RANGIX_VALUE(check_param.yaw_right),
          RANGIX_VALUE(check_param.alpha_left),
          RANGIX_VALUE(check_param.theta_left),
          RANGIX_VALUE(check_param.roll_left),
          RANGIX_VALUE(check_param.pitch_left),
          RANGIX_VALUE(check_param.yaw_left),
          RANGIX_VALUE(check_param.rotator_roll),
          RANGIX_VALUE(check_param.rotator_pitch),
          RANGIX_VALUE(check_param.rotator_yaw),
          RANGIX_VALUE(check_param.rotator_mirror_alpha[0]),
          RANGIX_VALUE(check_param.rotator_mirror_theta[0]),
          RANGIX_VALUE(check_param.rotator_mirror_alpha[1]),
          RANGIX_VALUE(check_param.rotator_mirror_theta[1]),
          RANGIX_VALUE(check_param.rotator_mirror_alpha[2]),
          RANGIX_VALUE(check_param.rotator_mirror_theta[2]),
          RANGIX_VALUE(check_param.rotator_mirror_alpha[3]),
          RANGIX_VALUE(check_param.rotator_mirror_theta[3]),
          RANGIX_VALUE(check_param.rotator_mirror_alpha[4]),
          RANGIX_VALUE(check_param.rotator_mirror_theta[4]),
          RANGIX_VALUE(check_param.galvano_mirror_right_theta),
          RANGIX_VALUE(check_param.galvano_mirror_left_theta)}},
        {"KParameter", {RANGIX_VALUE(check_param.k)}},
        {"CheckZeroRangeParameter",
         {RANGIX_VALUE(check_param.zero_range_left_max), RANGIX_VALUE(check_param.zero_range_left_min),
          RANGIX_VALUE(check_param.zero_range_right_max), RANGIX_VALUE(check_param.zero_range_right_min)}},
        {"RadianTransformParameter",
         {RANGIX_VALUE(check_param.a_left), RANGIX_VALUE(check_param.b_left),
          RANGIX_VALUE(check_param.a_right), RANGIX_VALUE(check_param.b_right)}},
        {"CheckDistanceParameter",
         {RANGIX_VALUE(distance_left.coeff), RANGIX_VALUE(distance_left.offset),
          RANGIX_VALUE(distance_left.pulsewidth_coeff), RANGIX_VALUE(distance_right.coeff),
          RANGIX_VALUE(distance_right.offset), RANGIX_VALUE(distance_right.pulsewidth_coeff)}},
    };
    // The table is built once, on the first call, even if several threads arrive together, and
    // lives until the program ends, so callers may keep the reference and pointers to its rows.
    return sections;
}

// Minimum and maximum do not come in one order throughout: the echo and factor ranges start with
// the minimum, the time range with the maximum. A TimeControlParameter section holding 90 and then
// 10 therefore gives time_range.max 90 and time_range.min 10.
const std::vector<Section>& LimitFileSections() {
    static const std::vector<Section> sections = {
        {"EchoParameter",
         {RANGIX_VALUE(limit_param.echo_range.min), RANGIX_VALUE(limit_param.echo_range.max)}},
        {"FactorParameter",
         {RANGIX_VALUE(limit_param.factor_range.min), RANGIX_VALUE(limit_param.factor_range.max)}},
        {"LimitParameter",
         {RANGIX_VALUE(limit_param.max_step), RANGIX_VALUE(limit_param.max_speed),
          RANGIX_VALUE(limit_param.single_step_angle)}},
        // Maximum first, as in the calibration file.
        {"TimeControlParameter",
         {RANGIX_VALUE(limit_param.time_range.max), RANGIX_VALUE(limit_param.time_range.min)}},
        {"DistanceParameter", {RANGIX_VALUE(limit_param.distance)}},
        {"PermissionsParameter", {RANGIX_VALUE(limit_param.permission)}},
    };
    return sections;
}

// This table serves both directions, so its names matter more than in the other two. Section names
// are matched exactly when reading and written as they stand: respelling "Temprature" would make
// existing files fail as lacking that section. Element names only affect the output, since reading
// goes by position. In ViewFieldParameter the names count from 1 and the arrays from 0, with four
// steps before five angles: the fifth child, Interval_Angle_1, fills perspectives[0], and the
// tenth fills frame.
const std::vector<Section>& ParameterFileSections() {
    static const std::vector<Section> sections = {
        {"ViewFieldParameter",
         {RANGIX_FIELD("Interval_Step_1", lidar_param.view.steps[0]),
          RANGIX_FIELD("Interval_Step_2", lidar_param.view.steps[1]),
          RANGIX_FIELD("Interval_Step_3", lidar_param.view.steps[2]),
          RANGIX_FIELD("Interval_Step_4", lidar_param.view.steps[3]),
          RANGIX_FIELD("Interval_Angle_1", lidar_param.view.perspectives[0]),
          RANGIX_FIELD("Interval_Angle_2", lidar_param.view.perspectives[1]),
          RANGIX_FIELD("Interval_Angle_3", lidar_param.view.perspectives[2]),
          RANGIX_FIELD("Interval_Angle_4", lidar_param.view.perspectives[3]),
          RANGIX_FIELD("Interval_Angle_5", lidar_param.view.perspectives[4]),
          RANGIX_FIELD("FrameFrequency", lidar_param.view.frame)}},
        {"LaserParameter",
         {RANGIX_FIELD("Level", lidar_param.laser.level), RANGIX_FIELD("Factor", lidar_param.laser.factor),
          RANGIX_FIELD("PulseWidth", lidar_param.laser.pulse_width)}},
        {"LaserEchoNumber", {RANGIX_FIELD("EchoNumber", lidar_param.echo_num)}},
        {"Temprature", {RANGIX_FIELD("value", lidar_param.temprature)}},
        {"SeedDac", {RANGIX_FIELD("value", lidar_param.seed_dac)}},
        {"DcThreshold",
         {RANGIX_FIELD("dc_q", lidar_param.dc_q), RANGIX_FIELD("dc_i", lidar_param.dc_i),
          RANGIX_FIELD("threshold", lidar_param.threshold)}},
        {"TimeWin", {RANGIX_FIELD("min", lidar_param.min_time), RANGIX_FIELD("max", lidar_param.max_time)}},
        {"SourceDataType", {RANGIX_FIELD("DataType", lidar_param.type)}},
    };
    return sections;
}

#undef RANGIX_VALUE
#undef RANGIX_FIELD

}  // namespace tovan::lidar::config::detail
