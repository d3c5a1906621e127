// The player thread of a playback device: takes the frames from the buffer in order and delivers them,
// one per frame interval, to the application's callback and signals.
//
// Pacing: each turn starts a clock; copying the frame, a pause, the callback and the signal all count into
// the interval, and the player sleeps only for what is left of it. A slow callback therefore lowers the
// frame rate; the player never catches up with a burst. A turn that follows a sleep starts at the time
// the sleep was meant to end, not when the system got round to waking the player, so that the delay of
// waking does not add up frame after frame and lower the rate.
#include <exception>
#include <optional>

#include <quarn/logging/Logging.h>

#include "PlaybackImpl.h"
#include "Reaper.h"

namespace tovan::lidar {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

using Clock = std::chrono::steady_clock;

// The device whose player runs on this thread, if any: lets Start and Stop notice that a callback calls
// them on the thread they would otherwise wait for.
thread_local const PlaybackDevice::Impl* t_player_of = nullptr;

/// Runs application code on the player thread; an exception it throws is logged and playback goes on.
template <class F>
void Guarded(const char* what, F&& application_code) {
    try {
        application_code();
    } catch (const std::exception& e) {
        logger->error("PlaybackDevice::PlaybackFunc: {} threw: {}", what, e.what());
    } catch (...) {
        logger->error("PlaybackDevice::PlaybackFunc: {} threw an unknown exception", what);
    }
}

}  // namespace

bool PlaybackDevice::Impl::OnPlayerThread() const { return t_player_of == this; }

template <class Emit>
void PlaybackDevice::Impl::EmitSignal(const char* what, Emit&& emit) {
    if (m_device != nullptr) Guarded(what, [&] { emit(*m_device); });
}

void PlaybackDevice::Impl::Play() {
    t_player_of = this;
    detail::MarkDeviceThread(m_device);
    uint32_t id = 0;
    PointCloud<PointXYZI> xyzi_frame;
    PointCloud<PointRawData> rawdata_frame;
    std::optional<Clock::time_point> slept_until;
    for (;;) {
        if (Stopping()) break;
        const auto turn_start = slept_until.value_or(Clock::now());
        slept_until.reset();
        Turn turn = Turn::Retry;
        try {
            const Callbacks callbacks = CurrentCallbacks();
            if (callbacks.xyzi) {
                turn = PlayFrame<PointXYZI>(id, *callbacks.xyzi, xyzi_frame, turn_start, slept_until);
            } else if (callbacks.rawdata) {
                turn =
                    PlayFrame<PointRawData>(id, *callbacks.rawdata, rawdata_frame, turn_start, slept_until);
            } else if (m_buffer.WaitForEnd([this] { return Stopping() || CurrentCallbacks().Any(); })) {
                turn = Turn::End;
            }
        } catch (const std::exception& e) {
            // Copying a frame out of the buffer can run out of memory; playback ends as at the end of data.
            logger->error("PlaybackDevice::PlaybackFunc: playback ends: {}", e.what());
            break;
        }
        if (turn == Turn::End) {
            logger->debug("PlaybackDevice::PlaybackFunc: reading is done, stopping playback");
            break;
        }
    }
    // Not started any more when the signal is seen: a thread it wakes may start the device again.
    m_started = false;
    EmitSignal("a TotalCompleteSignal slot", [](PlaybackDevice& device) { device.TotalCompleteSignal(); });
    detail::MarkDeviceThread(nullptr);
    t_player_of = nullptr;
}

template <class T>
PlaybackDevice::Impl::Turn PlaybackDevice::Impl::PlayFrame(uint32_t& id, const Callback<T>& callback,
                                                           PointCloud<T>& frame, Clock::time_point turn_start,
                                                           std::optional<Clock::time_point>& slept_until) {
    // The wait ends early when the player is stopped or is to play the other point type.
    const auto interrupted = [this] {
        const Callbacks callbacks = CurrentCallbacks();
        const bool plays_t =
            std::is_same_v<T, PointXYZI> ? callbacks.xyzi != nullptr : !callbacks.xyzi && callbacks.rawdata;
        return Stopping() || !plays_t;
    };
    uint32_t file_position = 0;
    FrameStatus status;
    switch (m_buffer.Take<T>(id, frame, file_position, status, interrupted)) {
        case detail::PlaybackBuffer::Fetch::End:
            return Turn::End;
        case detail::PlaybackBuffer::Fetch::Interrupted:
            return Turn::Retry;
        case detail::PlaybackBuffer::Fetch::Frame:
            break;
    }
    if (!WaitWhilePaused()) return Turn::Retry;
    {
        std::lock_guard<std::mutex> lock(m_frame_status_mutex);
        m_frame_status = status;
    }

    Guarded("the point cloud callback", [&] { callback(id, frame); });
    EmitSignal("a FrameCompleteSignal slot",
               [&](PlaybackDevice& device) { device.FrameCompleteSignal(id, m_file_list[file_position]); });

    bool wrapped = false;
    id = m_buffer.Advance(id, wrapped);
    if (wrapped) {
        logger->debug("PlaybackDevice::PlaybackFunc: pointcloud queue is all consumed.");
        logger->debug("Pointcloud queue is cleared");
    }

    const auto interval = std::chrono::milliseconds(1000 / m_fps.load());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - turn_start);
    logger->debug("PlaybackDevice::PlaybackFunc: frame id: {}, elapsed: {}, frame interval: {}", id,
                  static_cast<int32_t>(elapsed.count()), interval.count());
    const auto due = turn_start + interval;
    if (Clock::now() < due && WaitUntil(due)) slept_until = due;
    return Turn::Played;
}

bool PlaybackDevice::Impl::WaitWhilePaused() {
    std::unique_lock<std::mutex> lock(m_player_mutex);
    m_player_wake.wait(lock, [this] { return !m_paused || Stopping(); });
    return !Stopping();
}

bool PlaybackDevice::Impl::WaitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_player_mutex);
    return !m_player_wake.wait_until(lock, deadline, [this] { return Stopping(); });
}

}  // namespace tovan::lidar
