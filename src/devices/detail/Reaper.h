#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tovan::lidar {

class Device;

namespace detail {

/// Finishes, on a thread of its own, clean-up that cannot run on the thread that asks for it: a device
/// removed or destroyed from inside its own callback cannot join the thread the callback runs on. The
/// reaper's thread runs only while it has work, and whoever starts the next one, or the reaper's
/// destruction at process exit, joins it.
class Reaper {
  public:
    static Reaper& Instance();

    /// Runs `work` on the reaper's thread, after every piece of work handed in before it.
    void Hand(std::function<void()> work);
    /// Joins `thread` on the reaper's thread.
    void Join(std::thread thread);

    ~Reaper();

  private:
    Reaper() = default;
    void Run();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_work;
    bool m_running = false;
    std::thread m_thread;
};

/// Marks the calling thread as one on which `device` calls the application (its callbacks and signals),
/// or clears the mark with null.
void MarkDeviceThread(const Device* device);
/// The device whose callbacks run on the calling thread, or null.
const Device* DeviceOfThisThread();

}  // namespace detail
}  // namespace tovan::lidar
