#include "FramePipeline.h"

#include <sched.h>

#include <system_error>
#include <utility>

namespace cloudconv {
namespace {

using tovan::lidar::PacketTime;
using Cloud = tovan::lidar::PointCloud<tovan::lidar::PointXYZI>;

/// Gives `frame` the caller's frame and the caller the frame's former storage, emptied.
void Exchange(PendingFrame& frame, std::size_t index, uint64_t capture_ns, Cloud& cloud,
              std::vector<PacketTime>& packet_times) {
    frame.index = index;
    frame.capture_ns = capture_ns;
    frame.cloud.swap(cloud);
    frame.packet_times.swap(packet_times);
    cloud.clear();
    packet_times.clear();
}

/// The cores this process may run on (a `taskset` narrows them), at least 1.
std::size_t UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace

FramePipeline::FramePipeline(Writer write, bool threaded) : m_write(std::move(write)), m_threaded(threaded) {}

FramePipeline::~FramePipeline() { Join(); }

void FramePipeline::Hand(std::size_t index, uint64_t capture_ns, Cloud& cloud,
                         std::vector<PacketTime>& packet_times) {
    if (m_threaded && !m_thread.joinable()) StartThread();
    if (!m_threaded) {
        // The caller's storage goes out and comes back: a conversion without a thread reuses one frame.
        PendingFrame& frame = m_frames[0];
        Exchange(frame, index, capture_ns, cloud, packet_times);
        try {
            m_write(frame);
        } catch (...) {
            cloud.swap(frame.cloud);
            packet_times.swap(frame.packet_times);
            throw;
        }
        cloud.swap(frame.cloud);
        packet_times.swap(frame.packet_times);
        cloud.clear();
        packet_times.clear();
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_handed < kInFlight || m_error; });
    if (m_error) std::rethrow_exception(m_error);
    // The writer touches only the frames handed over, so this one is the caller's until it is counted.
    PendingFrame& frame = m_frames[(m_oldest + m_handed) % kInFlight];
    lock.unlock();
    Exchange(frame, index, capture_ns, cloud, packet_times);
    lock.lock();
    ++m_handed;
    lock.unlock();
    m_changed.notify_all();
}

void FramePipeline::Finish() {
    Join();
    if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
}

void FramePipeline::StartThread() {
    try {
        m_thread = std::thread([this] { WriteOnThread(); });
    } catch (const std::system_error&) {
        // No thread to be had: the frames are written as they come, as without one.
        m_threaded = false;
    }
}

void FramePipeline::Join() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void FramePipeline::WriteOnThread() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_handed > 0 || m_closing; });
        if (m_handed == 0) return;
        PendingFrame& frame = m_frames[m_oldest];
        // After an error the rest is passed over: the caller learns of it at its next hand-over.
        const bool write = !m_error;
        lock.unlock();
        std::exception_ptr error;
        if (write) {
            try {
                m_write(frame);
            } catch (...) {
                error = std::current_exception();
            }
        }
        lock.lock();
        if (error) m_error = error;
        m_oldest = (m_oldest + 1) % kInFlight;
        --m_handed;
        lock.unlock();
        m_changed.notify_all();
        lock.lock();
    }
}

bool WorthAWriterThread(std::size_t files_at_once) { return 2 * files_at_once <= UsableCores(); }

}  // namespace cloudconv
