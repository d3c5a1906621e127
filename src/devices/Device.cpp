#include "Device.h"

#include <boost/uuid/random_generator.hpp>

namespace tovan::lidar {

// The generator draws from the operating system's entropy source, so identifiers differ between devices,
// processes and runs without a seed that could repeat.
Device::Device() : m_device_id(uuids::random_generator()()) {}

const uuids::uuid& Device::GetDeviceId() const { return m_device_id; }

bool Device::IsStarted() const { return m_started.load(); }

}  // namespace tovan::lidar
