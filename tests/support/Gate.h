#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace rangix::test {

/// Holds a device's thread (inside a callback) until the test opens it, or until a generous deadline
/// passes, so that a fault fails the test instead of hanging it.
class Gate {
  public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_open; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

}  // namespace rangix::test
