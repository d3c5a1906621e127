/*
 * Queues clean-up work and runs it in order on one background thread, which Hand starts when none
 * is running and which ends once the queue is empty. A single mutex guards the queue, the running
 * flag and the thread handle; the work itself runs without it, so a piece of work may hand in
 * more. Apart from that, each thread holds its own mark for the device it serves.
 */
#include "Reaper.h"

#include <exception>
#include <memory>

#include <pthread.h>

#include <quarn/logging/Logging.h>

namespace tovan::lidar::detail {

namespace {

thread_local const Device* t_device_of_thread = nullptr;

}  // namespace

Reaper& Reaper::Instance() {
    static Reaper reaper;
    return reaper;
}

void Reaper::Hand(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_work.push_back(std::move(work));
    if (m_running) return;
    // The previous thread found no work and has ended, or is about to: it takes the lock no more.
    if (m_thread.joinable()) m_thread.join();
    m_running = true;
    m_thread = std::thread(&Reaper::Run, this);
    pthread_setname_np(m_thread.native_handle(), "rangix-reaper");
}

void Reaper::Join(std::thread thread) {
    // std::function needs a copyable target and std::thread can only be moved, hence the shared
    // pointer.
    auto shared = std::make_shared<std::thread>(std::move(thread));
    Hand([shared] {
        if (shared->joinable()) shared->join();
    });
}

void Reaper::Run() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_work.empty()) {
                // Cleared under the same lock that found the queue empty: a later Hand sees false
                // and starts a thread, so no work is stranded.
                m_running = false;
                return;
            }
            work = std::move(m_work.front());
            m_work.pop_front();
        }
        try {
            work();
        } catch (const std::exception& e) {
            quarn::logging::GetLoggerForCurrentModule()->error("Deferred clean-up failed: {}", e.what());
        } catch (...) {
            quarn::logging::GetLoggerForCurrentModule()->error("Deferred clean-up failed");
        }
    }
}

Reaper::~Reaper() {
    std::thread last;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Joining with the lock held would deadlock, since Run needs it to drain the queue.
        last = std::move(m_thread);
    }
    // Work handed in by then is done before the thread ends.
    if (last.joinable()) last.join();
}

void MarkDeviceThread(const Device* device) { t_device_of_thread = device; }

const Device* DeviceOfThisThread() { return t_device_of_thread; }

}  // namespace tovan::lidar::detail
