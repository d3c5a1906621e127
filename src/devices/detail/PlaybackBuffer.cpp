/*
 * Holds decoded frames between one thread that appends them and one that takes them by index.
 * Append and FinishReading wake the waits in Take and WaitForEnd, while Advance frees whole
 * batches and wakes WaitForSpace. A frame stays stored after Take has copied it, until Advance
 * passes the capacity and empties the lists of both point types.
 */
#include "PlaybackBuffer.h"

#include <algorithm>
#include <utility>

namespace tovan::lidar::detail {

// Of does not lock, so callers hold m_mutex while they use the reference. The specialisations must
// precede the explicit instantiations at the end, which use them.
template <>
PlaybackBuffer::Frames<PointXYZI>& PlaybackBuffer::Of<PointXYZI>() {
    return m_xyzi;
}
template <>
PlaybackBuffer::Frames<PointRawData>& PlaybackBuffer::Of<PointRawData>() {
    return m_rawdata;
}
template <>
const PlaybackBuffer::Frames<PointXYZI>& PlaybackBuffer::Of<PointXYZI>() const {
    return m_xyzi;
}
template <>
const PlaybackBuffer::Frames<PointRawData>& PlaybackBuffer::Of<PointRawData>() const {
    return m_rawdata;
}

template <class T>
bool PlaybackBuffer::IsFull() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Of<T>().clouds.size() >= m_capacity;
}

template <class T>
bool PlaybackBuffer::WaitForSpace() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Closing ends the wait even when the buffer is still full, hence the separate test of
    // m_closed below.
    m_space_freed.wait(lock, [this] { return m_closed || Of<T>().clouds.size() < m_capacity; });
    return !m_closed;
}

template <class T>
void PlaybackBuffer::Append(PointCloud<T>&& frame, uint32_t file_position, const FrameStatus& status) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& frames = Of<T>();
        frames.clouds.push_back(std::move(frame));
        frames.file_positions.push_back(file_position);
        frames.statuses.push_back(status);
        // The capacity is shared by both point types and never shrinks: 600 frames raise it from
        // 512 to 600, and it stays there after the buffer is emptied.
        m_capacity = std::max<uint32_t>(m_capacity, static_cast<uint32_t>(frames.clouds.size()));
    }
    m_frame_added.notify_all();
}

void PlaybackBuffer::FinishReading() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reading_done = true;
    }
    m_frame_added.notify_all();
}

template <class T>
PlaybackBuffer::Fetch PlaybackBuffer::Take(uint32_t id, PointCloud<T>& out, uint32_t& file_position,
                                           FrameStatus& status, const Interruption& interrupted) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto& frames = Of<T>();
    // The interruption runs with m_mutex held, so it must not call a method of this buffer that
    // locks: the mutex is not recursive.
    m_frame_added.wait(lock, [&] { return id < frames.clouds.size() || m_reading_done || interrupted(); });
    // A stored frame wins over both the end of reading and an interruption, so frames already read
    // can still be taken.
    if (id < frames.clouds.size()) {
        const auto& frame = frames.clouds[id];
        out.assign(frame.begin(), frame.end());
        file_position = frames.file_positions[id];
        status = frames.statuses[id];
        status.frame_id = id;
        return Fetch::Frame;
    }
    return m_reading_done ? Fetch::End : Fetch::Interrupted;
}

bool PlaybackBuffer::WaitForEnd(const Interruption& interrupted) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_frame_added.wait(lock, [&] { return m_reading_done || interrupted(); });
    return m_reading_done;
}

uint32_t PlaybackBuffer::Advance(uint32_t id, bool& wrapped) {
    // The played frames are freed after the lock is released: hundreds of frames take a while to free.
    Frames<PointXYZI> played_xyzi;
    Frames<PointRawData> played_rawdata;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With a capacity of 512, id 510 gives 511, and id 511 gives 512, which wraps to 0.
        wrapped = ++id >= m_capacity;
        if (!wrapped) return id;
        std::swap(played_xyzi, m_xyzi);
        std::swap(played_rawdata, m_rawdata);
    }
    m_space_freed.notify_all();
    return 0;
}

void PlaybackBuffer::Interrupt() {
    // Taking the lock orders the change the player is to notice before its next test of the condition.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_frame_added.notify_all();
}

void PlaybackBuffer::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_space_freed.notify_all();
    // The waits on this condition do not test m_closed, so a player leaves only once its
    // interruption holds, reading is done or its frame is there.
    m_frame_added.notify_all();
}

uint32_t PlaybackBuffer::Capacity() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity;
}

// The template bodies are in this source file, so other sources can link only to the point types
// instantiated here.
template bool PlaybackBuffer::IsFull<PointXYZI>() const;
template bool PlaybackBuffer::IsFull<PointRawData>() const;
template bool PlaybackBuffer::WaitForSpace<PointXYZI>();
template bool PlaybackBuffer::WaitForSpace<PointRawData>();
template void PlaybackBuffer::Append<PointXYZI>(PointCloud<PointXYZI>&&, uint32_t, const FrameStatus&);
template void PlaybackBuffer::Append<PointRawData>(PointCloud<PointRawData>&&, uint32_t, const FrameStatus&);
template PlaybackBuffer::Fetch PlaybackBuffer::Take<PointXYZI>(uint32_t, PointCloud<PointXYZI>&, uint32_t&,
                                                               FrameStatus&, const Interruption&);
template PlaybackBuffer::Fetch PlaybackBuffer::Take<PointRawData>(uint32_t, PointCloud<PointRawData>&,
                                                                  uint32_t&, FrameStatus&,
                                                                  const Interruption&);

}  // namespace tovan::lidar::detail
