#include "detail/DerivedState.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tovan::lidar::processing::detail {
namespace {

// Floats are compared by their bits: a NaN calibration value must still match itself.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class Registry {
  public:
    void Publish(const VelkaDeviceParameter* params, std::shared_ptr<const DerivedState> state) {
        std::unique_lock lock(m_mutex);
        m_latest = state;
        m_states[params] = std::move(state);
    }

    std::shared_ptr<const DerivedState> Lookup(const VelkaDeviceParameter* params) const {
        std::shared_lock lock(m_mutex);
        if (auto it = m_states.find(params); it != m_states.end()) return it->second;
        return m_latest ? m_latest : m_empty;
    }

  private:
    mutable std::shared_mutex m_mutex;
    std::unordered_map<const VelkaDeviceParameter*, std::shared_ptr<const DerivedState>> m_states;
    std::shared_ptr<const DerivedState> m_latest;
    const std::shared_ptr<const DerivedState> m_empty = std::make_shared<DerivedState>();
};

Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

bool DerivedState::AzimuthTableMatches(const VelkaDeviceParameter& p) const {
    return !azimuth_info.empty() && SameBits(built_azimuth, p.check_param.azimuth) &&
           SameBits(built_left.min, p.zero_range_left.min) &&
           SameBits(built_left.max, p.zero_range_left.max) &&
           SameBits(built_right.min, p.zero_range_right.min) &&
           SameBits(built_right.max, p.zero_range_right.max);
}

void PublishDerivedState(const VelkaDeviceParameter* params, std::shared_ptr<const DerivedState> state) {
    GetRegistry().Publish(params, std::move(state));
}

std::shared_ptr<const DerivedState> LookupDerivedState(const VelkaDeviceParameter* params) {
    return GetRegistry().Lookup(params);
}

}  // namespace tovan::lidar::processing::detail
