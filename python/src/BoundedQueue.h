#pragma once

// A small first-in first-out queue between one producing thread and Python. Closing it wakes every waiter
// on both sides, so neither a producer blocked on a full queue nor a consumer blocked on an empty one can
// outlive a close.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace rangix::python {

template <class T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : m_capacity(capacity > 0 ? capacity : 1) {}

    /// Waits for room, then appends. False, dropping `value`, once the queue is closed.
    bool Push(T value) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_not_full.wait(lock, [this] { return m_closed || m_items.size() < m_capacity; });
        if (m_closed) return false;
        m_items.push_back(std::move(value));
        lock.unlock();
        m_not_empty.notify_one();
        return true;
    }

    /// Appends without waiting; when the queue is full the oldest element makes room and is counted as
    /// dropped. False once the queue is closed.
    bool PushDroppingOldest(T value) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_closed) return false;
        std::optional<T> dropped;
        if (m_items.size() >= m_capacity) {
            dropped.emplace(std::move(m_items.front()));
            m_items.pop_front();
            ++m_dropped;
        }
        m_items.push_back(std::move(value));
        lock.unlock();
        m_not_empty.notify_one();
        return true;
    }

    /// Waits for an element. Empty once the queue is closed and drained.
    std::optional<T> Pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_not_empty.wait(lock, [this] { return m_closed || !m_items.empty(); });
        return TakeFront(lock);
    }

    /// As Pop, giving up after `timeout`; `timed_out` tells a time-out from a closed, drained queue.
    template <class Rep, class Period>
    std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout, bool& timed_out) {
        std::unique_lock<std::mutex> lock(m_mutex);
        timed_out = !m_not_empty.wait_for(lock, timeout, [this] { return m_closed || !m_items.empty(); });
        return TakeFront(lock);
    }

    /// Ends the queue: pushes fail from now on; elements already queued can still be popped.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        m_not_full.notify_all();
        m_not_empty.notify_all();
    }

    /// Closes the queue and discards what it holds.
    void CloseAndClear() {
        std::deque<T> discarded;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
            discarded.swap(m_items);
        }
        m_not_full.notify_all();
        m_not_empty.notify_all();
    }

    bool IsClosed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }

    std::size_t Dropped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }

    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

  private:
    std::optional<T> TakeFront(std::unique_lock<std::mutex>& lock) {
        if (m_items.empty()) return std::nullopt;
        std::optional<T> value(std::move(m_items.front()));
        m_items.pop_front();
        lock.unlock();
        m_not_full.notify_one();
        return value;
    }

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_not_full;
    std::condition_variable m_not_empty;
    std::deque<T> m_items;
    std::size_t m_dropped = 0;
    bool m_closed = false;
};

}  // namespace rangix::python
