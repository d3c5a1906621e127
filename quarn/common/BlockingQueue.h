#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

/// The foundation every deliverable is built on: concurrency primitives and the UDP client, header-defined.
namespace quarn {

/// An unbounded first-in first-out queue whose consumers block until an element arrives. `Pop` cannot be
/// cancelled: a consumer that must stop is woken by one more `Push` (a sentinel element).
template <class T>
class BlockingQueue {
  public:
    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    /// Appends a copy of `value` and wakes one waiting consumer. Any thread.
    void Push(const T& value) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push(value);
        }
        m_signal.notify_one();
    }

    /// Appends `value`, first discarding the oldest elements while more than `limit` are queued, so a slow
    /// consumer never holds up the producer. Each discarded element is passed to `on_discard(discarded,
    /// next)` under the lock, `next` being the element that becomes the oldest, so the discard can be
    /// recorded where the consumer will see it; the discarded elements are released after the lock. Returns
    /// the number discarded.
    template <class OnDiscard>
    std::size_t PushBounded(T value, std::size_t limit, OnDiscard&& on_discard) {
        std::vector<T> discarded;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            PushBoundedLocked(std::move(value), limit, on_discard, discarded);
        }
        m_signal.notify_one();
        return discarded.size();
    }

    /// `PushBounded` for each element of `values` in order, with one lock and one wake-up for them all, so
    /// that a producer handing over a burst does not wake its consumer once per element. `values` is left
    /// empty (its capacity stays). Returns the number discarded.
    template <class OnDiscard>
    std::size_t PushAllBounded(std::vector<T>& values, std::size_t limit, OnDiscard&& on_discard) {
        if (values.empty()) return 0;
        std::vector<T> discarded;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (T& value : values) PushBoundedLocked(std::move(value), limit, on_discard, discarded);
        }
        values.clear();
        m_signal.notify_one();
        return discarded.size();
    }

    /// Blocks while more than `limit` elements are queued, until `deadline` or until `give_up()` holds, so
    /// a producer can let its consumer catch up before `PushBounded` discards. `give_up` is evaluated under
    /// the queue's lock, again at every `WakeProducers`. True when there is room.
    template <class Clock, class Duration, class GiveUp>
    bool WaitForRoom(std::size_t limit, const std::chrono::time_point<Clock, Duration>& deadline,
                     GiveUp&& give_up) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_producers_waiting;
        m_room.wait_until(lock, deadline, [&] { return m_queue.size() <= limit || give_up(); });
        --m_producers_waiting;
        return m_queue.size() <= limit;
    }

    /// Makes every producer in `WaitForRoom` evaluate its `give_up` again. Any thread.
    void WakeProducers() {
        { std::lock_guard<std::mutex> lock(m_mutex); }
        m_room.notify_all();
    }

    /// Moves every element queued at this moment into `out` (appended, oldest first) without waiting.
    void PopAll(std::vector<T>& out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        out.reserve(out.size() + m_queue.size());
        while (!m_queue.empty()) {
            out.push_back(std::move(m_queue.front()));
            m_queue.pop();
        }
        NotifyRoom();
    }

    /// Blocks until the queue holds an element, then moves the oldest one into `out`.
    void Pop(T& out) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_signal.wait(lock, [this] { return !m_queue.empty(); });
        out = std::move(m_queue.front());
        m_queue.pop();
        NotifyRoom();
    }

    /// Blocks until the queue holds an element, then moves up to `max` of the oldest ones into `out`
    /// (replacing its content), so a consumer takes a burst with one lock and one wake-up.
    void PopBatch(std::vector<T>& out, std::size_t max) {
        out.clear();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_signal.wait(lock, [this] { return !m_queue.empty(); });
        while (!m_queue.empty() && out.size() < max) {
            out.push_back(std::move(m_queue.front()));
            m_queue.pop();
        }
        NotifyRoom();
    }

    /// Drops every element (destroyed under the lock, so their destructors must not use this queue).
    /// Blocked consumers stay blocked.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::queue<T, std::deque<T>>().swap(m_queue);
        NotifyRoom();
    }

    /// Producers now waiting in `WaitForRoom`. Any thread.
    std::size_t ProducersWaiting() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_producers_waiting;
    }

    /// Elements waiting now. Any thread.
    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }

  private:
    /// With the lock held: discards the oldest while more than `limit` are queued, then appends `value`.
    template <class OnDiscard>
    void PushBoundedLocked(T&& value, std::size_t limit, OnDiscard& on_discard, std::vector<T>& discarded) {
        while (m_queue.size() > limit) {
            discarded.push_back(std::move(m_queue.front()));
            m_queue.pop();
            on_discard(discarded.back(), m_queue.empty() ? value : m_queue.front());
        }
        m_queue.push(std::move(value));
    }

    /// With the lock held, after elements left.
    void NotifyRoom() {
        if (m_producers_waiting != 0) m_room.notify_all();
    }

    std::queue<T, std::deque<T>> m_queue;
    mutable std::mutex m_mutex;
    std::condition_variable m_signal;
    std::condition_variable m_room;       ///< producers waiting in WaitForRoom
    std::size_t m_producers_waiting = 0;  ///< under m_mutex
};

}  // namespace quarn
