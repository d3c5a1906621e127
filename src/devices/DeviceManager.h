#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "../Export.h"
#include "Device.h"
#include "LiveScanner.h"

namespace tovan::lidar {

/// The one registry of the process through which an application creates, finds and removes its devices:
/// live scanners (Rangix) by address and port, playback devices (PlaybackDevice) by file list. The
/// manager owns every device; applications hold identifiers and non-owning pointers, valid until the
/// device is removed. It neither initialises, starts nor stops devices. Devices still registered at
/// process exit are destroyed then, which ends their threads.
class RANGIX_API DeviceManager {
  public:
    /// The one manager of the process, made at the first call.
    static DeviceManager& GetInstance();

    /// Destroys the devices still registered, at process exit.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;             ///< One per process: not copied.
    DeviceManager(DeviceManager&&) = delete;                  ///< Not moved.
    DeviceManager& operator=(const DeviceManager&) = delete;  ///< Not copied.
    DeviceManager& operator=(DeviceManager&&) = delete;

    /// The registered live scanner of exactly this address string and port, or a new one (neither
    /// initialised nor started) whose socket is bound to `local_port` (see Rangix). Devices are found by
    /// the scanner's address and port alone: a registered one is returned whatever its local port. A
    /// scanner that cannot be constructed throws (std::invalid_argument for a port above 65535,
    /// std::system_error with the system's message when the local port is taken by another program or
    /// device), and nothing is registered.
    uuids::uuid CreateDevice(const std::string& ip_addr, uint32_t port_num,
                             uint32_t local_port = VELKA_UDP_DATA_PORT);
    /// Always a new playback device over `file_list`; `field_count` is its .bin padding. Throws
    /// std::invalid_argument for a negative count, and nothing is registered.
    uuids::uuid CreateDevice(const std::vector<std::string>& file_list, int field_count);
    /// A braced list of files, `CreateDevice({"a.vk", "b.vk"}, 0)`, makes a playback device. Without this
    /// overload such a list with an unsigned count would pick the address overload and build one address
    /// string from the two names' pointers. Any integer count is an exact match here, so no conversion of
    /// the count can tip the choice back.
    template <class COUNT_T, std::enable_if_t<std::is_integral_v<COUNT_T>, int> = 0>
    uuids::uuid CreateDevice(std::initializer_list<std::string> file_list, COUNT_T field_count) {
        return CreateDevice(std::vector<std::string>(file_list), static_cast<int>(field_count));
    }
    /// The registered device of that id, or null after logging. `GetDevice<Rangix>` and
    /// `GetDevice<PlaybackDevice>` check the kind as well.
    Device* GetDevice(const uuids::uuid& dev_id);
    /// The registered device of that id when it is a DEVICE_T; null after logging when there is none or
    /// it is of another kind.
    template <class DEVICE_T>
    DEVICE_T* GetDevice(const uuids::uuid& dev_id) {
        static_assert(std::is_base_of_v<Device, DEVICE_T>, "GetDevice<T>: T must be a device class");
        Device* device = GetDevice(dev_id);
        if (!device) return nullptr;
        auto* typed = dynamic_cast<DEVICE_T*>(device);
        if (!typed) ReportWrongKind(dev_id);
        return typed;
    }
    /// Destroys the device of that id, which ends its threads before the call returns; false after
    /// logging when there is none. Called from inside the device's own callback or signal slot, it stops
    /// the device and unregisters it at once, and the device is destroyed on another thread as soon as
    /// the callback has returned.
    bool RemoveDevice(const uuids::uuid& dev_id);
    /// Devices registered now.
    std::size_t GetDeviceCount() const;

  private:
    DeviceManager();

    void ReportWrongKind(const uuids::uuid& dev_id) const;
    /// Appends a device made for its concrete class; called with the lock held.
    uuids::uuid Register(std::shared_ptr<Device> device);

    // The operations are meant for the application's control thread; the lock only keeps a second
    // thread from corrupting the list.
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Device>> m_devices;
};

}  // namespace tovan::lidar
