// The records inside a parameter set: operating settings, calibration, limits, distance corrections.
#include <rangix/DeviceParams.h>
#include <rangix/Types.h>

#include "Bindings.h"
#include "Records.h"

namespace rangix::python {
namespace {

using namespace pybind11::literals;
using tovan::lidar::VelkaCheckParameter;
using tovan::lidar::VelkaDistanceParameter;
using tovan::lidar::VelkaLimitParameter;
using tovan::lidar::ZeroRangeParameter;

// Neither enum exports its values, so Python reaches them through the class, as in
// RawDataType.FPGA, and never as bare module names.
void BindEnums(py::module_& m) {
    py::enum_<RawDataType>(m, "RawDataType", "Raw-data mode of a scanner.")
        .value("FPGA", FPGA, "measurement packets that the library decodes")
        .value("DSP", DSP, "a second mode of the scanner; not decoded");
    py::enum_<ScanMode>(m, "ScanMode", "Sweep of the galvanometer.")
        .value("TWO_WAY", TWO_WAY)
        .value("ONE_WAY", ONE_WAY);
}

void BindOperatingRecords(py::module_& m) {
    // The factor sets the horizontal spacing in proportion: factor 1 gives 0.025 x 1 x 120 / 72 =
    // about 0.042 degrees, factor 6 gives 0.25.
    py::class_<LaserParameter>(m, "LaserParameter", "Laser settings.")
        .def(py::init([](uint32_t level, uint32_t factor, uint32_t pulse_width) {
                 // Brace initialisation is positional, and with three uint32 values a changed
                 // member order would still compile and silently swap settings. Negative arguments
                 // are refused by pybind11 with TypeError; the ranges in the docstrings are not
                 // checked here.
                 return LaserParameter{level, factor, pulse_width};
             }),
             "level"_a = 0, "factor"_a = 0, "pulse_width"_a = 0)
        .def_readwrite("level", &LaserParameter::level, "laser power level; a live scanner accepts 0 to 19")
        .def_readwrite("factor", &LaserParameter::factor,
                       "laser factor, 1 to 10; points are 0.025 deg x factor x 120 / 72 apart horizontally")
        .def_readwrite("pulse_width", &LaserParameter::pulse_width, "pulse-width setting, 0 to 15")
        .def("__repr__", [](py::handle self) {
            // The names are plain strings that the compiler cannot check, so a renamed or added
            // attribute has to be changed here as well.
            return DescribeRecord(self, {"level", "factor", "pulse_width"});
        });

    // Held in a variable because RANGIX_ARRAY_PROPERTY expands to a separate call on the class
    // object. The two arrays need it: a C array cannot be assigned, which def_readwrite would
    // require.
    py::class_<ViewParameter> view(m, "ViewParameter",
                                   "Vertical scan field: four intervals between five angles.");
    // None leaves an array as the default-constructed record has it. Anything else must supply
    // exactly four steps or five perspectives, otherwise AssignArray throws and no object is
    // created.
    view.def(py::init([](uint32_t frame, const py::object& steps, const py::object& perspectives) {
                 ViewParameter v;
                 v.frame = frame;
                 // Steps are integers: 2.5 raises TypeError and -1 raises ValueError, rather than
                 // being truncated or wrapped. Perspectives accept any number and are narrowed to
                 // float32.
                 if (!steps.is_none()) AssignArray(v.steps, steps);
                 if (!perspectives.is_none()) AssignArray(v.perspectives, perspectives);
                 return v;
             }),
             "frame"_a = 0, "steps"_a = py::none(), "perspectives"_a = py::none())
        .def_readwrite("frame", &ViewParameter::frame, "frame frequency, frames per second")
        .def("__repr__", [](py::handle self) {
            return DescribeRecord(self, {"frame", "steps", "perspectives"});
        });
    // Reading gives a view onto the record's own memory, so view.steps[0] = 30 changes the record,
    // and the view keeps its owner alive. Assigning a whole sequence copies it, and every value is
    // converted before the first is stored, so a failed assignment leaves the old steps intact.
    RANGIX_ARRAY_PROPERTY(view, ViewParameter, steps,
                          "scan lines of each interval (uint32[4], a writable view)");
    RANGIX_ARRAY_PROPERTY(view, ViewParameter, perspectives,
                          "boundary angles of the intervals in degrees (float32[5], a writable view)");

    // Reading view or laser returns a reference into this record, so p.laser.level = 5 changes p
    // itself. Assigning p.laser = other copies the values, and later edits of other do not reach
    // p.
    py::class_<LidarParameter>(m, "LidarParameter", "Operating settings of a scanner (LidarParameter.xml).")
        .def(py::init<>())
        .def_readwrite("temprature", &LidarParameter::temprature, "temperature setting (the file's spelling)")
        .def_readwrite("seed_dac", &LidarParameter::seed_dac)
        .def_readwrite("dc_q", &LidarParameter::dc_q)
        .def_readwrite("dc_i", &LidarParameter::dc_i)
        .def_readwrite("threshold", &LidarParameter::threshold)
        .def_readwrite("min_time", &LidarParameter::min_time, "start of the time window")
        .def_readwrite("max_time", &LidarParameter::max_time, "end of the time window")
        .def_readwrite("echo_num", &LidarParameter::echo_num, "number of echoes")
        .def_readwrite("type", &LidarParameter::type, "raw-data mode")
        .def_readwrite("view", &LidarParameter::view, "vertical scan field")
        .def_readwrite("laser", &LidarParameter::laser, "laser settings")
        .def_readwrite("speed", &LidarParameter::speed, "motor-speed field of the stop command")
        .def_readwrite("point_size", &LidarParameter::point_size)
        .def("__repr__", [](py::handle self) {
            return DescribeRecord(
                self, {"temprature", "seed_dac", "dc_q", "dc_i", "threshold", "min_time", "max_time",
                       "echo_num", "type", "view", "laser", "speed", "point_size"});
        });
}

void BindCalibrationRecords(py::module_& m) {
    py::class_<ZeroRangeParameter>(m, "ZeroRange", "A closed interval.")
        .def(py::init([](float min, float max) {
                 // The bounds are stored as given, neither ordered nor compared. ZeroRange(2.0)
                 // therefore has min 2.0 and max 0.0, since max keeps its own default.
                 return ZeroRangeParameter{min, max};
             }),
             "min"_a = 0.0f, "max"_a = 0.0f)
        .def_readwrite("min", &ZeroRangeParameter::min)
        .def_readwrite("max", &ZeroRangeParameter::max)
        .def("__repr__", [](py::handle self) {
            return DescribeRecord(self, {"min", "max"});
        });

    py::class_<VelkaCheckParameter> check(
        m, "CheckParameter", "Calibration of a scanner (LidarCheckParameter.xml); angles in degrees.");
    check.def(py::init<>());
    // Every scalar of the calibration, in the record's order.
#define RANGIX_CHECK_FIELD(name) check.def_readwrite(#name, &VelkaCheckParameter::name)
    // The macro takes the Python name and the member pointer from one token, so the two cannot
    // drift apart. Setting a field only stores the number; the tables that depend on it are
    // derived by Parameters::DeriveCalibration, or in the copy leased for a decoding run.
    RANGIX_CHECK_FIELD(k);
    RANGIX_CHECK_FIELD(zero_range_left_min);
    RANGIX_CHECK_FIELD(zero_range_left_max);
    RANGIX_CHECK_FIELD(zero_range_right_min);
    RANGIX_CHECK_FIELD(zero_range_right_max);
    RANGIX_CHECK_FIELD(alpha_right);
    RANGIX_CHECK_FIELD(theta_right);
    RANGIX_CHECK_FIELD(roll_right);
    RANGIX_CHECK_FIELD(pitch_right);
    RANGIX_CHECK_FIELD(yaw_right);
    RANGIX_CHECK_FIELD(alpha_left);
    RANGIX_CHECK_FIELD(theta_left);
    RANGIX_CHECK_FIELD(roll_left);
    RANGIX_CHECK_FIELD(pitch_left);
    RANGIX_CHECK_FIELD(yaw_left);
    RANGIX_CHECK_FIELD(rotator_roll);
    RANGIX_CHECK_FIELD(rotator_pitch);
    RANGIX_CHECK_FIELD(rotator_yaw);
    RANGIX_CHECK_FIELD(galvano_mirror_right_theta);
    RANGIX_CHECK_FIELD(galvano_mirror_left_theta);
    RANGIX_CHECK_FIELD(a_left);
    RANGIX_CHECK_FIELD(a_right);
    RANGIX_CHECK_FIELD(b_left);
    RANGIX_CHECK_FIELD(b_right);
    RANGIX_CHECK_FIELD(azimuth);
    RANGIX_CHECK_FIELD(right_elevation);
    RANGIX_CHECK_FIELD(left_elevation);
    RANGIX_CHECK_FIELD(coeff_left);
    RANGIX_CHECK_FIELD(coeff2_left);
    RANGIX_CHECK_FIELD(distance_left);
    RANGIX_CHECK_FIELD(coeff_right);
    RANGIX_CHECK_FIELD(coeff2_right);
    RANGIX_CHECK_FIELD(distance_right);
#undef RANGIX_CHECK_FIELD
    // Writing one element through the view goes straight into the record, while assigning a list
    // goes through AssignArray: four values instead of five raise ValueError and change nothing.
    RANGIX_ARRAY_PROPERTY(
        check, VelkaCheckParameter, rotator_mirror_alpha,
        "azimuth offset of each facet of the rotating mirror (float32[5], a writable view)");
    RANGIX_ARRAY_PROPERTY(check, VelkaCheckParameter, rotator_mirror_theta,
                          "tilt of each facet of the rotating mirror (float32[5], a writable view)");
    check.def("__repr__", [](py::handle self) {
        // Just eight fields are shown, so two calibrations that differ only in, say, rotator_roll
        // print alike; compare the attributes, not the text.
        return DescribeRecord(self, {"k", "azimuth", "left_elevation", "right_elevation", "coeff_left",
                                     "coeff_right", "zero_range_left_min", "zero_range_left_max"});
    });

    // These limits are plain data to the bindings: no setter in these records consults them, so a
    // laser factor outside factor_range is still stored.
    py::class_<VelkaLimitParameter>(m, "LimitParameter", "Limits of the settings (LimitParameter.xml).")
        .def(py::init<>())
        .def_readwrite("echo_range", &VelkaLimitParameter::echo_range, "permitted echo numbers")
        .def_readwrite("factor_range", &VelkaLimitParameter::factor_range)
        .def_readwrite("time_range", &VelkaLimitParameter::time_range)
        .def_readwrite("max_step", &VelkaLimitParameter::max_step, "largest number of scan lines")
        .def_readwrite("max_speed", &VelkaLimitParameter::max_speed, "largest galvanometer rate")
        .def_readwrite("single_step_angle", &VelkaLimitParameter::single_step_angle, "angle of one scan step")
        .def_readwrite("distance", &VelkaLimitParameter::distance,
                       "distance sent with the echo-number command")
        .def_readwrite("permission", &VelkaLimitParameter::permission)
        .def("__repr__", [](py::handle self) {
            return DescribeRecord(self, {"echo_range", "factor_range", "time_range", "max_step", "max_speed",
                                         "single_step_angle", "distance", "permission"});
        });

    // The phase is in radians, unlike the calibration angles, which are in degrees: a quarter
    // period is 1.5708, not 90. The pulse-width term is linear, so a coefficient of 0.002 at a
    // clamped width of 50 adds 0.1.
    py::class_<VelkaDistanceParameter>(m, "DistanceParameter",
                                       "Periodic distance correction and pulse-width term of one channel.")
        .def(py::init<>())
        .def_readwrite("coeff", &VelkaDistanceParameter::coeff, "amplitude of the periodic correction")
        .def_readwrite("offset", &VelkaDistanceParameter::offset, "phase of the periodic correction, radians")
        .def_readwrite("pulsewidth_coeff", &VelkaDistanceParameter::pulsewidth_coeff,
                       "distance added per unit of clamped pulse width")
        .def("__repr__", [](py::handle self) {
            return DescribeRecord(self, {"coeff", "offset", "pulsewidth_coeff"});
        });
}

}  // namespace

void BindParameterRecords(py::module_& m) {
    // Enums come first because pybind11 writes signatures while binding: a type registered later
    // would appear in the docstrings under its C++ name. For the same reason the laser and view
    // records precede LidarParameter.
    BindEnums(m);
    BindOperatingRecords(m);
    BindCalibrationRecords(m);
}

}  // namespace rangix::python
