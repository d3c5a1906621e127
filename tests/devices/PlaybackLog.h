#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/devices/PlaybackDevice.h>

namespace rangix::test {

/// What a playback device delivered: its callback and both signals, recorded on the player thread, for
/// the test thread to await and inspect.
class PlaybackLog {
  public:
    struct Frame {
        unsigned id = 0;
        std::size_t points = 0;
        float tag = 0.0f;  ///< x of the first point (PointXYZI) or its distance code (PointRawData)
    };
    struct Signal {
        unsigned id = 0;
        std::string file;
    };

    /// Called inside the device's callback after the frame was recorded, with its id: lets a test act
    /// on the player thread (pause, stop, throw).
    std::function<void(unsigned)> on_frame;

    /// Registers a callback of T on `device` and connects both signals.
    template <class T>
    void Attach(tovan::lidar::PlaybackDevice& device) {
        device.RegisterPointCloudCallback<T>([this](unsigned id, tovan::lidar::PointCloud<T>& cloud) {
            Record(id, cloud);
            if (on_frame) on_frame(id);
        });
        device.FrameCompleteSignal.connect([this](unsigned id, const std::string& file) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_signals.push_back({id, file});
            m_changed.notify_all();
        });
        device.TotalCompleteSignal.connect([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_totals;
            m_changed.notify_all();
        });
    }

    /// Waits until TotalCompleteSignal has been emitted `count` times; false after a minute.
    bool WaitForTotals(std::size_t count) {
        return WaitFor([&] { return m_totals >= count; });
    }
    /// Waits until `count` FrameCompleteSignals have been emitted; false after a minute.
    bool WaitForSignals(std::size_t count) {
        return WaitFor([&] { return m_signals.size() >= count; });
    }

    std::vector<Frame> Frames() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::vector<Signal> Signals() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_signals;
    }
    std::size_t Totals() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_totals;
    }
    std::vector<unsigned> Ids() const {
        std::vector<unsigned> ids;
        for (const auto& f : Frames()) ids.push_back(f.id);
        return ids;
    }
    std::vector<std::string> FileNames() const {
        std::vector<std::string> files;
        for (const auto& s : Signals()) files.push_back(s.file);
        return files;
    }

  private:
    template <class T>
    void Record(unsigned id, const tovan::lidar::PointCloud<T>& cloud) {
        Frame frame{id, cloud.size(), std::numeric_limits<float>::quiet_NaN()};
        if (!cloud.empty()) {
            if constexpr (std::is_same_v<T, tovan::lidar::PointRawData>) {
                frame.tag = static_cast<float>(cloud.front().raw_data[3]);
            } else {
                frame.tag = cloud.front().x();
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(frame);
        m_changed.notify_all();
    }

    template <class Pred>
    bool WaitFor(Pred done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(1), done);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Frame> m_frames;
    std::vector<Signal> m_signals;
    std::size_t m_totals = 0;
};

/// 0, 1, ..., n - 1.
inline std::vector<unsigned> Iota(unsigned n, unsigned first = 0) {
    std::vector<unsigned> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(first + i);
    return v;
}

}  // namespace rangix::test
