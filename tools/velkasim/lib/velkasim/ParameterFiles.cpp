/*
 * Turns a device parameter set into three XML files and reads such files back through the library.
 * Three builders each map one part of the set to an ordered list of sections, which WriteDocument
 * renders under a common root element. The text is put together by hand here while reading goes
 * through the library's Deserialize, so section and element names are the contract between the two
 * directions. Failures in either direction surface as std::runtime_error naming the path.
 */
#include "velkasim/ParameterFiles.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <rangix/config/ParameterFiles.h>

namespace velkasim {

using tovan::lidar::VelkaDeviceParameter;

namespace {

using Value = std::pair<std::string, std::string>;  // child element name, text

// One second-level element of the document with its children. The vector keeps them in the order
// the builders list them.
struct Section {
    std::string name;
    std::vector<Value> values;
};

// The shortest text that reads back as the same float.
std::string Float(float v) { return fmt::format("{}", v); }
// Six decimals whatever the value, so 12.5 becomes 12.500000; used for the view angles alone.
std::string Fixed(float v) { return fmt::format("{:f}", v); }
std::string Unsigned(uint32_t v) { return fmt::format("{}", v); }

// Builds the whole text in memory before touching the file, then replaces whatever the file held.
void WriteDocument(const std::filesystem::path& file, const std::vector<Section>& sections) {
    std::string text = "<?xml version=\"1.0\" encodeing=\"utf-8\"?>\n<LidarParameterInfo>\n";
    for (const Section& s : sections) {
        text += fmt::format("\t<{}>\n", s.name);
        // Names and values go in without XML escaping, which works because the builders pass fixed
        // names and formatted numbers.
        for (const auto& [name, value] : s.values) text += fmt::format("\t\t<{0}>{1}</{0}>\n", name, value);
        text += fmt::format("\t</{}>\n", s.name);
    }
    text += "</LidarParameterInfo>\n";

    std::ofstream ofs(file, std::ios::binary | std::ios::trunc);
    ofs << text;
    // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the
    // stream state tested next. A failed open ends up there too, since the stream stays failed.
    ofs.close();
    if (!ofs) throw std::runtime_error("cannot write " + file.string());
}

// Draws on check_param except for the last section, which takes the distance coefficients held
// directly in the parameter set.
std::vector<Section> CalibrationSections(const VelkaDeviceParameter& p) {
    const auto& c = p.check_param;
    std::vector<Value> mirrors = {
        {"alpha_right", Float(c.alpha_right)},   {"theta_right", Float(c.theta_right)},
        {"roll_right", Float(c.roll_right)},     {"pitch_right", Float(c.pitch_right)},
        {"yaw_right", Float(c.yaw_right)},       {"alpha_left", Float(c.alpha_left)},
        {"theta_left", Float(c.theta_left)},     {"roll_left", Float(c.roll_left)},
        {"pitch_left", Float(c.pitch_left)},     {"yaw_left", Float(c.yaw_left)},
        {"rotator_roll", Float(c.rotator_roll)}, {"rotator_pitch", Float(c.rotator_pitch)},
        {"rotator_yaw", Float(c.rotator_yaw)},
    };
    // These elements are numbered from 0, giving rotator_mirror_alpha_0 to rotator_mirror_alpha_4,
    // with each theta following its alpha.
    for (int i = 0; i < 5; ++i) {
        mirrors.emplace_back(fmt::format("rotator_mirror_alpha_{}", i), Float(c.rotator_mirror_alpha[i]));
        mirrors.emplace_back(fmt::format("rotator_mirror_theta_{}", i), Float(c.rotator_mirror_theta[i]));
    }
    mirrors.emplace_back("galvano_mirror_right_theta", Float(c.galvano_mirror_right_theta));
    mirrors.emplace_back("galvano_mirror_left_theta", Float(c.galvano_mirror_left_theta));

    // coeff_left and coeff_right occur in two sections with different sources:
    // CheckAlgorithmParameter takes them from check_param, CheckDistanceParameter from
    // distance_left and distance_right. Only the section name tells them apart.
    return {
        {"CheckAlgorithmParameter",
         {{"coeff2_left", Float(c.coeff2_left)},
          {"coeff_left", Float(c.coeff_left)},
          {"distance_left", Float(c.distance_left)},
          {"coeff2_right", Float(c.coeff2_right)},
          {"coeff_right", Float(c.coeff_right)},
          {"distance_right", Float(c.distance_right)}}},
        {"CheckOffsetParameter",
         {{"azimuth", Float(c.azimuth)},
          {"right_elevation", Float(c.right_elevation)},
          {"left_elevation", Float(c.left_elevation)}}},
        {"CheckParameter", mirrors},
        {"KParameter", {{"k", Float(c.k)}}},
        {"CheckZeroRangeParameter",
         {{"zero_range_left_max", Float(c.zero_range_left_max)},
          {"zero_range_left_min", Float(c.zero_range_left_min)},
          {"zero_range_right_max", Float(c.zero_range_right_max)},
          {"zero_range_right_min", Float(c.zero_range_right_min)}}},
        {"RadianTransformParameter",
         {{"a_left", Float(c.a_left)},
          {"b_left", Float(c.b_left)},
          {"a_right", Float(c.a_right)},
          {"b_right", Float(c.b_right)}}},
        {"CheckDistanceParameter",
         {{"coeff_left", Float(p.distance_left.coeff)},
          {"offset_left", Float(p.distance_left.offset)},
          {"pulsewidth_coeff_left", Float(p.distance_left.pulsewidth_coeff)},
          {"coeff_right", Float(p.distance_right.coeff)},
          {"offset_right", Float(p.distance_right.offset)},
          {"pulsewidth_coeff_right", Float(p.distance_right.pulsewidth_coeff)}}},
    };
}

std::vector<Section> LimitSections(const VelkaDeviceParameter& p) {
    const auto& l = p.limit_param;
    return {
        {"EchoParameter", {{"min", Float(l.echo_range.min)}, {"max", Float(l.echo_range.max)}}},
        {"FactorParameter", {{"min", Float(l.factor_range.min)}, {"max", Float(l.factor_range.max)}}},
        {"LimitParameter",
         {{"max_step", std::to_string(l.max_step)},
          {"max_speed", std::to_string(l.max_speed)},
          {"single_step_angle", std::to_string(l.single_step_angle)}}},
        {"TimeControlParameter", {{"max", Float(l.time_range.max)}, {"min", Float(l.time_range.min)}}},
        {"DistanceParameter", {{"distance", std::to_string(l.distance)}}},
        {"PermissionsParameter", {{"permission", std::to_string(l.permission)}}},
    };
}

// The operating-parameter file exactly as the library's writer lays it out.
std::vector<Section> OperatingSections(const LidarParameter& o) {
    Section view{"ViewFieldParameter", {}};
    // Element numbers start at 1 while the arrays start at 0, so steps[0] becomes Interval_Step_1.
    // The four step counts belong to the intervals between the five angles.
    for (int i = 0; i < 4; ++i)
        view.values.emplace_back(fmt::format("Interval_Step_{}", i + 1), Unsigned(o.view.steps[i]));
    for (int i = 0; i < 5; ++i)
        view.values.emplace_back(fmt::format("Interval_Angle_{}", i + 1), Fixed(o.view.perspectives[i]));
    view.values.emplace_back("FrameFrequency", Unsigned(o.view.frame));
    return {
        view,
        {"LaserParameter",
         {{"Level", Unsigned(o.laser.level)},
          {"Factor", Unsigned(o.laser.factor)},
          {"PulseWidth", Unsigned(o.laser.pulse_width)}}},
        {"LaserEchoNumber", {{"EchoNumber", Unsigned(o.echo_num)}}},
        {"Temprature", {{"value", Unsigned(o.temprature)}}},
        {"SeedDac", {{"value", Unsigned(o.seed_dac)}}},
        {"DcThreshold",
         {{"dc_q", Unsigned(o.dc_q)}, {"dc_i", Unsigned(o.dc_i)}, {"threshold", Unsigned(o.threshold)}}},
        {"TimeWin", {{"min", Unsigned(o.min_time)}, {"max", Unsigned(o.max_time)}}},
        {"SourceDataType", {{"DataType", Unsigned(static_cast<uint32_t>(o.type))}}},
    };
}

}  // namespace

// The directory has to come first, since opening a file does not create missing parents. The files
// are written one after another, so a failure part way leaves the earlier ones in place.
void WriteParameterFiles(const std::filesystem::path& dir, const VelkaDeviceParameter& params) {
    std::error_code ec;
    // The error_code overload lets the message name the directory; one that already exists is no
    // error.
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
    WriteDocument(dir / "LidarCheckParameter.xml", CalibrationSections(params));
    WriteDocument(dir / "LimitParameter.xml", LimitSections(params));
    WriteDocument(dir / "LidarParameter.xml", OperatingSections(params.lidar_param));
}

std::shared_ptr<VelkaDeviceParameter> ReadParameterFiles(const std::filesystem::path& dir) {
    // Starts empty, and the same pointer goes into each Deserialize call so that the three files
    // end up in one parameter set.
    std::shared_ptr<VelkaDeviceParameter> params;
    for (const char* name : {tovan::lidar::LIDAR_CHECK_FILE, tovan::lidar::LIDAR_LIMIT_FILE,
                             tovan::lidar::LIDAR_PARAMETER_FILE}) {
        const std::string file = (dir / name).string();
        bool read = false;
        // The reader can fail by throwing or by returning false. Both become a runtime_error with
        // the file's path, the first also carrying the reader's reason.
        try {
            read = tovan::lidar::config::Deserialize(params, file);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot read " + file + ": " + e.what());
        }
        if (!read) throw std::runtime_error("cannot read " + file);
    }
    return params;
}

}  // namespace velkasim
