#include "PlaybackImpl.h"

#include <pthread.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <quarn/common/FileSystem.h>
#include <quarn/logging/Logging.h>

#include "../../config/ParameterFiles.h"
#include "../../processing/Calibration.h"
#include "Reaper.h"

namespace tovan::lidar {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

constexpr uint32_t kMinFPS = 1;
constexpr uint32_t kMaxFPS = 100;

bool FileExists(const std::string& file) {
    std::error_code ec;
    return std::filesystem::exists(file, ec);
}

}  // namespace

PlaybackDevice::Impl::Impl(PlaybackDevice& device, const std::vector<std::string>& file_list,
                           uint32_t padding)
    : m_device(&device), m_file_list(file_list), m_field_padding(padding) {}

PlaybackDevice::Impl::~Impl() {
    m_destroyed = true;
    { std::lock_guard<std::mutex> lock(m_callback_mutex); }
    m_callback_registered.notify_all();
    m_buffer.Close();
    Stop();
    if (m_pointcloud_reader_thread.joinable()) m_pointcloud_reader_thread.join();
}

bool PlaybackDevice::Impl::Init() {
    std::lock_guard<std::mutex> lock(m_init_mutex);
    if (m_pointcloud_reader_thread.joinable()) {
        logger->error("PlaybackDevice already initialised");
        return false;
    }
    for (const auto& file : m_file_list) {
        if (!FileExists(file)) {
            logger->error("Playback file {} doesn't exist", file);
            return false;
        }
    }
    if (!Parameter()) LoadCalibration();
    if (const auto param = Parameter()) processing::InitDeviceParams(param.get());
    try {
        m_pointcloud_reader_thread = std::thread(&Impl::ReadFiles, this);
    } catch (const std::system_error& e) {
        logger->error("PlaybackDevice::Init: cannot start the reader thread: {}", e.what());
        return false;
    }
    // Named before Init returns, so the threads of a process can be told apart in top -H or a test.
    pthread_setname_np(m_pointcloud_reader_thread.native_handle(), "rangix-read");
    return true;
}

// A calibration that does not load completely would decode garbage: the device then holds no parameter
// set, and .vk files are reported unreadable.
void PlaybackDevice::Impl::LoadCalibration() {
    std::shared_ptr<VelkaDeviceParameter> loaded;
    std::string file = LIDAR_CHECK_FILE;
    try {
        // The working directory itself may be gone: that, too, is a calibration that cannot be loaded.
        file = (std::filesystem::path(quarn::filesystem::GetConfigDir()) / LIDAR_CHECK_FILE).string();
        if (!config::Deserialize<VelkaDeviceParameter, config::Serializer::XML>(loaded, file)) loaded.reset();
    } catch (const std::exception& e) {
        logger->error("Error deserializing VelkaDeviceParameter: {} in file({})", e.what(), file);
        loaded.reset();
    }
    if (loaded) SetParameter(std::move(loaded));
}

bool PlaybackDevice::Impl::Start() {
    if (OnPlayerThread()) {
        logger->error("PlaybackDevice already started");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_control_mutex);
    if (m_started) {
        logger->error("PlaybackDevice already started");
        return false;
    }
    if (!Parameter()) {
        logger->error("PlaybackDevice::Start: device param is null");
        return false;
    }
    if (m_playback_thread.joinable()) m_playback_thread.join();
    m_paused = false;
    m_started = true;
    try {
        // The thread keeps the state alive, so that a callback may destroy its own device.
        m_playback_thread = std::thread([this, self = weak_from_this().lock()] {
            (void)self;
            Play();
        });
    } catch (const std::system_error& e) {
        m_started = false;
        logger->error("PlaybackDevice::Start: cannot start the playback thread: {}", e.what());
        return false;
    }
    pthread_setname_np(m_playback_thread.native_handle(), "rangix-play");
    return true;
}

bool PlaybackDevice::Impl::Stop() {
    // A callback that stops its own device: the player ends when the callback returns; it cannot wait
    // for itself.
    const bool on_player = OnPlayerThread();
    std::unique_lock<std::mutex> lock(m_control_mutex, std::defer_lock);
    if (!on_player) lock.lock();
    m_paused = false;
    m_started = false;
    WakePlayer();
    if (!on_player && m_playback_thread.joinable()) m_playback_thread.join();
    return true;
}

void PlaybackDevice::Impl::DetachFromDevice() {
    if (!OnPlayerThread()) return;
    m_device = nullptr;
    Stop();
    if (m_playback_thread.joinable()) detail::Reaper::Instance().Join(std::move(m_playback_thread));
}

void PlaybackDevice::Impl::Pause(bool is_paused) {
    {
        std::lock_guard<std::mutex> lock(m_player_mutex);
        if (!m_started || is_paused == m_paused) return;
        m_paused = is_paused;
    }
    if (!is_paused) m_player_wake.notify_all();
}

bool PlaybackDevice::Impl::Stopping() const { return !m_started || m_destroyed; }

void PlaybackDevice::Impl::WakePlayer() {
    // The player tests its conditions under these locks, so it cannot miss a change made before.
    { std::lock_guard<std::mutex> lock(m_player_mutex); }
    m_player_wake.notify_all();
    m_buffer.Interrupt();
}

void PlaybackDevice::Impl::SetParameter(std::shared_ptr<VelkaDeviceParameter> param) {
    std::lock_guard<std::mutex> lock(m_param_mutex);
    m_dev_param = std::move(param);
}

std::shared_ptr<VelkaDeviceParameter> PlaybackDevice::Impl::Parameter() const {
    std::lock_guard<std::mutex> lock(m_param_mutex);
    return m_dev_param;
}

const VelkaDeviceParameter* PlaybackDevice::Impl::GetParameter() const { return Parameter().get(); }

void PlaybackDevice::Impl::SetFPS(uint32_t fps) {
    if (fps < kMinFPS || fps > kMaxFPS)
        throw std::runtime_error("PlaybackDevice::SetFPS: fps must be in [1, 100]");
    m_fps = fps;
}

template <class T>
void PlaybackDevice::Impl::SetCallback(const Callback<T>& f) {
    // An empty function unregisters: the device then behaves as if none had been registered.
    auto stored = f ? std::make_shared<const Callback<T>>(f) : nullptr;
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        if constexpr (std::is_same_v<T, PointXYZI>) {
            m_callbacks.xyzi = std::move(stored);
        } else {
            m_callbacks.rawdata = std::move(stored);
        }
    }
    // A waiting player may now play the other point type; a waiting reader may decode.
    m_callback_registered.notify_all();
    m_buffer.Interrupt();
}

template void PlaybackDevice::Impl::SetCallback<PointXYZI>(const Callback<PointXYZI>&);
template void PlaybackDevice::Impl::SetCallback<PointRawData>(const Callback<PointRawData>&);

PlaybackDevice::Impl::Callbacks PlaybackDevice::Impl::CurrentCallbacks() const {
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    return m_callbacks;
}

}  // namespace tovan::lidar
