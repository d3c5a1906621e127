#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quarn {

/// A counting semaphore without time-out. Permits given while nobody waits stay counted.
class Semaphore {
  public:
    /// A semaphore holding `count` permits.
    explicit Semaphore(int count = 0) : m_count(count) {}
    ~Semaphore() { Reset(); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// Adds one permit and wakes one waiter.
    void Notify() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_cv.notify_one();
    }

    /// Blocks until a permit is available, then takes it.
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_count > 0; });
        --m_count;
    }

    /// Discards every permit. Waiters are woken but find no permit, so they keep waiting.
    void Reset() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_count = 0;
        }
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int32_t m_count;
};

}  // namespace quarn
