#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../PlaybackDevice.h"
#include "PlaybackBuffer.h"

namespace tovan::lidar {

/// The state and threads of a PlaybackDevice. The reader (PlaybackReader.cpp) runs from Init until the
/// list is read; the player (PlaybackPlayer.cpp) from Start until Stop or the end of the data. They meet
/// only in the frame buffer.
///
/// Locks: m_init_mutex serialises Init, m_control_mutex serialises Start and Stop (held while Stop joins
/// the player, so the player never takes it); m_player_mutex guards nothing but orders the player's waits
/// for a pause or for its next frame time against the wake-ups of Pause and Stop; m_param_mutex and
/// m_callback_mutex are leaf locks guarding one pointer (and the capture options) each.
class PlaybackDevice::Impl : public std::enable_shared_from_this<PlaybackDevice::Impl> {
  public:
    template <class T>
    using Callback = std::function<void(unsigned int, PointCloud<T>&)>;

    Impl(PlaybackDevice& device, const std::vector<std::string>& file_list, uint32_t padding);
    /// Releases the reader, stops the player and joins both.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const std::vector<std::string>& FileList() const { return m_file_list; }
    bool IsStarted() const { return m_started.load(); }
    FrameStatus GetFrameStatus() const {
        std::lock_guard<std::mutex> lock(m_frame_status_mutex);
        return m_frame_status;
    }
    /// The device is being destroyed on its own player thread: the player, which outlives it until the
    /// callback returns, emits no more signals and is joined elsewhere.
    void DetachFromDevice();
    bool Init();
    bool Start();
    bool Stop();
    void Pause(bool is_paused);

    void SetParameter(std::shared_ptr<VelkaDeviceParameter> param);
    const VelkaDeviceParameter* GetParameter() const;
    void SetCaptureOptions(const CaptureOptions& options) {
        std::lock_guard<std::mutex> lock(m_param_mutex);
        m_capture_options = options;
    }
    CaptureOptions GetCaptureOptions() const {
        std::lock_guard<std::mutex> lock(m_param_mutex);
        return m_capture_options;
    }
    uint32_t GetFPS() const { return m_fps.load(); }
    void SetFPS(uint32_t fps);

    template <class T>
    void SetCallback(const Callback<T>& f);

  private:
    /// The callbacks registered when it was taken. Each is immutable once registered, so a thread that
    /// holds it may call it while the application registers another.
    struct Callbacks {
        std::shared_ptr<const Callback<PointXYZI>> xyzi;
        std::shared_ptr<const Callback<PointRawData>> rawdata;

        bool Any() const { return xyzi || rawdata; }
    };

    /// How one turn of the player ended.
    enum class Turn { Played, Retry, End };

    Callbacks CurrentCallbacks() const;
    /// Waits until a callback is registered (or the device is destroyed) before `file` is decoded.
    Callbacks AwaitCallbacks(const std::string& file);
    /// Emits one of the device's signals unless the device is gone.
    template <class Emit>
    void EmitSignal(const char* what, Emit&& emit);
    std::shared_ptr<VelkaDeviceParameter> Parameter() const;
    void LoadCalibration();
    bool OnPlayerThread() const;
    /// Stop has been asked for, or the device is being destroyed.
    bool Stopping() const;
    void WakePlayer();

    // Reader.
    void ReadFiles();
    void ReadFile(uint32_t position);
    /// Decodes a recording (.vk) or a capture into the buffer of T.
    template <class T>
    void ReadRecording(const std::string& file, uint32_t position);
    void ReadCloudFile(const std::string& file, const std::string& extension, uint32_t position);
    /// Waits while the frames of T fill the buffer; false when the device is being destroyed.
    template <class T>
    bool WaitForSpace();

    // Player.
    void Play();
    template <class T>
    /// Plays frame `id` and paces the turn begun at `turn_start`; `slept_until` receives the end of the
    /// interval when the player slept until then.
    Turn PlayFrame(uint32_t& id, const Callback<T>& callback, PointCloud<T>& frame,
                   std::chrono::steady_clock::time_point turn_start,
                   std::optional<std::chrono::steady_clock::time_point>& slept_until);
    /// Holds the player while paused; false when it was stopped meanwhile.
    bool WaitWhilePaused();
    /// Sleeps until `deadline`; false when stopped before.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

    PlaybackDevice* m_device;  ///< null once the device was destroyed on the player thread
    const std::vector<std::string> m_file_list;
    const uint32_t m_field_padding;

    std::mutex m_init_mutex;
    std::thread m_pointcloud_reader_thread;

    std::mutex m_control_mutex;
    std::thread m_playback_thread;

    mutable std::mutex m_param_mutex;
    std::shared_ptr<VelkaDeviceParameter> m_dev_param;
    CaptureOptions m_capture_options;  ///< with m_param_mutex

    mutable std::mutex m_callback_mutex;
    Callbacks m_callbacks;
    std::condition_variable m_callback_registered;  ///< with m_callback_mutex

    std::mutex m_player_mutex;
    std::condition_variable m_player_wake;
    std::atomic<bool> m_started{false};
    mutable std::mutex m_frame_status_mutex;
    FrameStatus m_frame_status;  ///< of the frame being (or last) delivered
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_destroyed{false};
    std::atomic<uint32_t> m_fps{10};

    detail::PlaybackBuffer m_buffer;
};

}  // namespace tovan::lidar
