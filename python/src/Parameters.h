#pragma once

// The parameter set of a scanner as the Python class `Parameters`.
//
// The set a Python caller sees and edits is only touched by Python threads (which hold the GIL). Each
// decoding run on a background thread gets a private, calibrated copy instead: the reader writes the
// recording's header settings into the set it decodes with, and two runs, or a run and an edit, must not
// share one set.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <rangix/DeviceParams.h>

namespace rangix::python {

namespace py = pybind11;

/// Calibrated copies kept for reuse. The library keeps per-set derived state keyed by the set's address,
/// so reusing the same few copies keeps that state from growing with every run.
class DecodingCopies : public std::enable_shared_from_this<DecodingCopies> {
  public:
    std::shared_ptr<tovan::lidar::VelkaDeviceParameter> Lease(
        const tovan::lidar::VelkaDeviceParameter& source);

  private:
    void Return(std::unique_ptr<tovan::lidar::VelkaDeviceParameter> copy);

    static constexpr std::size_t kKeptIdle = 4;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<tovan::lidar::VelkaDeviceParameter>> m_idle;
};

class Parameters {
  public:
    Parameters();
    // Two Python objects must never share one set by accident: copies are made explicitly (copy()).
    Parameters(const Parameters&) = delete;
    Parameters& operator=(const Parameters&) = delete;
    Parameters(Parameters&&) = default;
    Parameters& operator=(Parameters&&) = default;

    tovan::lidar::VelkaDeviceParameter& Set() { return *m_set; }
    const tovan::lidar::VelkaDeviceParameter& Set() const { return *m_set; }

    /// Reads one of the three parameter files (chosen by its name); raises ParameterFileError.
    void Load(const std::string& path);
    /// Writes the operating parameters; raises ParameterFileError.
    void Save(const std::string& path) const;
    /// Derives the lookup tables and ranges of this set from its calibration.
    void DeriveCalibration();

    /// A private copy of the current parameters with its calibration derived, for one decoding run.
    std::shared_ptr<tovan::lidar::VelkaDeviceParameter> LeaseDecodingCopy() const;

  private:
    std::shared_ptr<tovan::lidar::VelkaDeviceParameter> m_set;
    std::shared_ptr<DecodingCopies> m_copies;
};

void BindParameters(py::module_& m);

}  // namespace rangix::python
