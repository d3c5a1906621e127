#pragma once

#include <atomic>

#include <boost/uuid/uuid.hpp>

#include "../Export.h"

namespace tovan::lidar {

/// Device identifiers are random version-4 UUIDs: `tovan::lidar::uuids::uuid`.
namespace uuids = boost::uuids;

/// Base of every device: an identity that the device manager registers it under, and the lifecycle an
/// application drives alike for a live scanner and a playback device.
///
/// The destructor is not virtual, so the virtual-operation slots stay as the devices define them; it is
/// protected instead, so a device cannot be deleted through a `Device*` by mistake. Devices are owned by
/// shared pointers made for their concrete class (the device manager does so), which destroy them whole.
class RANGIX_API Device {
  public:
    Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /// The identity made at construction; never changes.
    virtual const uuids::uuid& GetDeviceId() const;
    virtual bool IsStarted() const;
    virtual bool Init() = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;

  protected:
    ~Device() = default;

    uuids::uuid m_device_id;
    std::atomic<bool> m_started{false};
};

}  // namespace tovan::lidar
