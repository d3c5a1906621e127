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
    /// A device with a new random identity, not started.
    Device();
    Device(const Device&) = delete;             ///< A device is one scanner or player: not copied.
    Device& operator=(const Device&) = delete;  ///< Not copied.

    /// The identity made at construction; never changes.
    virtual const uuids::uuid& GetDeviceId() const;
    /// True from a successful Start() until Stop() or the end of the data. Any thread.
    virtual bool IsStarted() const;
    /// Prepares the device (parameter files, connection, threads); false after logging why.
    virtual bool Init() = 0;
    /// Starts delivering frames to the registered callback, on the device's own thread; false after
    /// logging why.
    virtual bool Start() = 0;
    /// Stops delivering frames. From an application thread it returns only when no callback of the
    /// device is running or will run; from the device's own callback it returns at once.
    virtual bool Stop() = 0;

  protected:
    /// Not virtual: devices are destroyed through shared pointers to their own class.
    ~Device() = default;

    uuids::uuid m_device_id;             ///< the identity, set once at construction
    std::atomic<bool> m_started{false};  ///< what IsStarted() reports
};

}  // namespace tovan::lidar
