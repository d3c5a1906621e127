#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "../../PointCloud.h"
#include "../FrameStatus.h"

namespace tovan::lidar::detail {

/// The frames a playback device has read ahead, for both point types, each with the position of its file
/// in the device's list, and the hand-off between the reader that fills them and the player that plays
/// them. A frame's id is its position in the buffer. One lock guards everything; the reader and the player
/// wait on condition variables that every change they wait for notifies, so neither polls.
class PlaybackBuffer {
  public:
    static constexpr uint32_t kInitialCapacity = 512;

    /// What the player's wait for a frame ended with.
    enum class Fetch {
        Frame,        ///< the frame was copied out
        End,          ///< reading has finished and there is no such frame
        Interrupted,  ///< the player's interruption condition became true
    };

    /// Tested by a waiting player at every notification; Interrupt() makes it test again.
    using Interruption = std::function<bool()>;

    // Reader side.

    /// True when the frames of T fill the capacity.
    template <class T>
    bool IsFull() const;
    /// Blocks while the frames of T fill the capacity. False when the buffer was closed meanwhile.
    template <class T>
    bool WaitForSpace();
    /// Appends a frame read from the file at `file_position` of the list, without a capacity check:
    /// a .vk file is taken whole. The capacity grows with the frames held, so that the player, which
    /// empties the buffer when it has played every position of the capacity, never empties a frame it
    /// has not played.
    /// `status` holds the frame's packets and times (its id is set when it is taken).
    template <class T>
    void Append(PointCloud<T>&& frame, uint32_t file_position, const FrameStatus& status = {});
    /// No more frames will come.
    void FinishReading();

    // Player side.

    /// Copies frame `id` of T into `out`, its file position into `file_position` and its status into
    /// `status`, waiting while that frame has not been read yet.
    template <class T>
    Fetch Take(uint32_t id, PointCloud<T>& out, uint32_t& file_position, FrameStatus& status,
               const Interruption& interrupted);
    /// Waits until reading has finished (true) or `interrupted` holds (false).
    bool WaitForEnd(const Interruption& interrupted);
    /// The id to play after frame `id`. At the end of the capacity the buffer is emptied, the reader may
    /// go on, and the id starts again at 0; `wrapped` tells whether that happened.
    uint32_t Advance(uint32_t id, bool& wrapped);
    /// Makes a waiting player test its interruption condition again.
    void Interrupt();

    /// Wakes and releases every waiter for good: the reader stops waiting for space.
    void Close();

    uint32_t Capacity() const;

  private:
    template <class T>
    struct Frames {
        std::vector<PointCloud<T>> clouds;
        std::vector<uint32_t> file_positions;  ///< of each cloud, in the device's file list
        std::vector<FrameStatus> statuses;     ///< of each cloud
    };

    template <class T>
    Frames<T>& Of();
    template <class T>
    const Frames<T>& Of() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_frame_added;  ///< the player waits here
    std::condition_variable m_space_freed;  ///< the reader waits here
    Frames<PointXYZI> m_xyzi;
    Frames<PointRawData> m_rawdata;
    uint32_t m_capacity = kInitialCapacity;
    bool m_reading_done = false;
    bool m_closed = false;
};

}  // namespace tovan::lidar::detail
