#include "detail/DerivedState.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tovan::lidar::processing::detail {
namespace {

// Devices with different calibrations are few; the bound only keeps a caller that cycles through
// endless calibrations from growing the cache without limit. An evicted state is derived again when
// its calibration returns.
constexpr std::size_t kMaxCachedStates = 16;

class Registry {
  public:
    std::shared_ptr<const DerivedState> FindOrDerive(const DerivationInputs& inputs,
                                                     const VelkaDeviceParameter& p) {
        if (auto found = Find(inputs)) return found;
        // Derived outside the lock: a derivation takes a fraction of a millisecond and other sets must
        // not wait for it.
        auto derived = DeriveState(p);
        std::lock_guard lock(m_mutex);
        if (auto found = FindLocked(inputs)) return found;
        if (m_states.size() >= kMaxCachedStates) m_states.erase(m_states.begin());
        m_states.push_back(derived);
        return derived;
    }

  private:
    std::shared_ptr<const DerivedState> Find(const DerivationInputs& inputs) const {
        std::lock_guard lock(m_mutex);
        return FindLocked(inputs);
    }

    std::shared_ptr<const DerivedState> FindLocked(const DerivationInputs& inputs) const {
        const auto it = std::find_if(m_states.begin(), m_states.end(),
                                     [&](const auto& state) { return state->inputs == inputs; });
        return it == m_states.end() ? nullptr : *it;
    }

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<const DerivedState>> m_states;  ///< oldest first
};

Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

DerivationInputs DerivationInputs::Of(const VelkaDeviceParameter& p) {
    const VelkaCheckParameter& c = p.check_param;
    DerivationInputs inputs;
    inputs.m_values = {c.alpha_right,
                       c.theta_right,
                       c.roll_right,
                       c.pitch_right,
                       c.yaw_right,
                       c.alpha_left,
                       c.theta_left,
                       c.roll_left,
                       c.pitch_left,
                       c.yaw_left,
                       c.rotator_roll,
                       c.rotator_pitch,
                       c.rotator_yaw,
                       c.azimuth,
                       p.zero_range_left.min,
                       p.zero_range_left.max,
                       p.zero_range_right.min,
                       p.zero_range_right.max,
                       p.distance_left.coeff,
                       p.distance_left.offset,
                       p.distance_right.coeff,
                       p.distance_right.offset};
    return inputs;
}

bool DerivationInputs::operator==(const DerivationInputs& other) const {
    return std::memcmp(m_values.data(), other.m_values.data(), sizeof m_values) == 0;
}

std::shared_ptr<const DerivedState> LookupDerivedState(const VelkaDeviceParameter* params) {
    if (params == nullptr) {
        static const auto empty = std::make_shared<const DerivedState>();
        return empty;
    }
    const DerivationInputs inputs = DerivationInputs::Of(*params);
    // Each thread keeps the state it used last: a decoding thread asks for the same state packet after
    // packet and then needs no lock.
    thread_local std::shared_ptr<const DerivedState> last;
    if (!last || last->inputs != inputs) last = GetRegistry().FindOrDerive(inputs, *params);
    return last;
}

}  // namespace tovan::lidar::processing::detail
