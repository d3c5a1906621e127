// Command packets: bytes in, bytes out. The builders compute bytes only; sending them is a device's job.
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/stl.h>
#include <rangix/protocol/packetgen.h>

#include "Bindings.h"
#include "Errors.h"
#include "LogCapture.h"
#include "Records.h"

namespace rangix::python {
namespace {

using namespace pybind11::literals;
namespace lidar = tovan::lidar;

// Converts without a check, so a number that matches no Register member still reaches the
// library's builders. The bindings take uint16_t for that reason: callers may pass a Register
// member or a plain integer, and pybind11 refuses what does not fit in 16 bits with a TypeError.
lidar::VelkaRegisterAddress ToAddress(uint16_t address) {
    return static_cast<lidar::VelkaRegisterAddress>(address);
}

/// The packets as bytes; a packet the builder could not frame raises ValueError with the builder's reason.
py::list ToBytes(const ErrorCapture& capture, const lidar::DataPackets& packets) {
    py::list out;
    for (const auto& packet : packets) {
        // One empty packet fails the whole set: if the second of three is empty, the list built so
        // far is dropped and the caller gets the exception, not a partial command sequence. The
        // capture supplies the text, so it must still be alive here.
        if (packet.empty()) throw py::value_error(capture.Message("the packet could not be built"));
        // py::bytes copies the data, so the result does not depend on `packets`, which goes away
        // when the caller returns. The length is passed explicitly because packets may contain
        // zero bytes.
        out.append(py::bytes(reinterpret_cast<const char*>(packet.data()), packet.size()));
    }
    return out;
}

/// Wraps a packet-set builder so that its failures, which it only logs, raise.
template <class Build>
py::list Built(Build build) {
    // Must exist before build() runs: the log sink keeps error lines only while a capture is
    // active on the logging thread. Building inside the argument of ToBytes keeps the builder and
    // the check for empty packets within the capture's lifetime.
    ErrorCapture capture;
    return ToBytes(capture, build());
}

uint32_t ParseReply(const py::buffer& reply) {
    const py::buffer_info info = reply.request();
    // The shape is checked before the content. Bytes, a bytearray or a one-dimensional uint8 array
    // pass; an array of seven 16-bit values is refused although it also spans 14 bytes.
    if (info.ndim != 1 || info.itemsize != 1)
        throw py::value_error("expected a bytes-like register-read reply");
    // The bytes in their logical order, whatever the buffer's strides (a slice with a step, reversed).
    const py::memoryview view(reply);
    // For memoryview(b"abcdef")[::2] this gives "ace", while reading three bytes straight from
    // info.ptr would give "abc". The cast from bytes to std::string copies them as they are, with
    // no text decoding, so values above 127 survive.
    const std::string bytes = view.attr("tobytes")().cast<std::string>();
    uint32_t value = 0;
    // The size goes along with the pointer so that the library can judge replies of the wrong
    // length. `value` leaves this function only after the parser has accepted the bytes.
    if (!lidar::ParseReadRegisterReply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), value)) {
        throw py::value_error("not a register-read reply: expected " +
                              std::to_string(lidar::VELKA_READ_REPLY_SIZE) +
                              " bytes opening with E3 E3 E3 E3 and closing with A9 A8 A3 A2");
    }
    return value;
}

void BindRegisters(py::module_& m) {
    py::enum_<lidar::VelkaRegisterAddress> reg(m, "Register", py::arithmetic(),
                                               "A register of the scanner; the value is its byte offset.");
// Stringising the name keeps the Python member and the C++ constant identical:
// RANGIX_REGISTER(STATUS_REG) becomes reg.value("STATUS_REG", lidar::STATUS_REG). A misspelt name
// therefore fails to compile instead of binding a wrong address.
#define RANGIX_REGISTER(name) reg.value(#name, lidar::name)
    RANGIX_REGISTER(LOGIC_VERSION_NUM);
    RANGIX_REGISTER(TDC_GPX_REG0);
    RANGIX_REGISTER(TDC_GPX_REG1);
    RANGIX_REGISTER(TDC_GPX_REG2);
    RANGIX_REGISTER(TDC_GPX_REG3);
    RANGIX_REGISTER(TDC_GPX_REG4);
    RANGIX_REGISTER(TDC_GPX_REG5);
    RANGIX_REGISTER(TDC_GPX_REG6);
    RANGIX_REGISTER(TDC_GPX_REG7);
    RANGIX_REGISTER(TDC_GPX_REG11);
    RANGIX_REGISTER(TDC_GPX_REG12);
    RANGIX_REGISTER(ROTARY_MOTOR_CTL);
    RANGIX_REGISTER(LASER_TRIGGER_FREQ);
    RANGIX_REGISTER(LASER_CTL);
    RANGIX_REGISTER(GALVANO1_CTL);
    RANGIX_REGISTER(GALVANO2_CTL);
    RANGIX_REGISTER(GALVANO_DAC_CTL1);
    RANGIX_REGISTER(GALVANO_DAC_CTL2);
    RANGIX_REGISTER(GALVANO_DAC_CTL3);
    RANGIX_REGISTER(GALVANO_DAC_SET0);
    RANGIX_REGISTER(GALVANO_DAC_SET1);
    RANGIX_REGISTER(ETHERNET_CONFIG_REG_0);
    RANGIX_REGISTER(GALVANO2_DAC_INTVL);
    RANGIX_REGISTER(GALVANO3_CTL);
    RANGIX_REGISTER(TDC_TIME_RANGE);
    RANGIX_REGISTER(STATUS_REG);
    RANGIX_REGISTER(TDC_GPX_TIME_RANGE);
    RANGIX_REGISTER(GALVANO1_ANGLE_INTVL_1);
    RANGIX_REGISTER(GALVANO1_ANGLE_INTVL_2);
    RANGIX_REGISTER(GALVANO1_ANGLE_INTVL_3);
    RANGIX_REGISTER(GALVANO1_ANGLE_INTVL_4);
    RANGIX_REGISTER(GALVANO2_ANGLE_INTVL_1);
    RANGIX_REGISTER(GALVANO2_ANGLE_INTVL_2);
    RANGIX_REGISTER(GALVANO2_ANGLE_INTVL_3);
    RANGIX_REGISTER(GALVANO2_ANGLE_INTVL_4);
    RANGIX_REGISTER(GALVANO_ANGLE_SELECT);
    RANGIX_REGISTER(REG_RW_24_090);
    RANGIX_REGISTER(REG_RW_25_094);
    RANGIX_REGISTER(REG_RW_26_098);
    RANGIX_REGISTER(REG_RW_27_09C);
    RANGIX_REGISTER(REG_RW_28_0A0);
    RANGIX_REGISTER(REG_RW_29_0A4);
    RANGIX_REGISTER(REG_RW_2A_0A8);
    RANGIX_REGISTER(REG_RW_2B_0AC);
    RANGIX_REGISTER(REG_RW_2C_0B0);
    RANGIX_REGISTER(REG_RW_2D_0B4);
    RANGIX_REGISTER(REG_RW_2E_0B8);
    RANGIX_REGISTER(REG_RW_2F_0BC);
#undef RANGIX_REGISTER

    m.def(
        "register_command",
        [](uint16_t address, const std::vector<int64_t>& parameters) {
            // Not wrapped in Built, since the result is an address and a value rather than framed
            // packets; an error the library merely logs here does not raise.
            const auto command =
                lidar::GenerateRegisterCommand(ToAddress(address), ToRegisterData(parameters));
            // Cast back to an integer so that Python gets a plain number, also for an address that
            // has no Register member.
            return py::make_tuple(static_cast<uint16_t>(command.reg_addr), command.reg_data);
        },
        "register"_a, "parameters"_a,
        R"doc(The write of ``register`` with up to five field values P0..P4 packed into its 32-bit value.

Returns (address, value). An address outside the register map yields value 0.)doc");
    m.def(
        "register_packets",
        [](uint16_t address, const std::vector<int64_t>& parameters) {
            // Converted before the capture starts. The lambda may hold `data` by reference because
            // Built calls it before returning.
            const auto data = ToRegisterData(parameters);
            return Built([&] { return lidar::GetRegisterPackets(ToAddress(address), data); });
        },
        "register"_a, "parameters"_a, "One write packet holding the single write of ``register``.");
    m.def(
        "read_register_packets",
        [](uint16_t address) {
            return Built([&] { return lidar::GetReadRegisterPackets(ToAddress(address)); });
        },
        "register"_a, "One 10-byte read request for ``register``.");
    // Example: if bytes 6 to 9 of the reply are 78 56 34 12, the result is 0x12345678.
    m.def("parse_read_register_reply", &ParseReply, "reply"_a,
          R"doc(The register value carried by a 14-byte read reply (the little-endian word at offset 6).

Raises ValueError for anything that is not a read reply. Bytes 4 and 5 are not examined.)doc");
}

void BindIntervalSet(py::module_& m) {
    py::class_<lidar::IntervalSetParameter> set(
        m, "IntervalSet", "Galvanometer schedule of one view setting, completed by is_valid().");
    // The constructor takes just the inputs; speed and zero_position keep the struct's defaults
    // until is_valid() completes them in place. Codes read back afterwards may differ from those
    // passed in: with a zero_position of 100, a code given as 350 reads 250.
    set.def(py::init([](const std::vector<int32_t>& steps, const std::vector<int32_t>& parameters) {
                lidar::IntervalSetParameter p;
                // Four intervals are bounded by five angles, hence the two sizes. The check has to
                // precede the copies, because std::copy writes as many elements as the source
                // holds without looking at the room in the destination.
                if (steps.size() != 4 || parameters.size() != 5)
                    throw py::value_error("expected 4 steps and 5 galvanometer codes");
                std::copy(steps.begin(), steps.end(), p.steps.begin());
                std::copy(parameters.begin(), parameters.end(), p.parameters.begin());
                return p;
            }),
            "steps"_a, "parameters"_a)
        .def_readwrite("speed", &lidar::IntervalSetParameter::speed,
                       "motor speed value: frame x total steps x 12")
        .def_readwrite("steps", &lidar::IntervalSetParameter::steps, "scan steps of the four intervals")
        .def_readwrite("parameters", &lidar::IntervalSetParameter::parameters,
                       "galvanometer codes of the five view angles")
        .def_readwrite("zero_position", &lidar::IntervalSetParameter::zero_position,
                       "amount is_valid() subtracted from every code")
        .def("is_valid", &lidar::IntervalSetParameter::IsValid, "frame"_a, "max_step"_a, "max_speed"_a,
             "min_single_angle"_a,
             "Checks the set against the limits and completes speed, parameters and zero_position.")
        .def("__repr__", [](py::handle self) {
            // The field names are given as strings, so renaming a property above means changing it
            // here too; the compiler will not notice a mismatch.
            return DescribeRecord(self, {"steps", "parameters", "speed", "zero_position"});
        });
}

// These functions share one path: pybind11 converts the arguments, the library builds the set, and
// Built returns it as a list of bytes in the builder's order. That order matters to whoever sends
// them, as some sets end with a commit or with clearing an enable bit. The record and enum
// arguments must be registered with pybind11 by the time of a call, or it raises TypeError.
void BindCommandSets(py::module_& m) {
    m.def(
        "view_field_packets",
        [](const lidar::IntervalSetParameter& p) {
            return Built([&] { return lidar::GetViewFieldPackets(p); });
        },
        "interval_set"_a, "Intervals, codes and motor start, then the commit of the fourth interval.");
    m.def(
        "laser_packets",
        [](const LaserParameter& p) { return Built([&] { return lidar::GetLaserPackets(p); }); }, "laser"_a,
        "Laser on with factor, level and pulse width.");
    m.def(
        "scan_mode_packets",
        [](ScanMode mode) { return Built([&] { return lidar::GetScanModePackets(mode); }); }, "mode"_a,
        "One-way or two-way sweep.");
    m.def(
        "raw_data_type_packets",
        [](RawDataType type) { return Built([&] { return lidar::GetRawDataTypePackets(type); }); }, "type"_a,
        "Raw-data mode.");
    m.def(
        "echo_number_packets",
        [](int32_t distance, int32_t echo_number) {
            // Both values are signed, so negative numbers get through the conversion and are left
            // to the library to judge.
            return Built([&] { return lidar::GetEchoNumberPackets(distance, echo_number); });
        },
        "distance"_a, "echo_number"_a, "Distance threshold (in units of 25), then the echo-number register.");
    m.def(
        "version_packets",
        [](uint32_t version) { return Built([&] { return lidar::GetVersionPackets(version); }); },
        "version"_a, "Writes the logic version register.");
    m.def(
        "dc_and_threshold_packets",
        [](uint32_t dc_q, uint32_t dc_i, uint32_t threshold) {
            // Unsigned arguments are range-checked by pybind11: -1 or 2**32 raises TypeError
            // before the builder runs.
            return Built([&] { return lidar::GetDcAndThresholdPackets(dc_q, dc_i, threshold); });
        },
        "dc_q"_a, "dc_i"_a, "threshold"_a, "DC values and threshold.");
    m.def(
        "time_window_packets",
        [](uint32_t min, uint32_t max) { return Built([&] { return lidar::GetTimeWinPackets(min, max); }); },
        "min"_a, "max"_a, "Time window.");
    // The spelling is part of the Python interface, as function name and as keyword, so correcting
    // it would break callers. Floats are refused for uint32_t: 36.5 has to arrive already scaled,
    // as 3650.
    m.def(
        "temprature_packets",
        [](uint32_t temprature) { return Built([&] { return lidar::GetTempraturePackets(temprature); }); },
        "temprature"_a, "Galvanometer temperature (x 100), latched by setting and clearing the enable bit.");
    m.def(
        "dac_packets", [](uint32_t dac) { return Built([&] { return lidar::GetDACPackets(dac); }); }, "dac"_a,
        "Seed DAC value, latched by setting and clearing the enable bit.");
    // Takes the whole device record rather than nothing, because switching the laser off also
    // writes its settings back.
    m.def(
        "stop_device_packets",
        [](const LidarParameter& p) { return Built([&] { return lidar::GetStopDevicePackets(p); }); },
        "lidar"_a, "Motor stopped and laser off, keeping the laser's settings.");
    m.def(
        "galvanometer_packets",
        [](const std::vector<uint16_t>& values, uint32_t frame) {
            // The conversion limits each entry to 0 to 65535, but the number of entries is not
            // checked here; a table the builder answers with an empty packet becomes a ValueError
            // in ToBytes.
            return Built([&] { return lidar::GetGalvanometerPackets(values, frame); });
        },
        "values"_a, "frame"_a,
        "A galvanometer table packet of ``values`` (1 to 509), then the motor speed for that table.");
}

}  // namespace

void BindPackets(py::module_& m) {
    BindRegisters(m);
    // Comes before the command sets so that the signature pybind11 generates for
    // view_field_packets shows IntervalSet instead of the C++ type name.
    BindIntervalSet(m);
    BindCommandSets(m);
}

}  // namespace rangix::python
