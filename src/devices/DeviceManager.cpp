#include "DeviceManager.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <boost/uuid/uuid_io.hpp>

#include <quarn/logging/Logging.h>

#include "LiveScanner.h"
#include "PlaybackDevice.h"
#include "detail/Reaper.h"

namespace tovan::lidar {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

DeviceManager::DeviceManager() = default;

DeviceManager::~DeviceManager() {
    // One device at a time, each taken out of the list before it is destroyed outside the lock: a device
    // whose callback removes a device meanwhile (itself or another) finds the list whole, and every
    // device is ended, whatever the callbacks do.
    for (;;) {
        std::shared_ptr<Device> device;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_devices.empty()) return;
            device = std::move(m_devices.back());
            m_devices.pop_back();
        }
        device.reset();
    }
}

DeviceManager& DeviceManager::GetInstance() {
    static DeviceManager instance;
    return instance;
}

uuids::uuid DeviceManager::CreateDevice(const std::string& ip_addr, uint32_t port_num, uint32_t local_port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& device : m_devices) {
        const auto* scanner = dynamic_cast<const Rangix*>(device.get());
        if (scanner && scanner->GetIPAddress() == ip_addr && scanner->GetPortNum() == port_num)
            return scanner->GetDeviceId();
    }
    // Made for its own class, so that the shared pointer destroys it as a Rangix.
    return Register(std::make_shared<Rangix>(ip_addr, port_num, local_port));
}

uuids::uuid DeviceManager::CreateDevice(const std::vector<std::string>& file_list, int field_count) {
    // A negative count would wrap to some four billion padding fields.
    if (field_count < 0)
        throw std::invalid_argument("CreateDevice: the field count " + std::to_string(field_count) +
                                    " is negative; it must be 0 or more");
    std::lock_guard<std::mutex> lock(m_mutex);
    return Register(std::make_shared<PlaybackDevice>(file_list, static_cast<uint32_t>(field_count)));
}

uuids::uuid DeviceManager::Register(std::shared_ptr<Device> device) {
    const uuids::uuid id = device->GetDeviceId();
    m_devices.push_back(std::move(device));
    return id;
}

Device* DeviceManager::GetDevice(const uuids::uuid& dev_id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& device : m_devices) {
            if (device->GetDeviceId() == dev_id) return device.get();
        }
    }
    logger->error("GetDevice: nonexistent device id");
    return nullptr;
}

void DeviceManager::ReportWrongKind(const uuids::uuid& dev_id) const {
    logger->error("GetDevice: device {} is not of the requested kind", uuids::to_string(dev_id));
}

bool DeviceManager::RemoveDevice(const uuids::uuid& dev_id) {
    std::shared_ptr<Device> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                     [&](const auto& device) { return device->GetDeviceId() == dev_id; });
        if (it != m_devices.end()) {
            removed = std::move(*it);
            m_devices.erase(it);
        }
    }
    if (!removed) {
        logger->error("RemoveDevice: nonexistent device id");
        return false;
    }
    if (detail::DeviceOfThisThread() == removed.get()) {
        // Removed from inside its own callback or signal: the device stops delivering now, and is
        // destroyed on another thread once the callback has returned, since destroying it here would
        // wait for the very thread this runs on.
        removed->Stop();
        detail::Reaper::Instance().Hand([device = std::move(removed)]() mutable { device.reset(); });
        return true;
    }
    // The last owner: the device is destroyed here, outside the lock, joining its threads.
    removed.reset();
    return true;
}

std::size_t DeviceManager::GetDeviceCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices.size();
}

}  // namespace tovan::lidar
