/*
 * Keeps a scanner's parameter set for Python: reads and writes it as files, derives its
 * calibration, pickles and copies it, and binds all of this as a class. Edits from Python land in
 * the one set behind m_set, and the derived tables and ranges follow them only when
 * DeriveCalibration runs again. A decoding run works on a set of its own instead:
 * LeaseDecodingCopy fills an idle or new copy from the current values, derives it, and gets it
 * back when the last shared_ptr to it goes. Failed loads and saves surface as ParameterFileError.
 */
#include "Parameters.h"

#include <cstring>
#include <filesystem>
#include <utility>

#include <pybind11/stl/filesystem.h>
#include <rangix/config/ParameterFiles.h>
#include <rangix/processing/Calibration.h>

#include "Bindings.h"
#include "Errors.h"
#include "LogCapture.h"
#include "Records.h"

namespace rangix::python {

using tovan::lidar::VelkaDeviceParameter;
namespace config = tovan::lidar::config;

// ---------------------------------------------------------------------------------------------------------

std::shared_ptr<VelkaDeviceParameter> DecodingCopies::Lease(const VelkaDeviceParameter& source) {
    std::unique_ptr<VelkaDeviceParameter> copy;
    {
        // Guards just the idle list, because a run may give its copy back on another thread at the
        // same moment. The slow work further down happens without the lock, so leases don't wait
        // for each other's derivation.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            copy = std::move(m_idle.back());
            m_idle.pop_back();
        }
    }
    // An empty list is not a limit: any number of copies can be out at once, and only the number
    // kept idle is bounded. A reused copy still holds the values of its last run, which the full
    // assignment below overwrites.
    if (!copy) copy = std::make_unique<VelkaDeviceParameter>();
    *copy = source;
    {
        // Deriving touches only the copy; other Python threads may run meanwhile.
        py::gil_scoped_release unlocked;
        // Has to follow the assignment, and runs on every lease: the source may have been edited
        // since it was last derived, so its derived values can't be relied on. The caller must
        // hold the GIL, both for reading the source above and for releasing it here.
        tovan::lidar::processing::InitDeviceParams(copy.get());
    }
    // The deleter keeps the pool alive, so a leased copy may outlive the Parameters object it came
    // from. shared_from_this() requires the pool itself to be owned by a shared_ptr, which the
    // Parameters constructor sees to with make_shared.
    auto self = shared_from_this();
    // If shared_ptr can't allocate its control block it calls the deleter itself, so the released
    // pointer isn't leaked.
    return std::shared_ptr<VelkaDeviceParameter>(copy.release(), [self](VelkaDeviceParameter* p) {
        self->Return(std::unique_ptr<VelkaDeviceParameter>(p));
    });
}

// Runs on whichever thread drops the last reference, possibly one without the GIL, so it must not
// touch Python objects.
void DecodingCopies::Return(std::unique_ptr<VelkaDeviceParameter> copy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy that finds kKeptIdle others waiting is freed with the argument. Six runs leased
    // together and then all ended leave four copies idle and two destroyed.
    if (m_idle.size() < kKeptIdle) m_idle.push_back(std::move(copy));
}

// ---------------------------------------------------------------------------------------------------------

Parameters::Parameters()
    : m_set(std::make_shared<VelkaDeviceParameter>()), m_copies(std::make_shared<DecodingCopies>()) {}

void Parameters::Load(const std::string& path) {
    // Must exist before Deserialize runs: when that merely returns false there is no exception to
    // carry a reason, and the message is taken from here.
    ErrorCapture capture;
    bool loaded = false;
    try {
        loaded = config::Deserialize(m_set, path);
    } catch (const config::ParseError& e) {
        // Its text names the file, the place and the parser's reason.
        throw ReportedFailure("ParameterFileError", e.what());
    } catch (const std::exception& e) {
        // A general exception need not name the file, so the path goes in front of its text.
        throw ReportedFailure(
            "ParameterFileError",
            "Error deserializing VelkaDeviceParameter: cannot read file(" + path + "): " + e.what());
    }
    if (!loaded) {
        throw ReportedFailure(
            "ParameterFileError",
            capture.Message("Error deserializing VelkaDeviceParameter: file(" + path + ")"));
    }
}

void Parameters::Save(const std::string& path) const {
    ErrorCapture capture;
    if (!config::Serialize(m_set, path)) {
        throw ReportedFailure("ParameterFileError", capture.Message("Error serializing VelkaDeviceParameter: "
                                                                    "cannot write file(" +
                                                                    path + ")"));
    }
}

// Works in place on the set Python sees, with the GIL kept. Lease can release it because nobody
// else can reach its copy, whereas here another Python thread could edit the calibration halfway
// through.
void Parameters::DeriveCalibration() { tovan::lidar::processing::InitDeviceParams(m_set.get()); }

std::shared_ptr<VelkaDeviceParameter> Parameters::LeaseDecodingCopy() const {
    return m_copies->Lease(*m_set);
}

// ---------------------------------------------------------------------------------------------------------

namespace {

using namespace pybind11::literals;

// What a pickle carries: everything that is not derived. Deriving again restores the rest.
py::tuple PickleState(const Parameters& p) {
    const auto& s = p.Set();
    auto bytes = [](const auto& record) {
        return py::bytes(reinterpret_cast<const char*>(&record), sizeof record);
    };
    // The leading 1 is the format version that UnpickleState checks. The records are raw memory,
    // so they fit only a build with the same struct layout. RestoreRecord compares nothing but
    // sizes, so a layout change that keeps the size needs a new version number.
    return py::make_tuple(1, s.echo_number, bytes(s.lidar_param), bytes(s.check_param), bytes(s.limit_param),
                          bytes(s.distance_left), bytes(s.distance_right));
}

template <class Record>
void RestoreRecord(Record& record, const py::handle& bytes) {
    const std::string data = bytes.cast<std::string>();
    // Checked before the memcpy: shorter data would be read past its end, and longer data would be
    // cut off unnoticed.
    if (data.size() != sizeof record) throw py::value_error("Parameters: pickled state does not match");
    std::memcpy(static_cast<void*>(&record), data.data(), sizeof record);
}

Parameters UnpickleState(const py::tuple& state) {
    // Seven entries are the version, the echo number and five records. The size is tested first,
    // so an empty tuple is rejected before state[0] is read.
    if (state.size() != 7 || state[0].cast<int>() != 1)
        throw py::value_error("Parameters: unknown pickled state");
    Parameters p;
    auto& s = p.Set();
    s.echo_number = state[1].cast<uint32_t>();
    RestoreRecord(s.lidar_param, state[2]);
    RestoreRecord(s.check_param, state[3]);
    RestoreRecord(s.limit_param, state[4]);
    RestoreRecord(s.distance_left, state[5]);
    RestoreRecord(s.distance_right, state[6]);
    // Must come after the last RestoreRecord, since it computes the parts left out of the pickle
    // from the calibration just restored.
    p.DeriveCalibration();
    // Parameters can only be moved. A move hands over the m_set pointer, so the set keeps its
    // address and the state derived for that address stays with it.
    return p;
}

Parameters Copy(const Parameters& p) {
    Parameters copy;
    // Assigning through Set() copies values into the new object's own set; assigning the
    // Parameters objects would not compile. The pool of decoding copies isn't shared either.
    copy.Set() = p.Set();
    // The copy is a new set: its derived state must be its own, not the original's.
    copy.DeriveCalibration();
    return copy;
}

constexpr const char* kParametersDoc = R"doc(The complete parameter set of one scanner.

Holds the operating settings (``lidar``), the calibration (``calibration``, ``distance_left``,
``distance_right``) and the limits (``limits``) as loaded from the three parameter files, and the ranges
derived from the calibration. A new set is all zero; ``rangix.load_parameters(config_dir)`` loads and
derives one in a single call.

Readers and devices decode with a private copy taken when they start, so changing a set never disturbs
a reader that is already running, and reading never changes the set.
)doc";

}  // namespace

void BindParameters(py::module_& m) {
    m.attr("LIDAR_CHECK_FILE") = tovan::lidar::LIDAR_CHECK_FILE;
    m.attr("LIDAR_LIMIT_FILE") = tovan::lidar::LIDAR_LIMIT_FILE;
    m.attr("LIDAR_PARAMETER_FILE") = tovan::lidar::LIDAR_PARAMETER_FILE;

    // The record properties return references into the set. reference_internal ties each one to
    // its Parameters object, so a record held in Python keeps the whole set alive after the last
    // direct reference to it is gone.
    py::class_<Parameters>(m, "Parameters", kParametersDoc)
        .def(py::init<>(), "An all-zero parameter set.")
        .def(
            "load", [](Parameters& p, const std::filesystem::path& path) { p.Load(path.string()); }, "path"_a,
            R"doc(Reads one parameter file into this set, updating only the fields that file carries.

The layout is chosen by the file's name: it must end in LidarCheckParameter.xml, LimitParameter.xml or
LidarParameter.xml. Raises ParameterFileError with the reason when the file is missing, named otherwise,
malformed or incomplete; sections read before the failure keep their new values.)doc")
        .def(
            "save", [](const Parameters& p, const std::filesystem::path& path) { p.Save(path.string()); },
            "path"_a,
            R"doc(Writes the operating settings (``lidar``) in the layout of LidarParameter.xml.

An existing file is replaced only once the new one is complete. Raises ParameterFileError.)doc")
        .def("derive_calibration", &Parameters::DeriveCalibration,
             R"doc(Derives the lookup tables and the ranges ``zero_range_left``, ``zero_range_right`` and
``zero_range_view`` from the calibration. Run it again after changing the calibration.)doc")
        .def("copy", &Copy, "An independent copy (derived again).")
        .def("__copy__", &Copy)
        .def(
            "__deepcopy__", [](const Parameters& p, const py::object&) { return Copy(p); }, "memo"_a)
        .def(py::pickle(&PickleState, &UnpickleState))
        .def_property(
            "echo_number", [](const Parameters& p) { return p.Set().echo_number; },
            [](Parameters& p, uint32_t value) { p.Set().echo_number = value; },
            "number of echoes in the data being decoded (informational)")
        .def_property_readonly(
            "lidar", [](Parameters& p) -> LidarParameter& { return p.Set().lidar_param; },
            py::return_value_policy::reference_internal,
            "operating settings (LidarParameter.xml), editable in place")
        .def_property_readonly(
            "calibration",
            [](Parameters& p) -> tovan::lidar::VelkaCheckParameter& { return p.Set().check_param; },
            py::return_value_policy::reference_internal,
            "calibration (LidarCheckParameter.xml), editable in place")
        .def_property_readonly(
            "limits", [](Parameters& p) -> tovan::lidar::VelkaLimitParameter& { return p.Set().limit_param; },
            py::return_value_policy::reference_internal, "limits of the settings (LimitParameter.xml)")
        .def_property_readonly(
            "distance_left",
            [](Parameters& p) -> tovan::lidar::VelkaDistanceParameter& { return p.Set().distance_left; },
            py::return_value_policy::reference_internal, "distance correction of the left channel")
        .def_property_readonly(
            "distance_right",
            [](Parameters& p) -> tovan::lidar::VelkaDistanceParameter& { return p.Set().distance_right; },
            py::return_value_policy::reference_internal, "distance correction of the right channel")
        .def_property_readonly(
            "zero_range_left", [](const Parameters& p) { return p.Set().zero_range_left; },
            "azimuth window of the left channel, degrees (derived)")
        .def_property_readonly(
            "zero_range_right", [](const Parameters& p) { return p.Set().zero_range_right; },
            "azimuth window of the right channel, degrees (derived)")
        .def_property_readonly(
            "zero_range_view", [](const Parameters& p) { return p.Set().zero_range_view; },
            "reachable range of vertical angles, degrees (derived)")
        .def("__repr__", [](py::handle self) {
            return DescribeRecord(self, {"echo_number", "lidar", "zero_range_view"});
        });
}

}  // namespace rangix::python
