#include "DeviceLifetime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rangix::python {
namespace {

// Touched with the GIL held only.
std::map<int, std::function<void()>>& Alive() {
    static auto* alive = new std::map<int, std::function<void()>>();
    return *alive;
}

int g_next_token = 0;

/// One thread that runs the work a device's own thread must not do. It starts with its first job and is
/// joined at interpreter exit (and started again should a job come later).
class Janitor {
  public:
    void Post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (!m_running) {
            if (m_thread.joinable()) m_thread.join();  // it has left its loop: joining takes no time
            m_running = true;
            m_thread = std::thread([this] { Run(); });
        }
        m_wake.notify_one();
    }

    /// Runs what was posted, then joins the thread. Called with the GIL released.
    void Drain() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_draining = true;
            thread = std::move(m_thread);
        }
        m_wake.notify_all();
        if (thread.joinable()) thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_draining = false;
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_draining || !m_jobs.empty(); });
            if (m_jobs.empty()) {
                m_running = false;
                return;
            }
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A device that fails to stop here has nobody to tell; the next job must still run.
            }
            job = nullptr;  // whatever the job held goes here, off the device's thread
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::thread m_thread;
    bool m_draining = false;
    bool m_running = false;
};

// Never destroyed: a static's destructor would run after the interpreter, with the thread maybe joinable.
Janitor& TheJanitor() {
    static auto* janitor = new Janitor();
    return *janitor;
}

std::atomic<bool> g_iterators_released{false};
std::mutex g_waiters_mutex;
std::condition_variable g_waiters_left;
int g_waiters = 0;

void StopAllDevices() {
    // Stopping one device may release others (through the references its callback held), which then
    // forget themselves: each is looked up again before it is stopped.
    std::vector<int> tokens;
    for (const auto& entry : Alive()) tokens.push_back(entry.first);
    for (const int token : tokens) {
        const auto found = Alive().find(token);
        if (found == Alive().end()) continue;
        const std::function<void()> stop = found->second;
        stop();
    }
    py::gil_scoped_release unlocked;
    TheJanitor().Drain();
}

/// Runs when the main thread has finished, before the interpreter waits for non-daemon threads: every
/// iterator blocked in frames() ends, and the interpreter goes on only once their threads hold Python
/// again (a thread still waiting without the GIL could otherwise wake up in a finalising interpreter).
void ReleaseIterators() {
    g_iterators_released.store(true);
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(g_waiters_mutex);
    // A waiter notices the release within one of its waiting slices; the bound only guards against a
    // thread that never comes back.
    g_waiters_left.wait_for(lock, std::chrono::seconds(10), [] { return g_waiters == 0; });
}

}  // namespace

int RememberForExit(std::function<void()> stop) {
    const int token = g_next_token++;
    Alive().emplace(token, std::move(stop));
    return token;
}

void ForgetForExit(int token) { Alive().erase(token); }

void RunOffDeviceThread(std::function<void()> job) { TheJanitor().Post(std::move(job)); }

bool IteratorsReleased() { return g_iterators_released.load(); }

IteratorWaitScope::IteratorWaitScope() {
    std::lock_guard<std::mutex> lock(g_waiters_mutex);
    ++g_waiters;
}

IteratorWaitScope::~IteratorWaitScope() {
    {
        std::lock_guard<std::mutex> lock(g_waiters_mutex);
        --g_waiters;
    }
    g_waiters_left.notify_all();
}

void RegisterExitHandler(py::module_& m) {
    m.def("_stop_all_devices", &StopAllDevices);
    m.def("_release_iterators", &ReleaseIterators);
    py::module_::import("atexit").attr("register")(m.attr("_stop_all_devices"));
    // Called by the threading module when the main thread has finished, before non-daemon threads are
    // joined (the hook concurrent.futures uses for the same reason).
    const py::module_ threading = py::module_::import("threading");
    if (!py::hasattr(threading, "_register_atexit")) return;
    try {
        threading.attr("_register_atexit")(m.attr("_release_iterators"));
    } catch (py::error_already_set&) {
        // Imported while the interpreter is already shutting down: there is nothing left to release.
    }
}

}  // namespace rangix::python
