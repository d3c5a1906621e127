#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "../../DeviceParams.h"
#include "../../PointCloud.h"
#include "../../processing/Decoding.h"
#include "../../processing/detail/Decoder.h"
#include "../PacketTime.h"
#include "PagePrefetcher.h"
#include "Prefault.h"

namespace tovan::lidar::detail {

/// Bytes one measurement packet takes in the smallest file that stores it with a capture time (a source
/// file's record); bounds the points the rest of a file can hold.
constexpr uint64_t kSmallestStoredPacket = sizeof(VelkaPacketHeader) + VELKA_FPGA_RAW_DATA_SIZE;

/// How much to reserve for the next frame. The first estimate sizes the first frame; later frames reserve
/// a quarter more than the larger of the two frames before, never more than the estimate or than the rest
/// of the file can hold. The scan direction alternates, and a sweep one way need not hold as many packets
/// as the sweep back, so sizing from the last frame alone would make every other frame reallocate (and
/// copy) itself; a flag that flips every packet still cannot make thousands of frames each reserve the
/// full estimate.
class FrameReservation {
  public:
    FrameReservation(uint64_t estimate, uint64_t file_bytes)
        : m_estimate(estimate), m_remaining(file_bytes) {}

    void Consumed(uint64_t bytes) { m_remaining -= std::min(m_remaining, bytes); }
    void Completed(std::size_t frame_points) {
        m_before_last = m_last;
        m_last = frame_points;
        const uint64_t larger = std::max(m_last, m_before_last);
        m_previous = larger + larger / 4 + kMinimum;
    }

    uint64_t Next() const {
        const uint64_t in_rest = m_remaining / kSmallestStoredPacket * POINTS_NUMBER_PER_PFGA_PACKET;
        return std::min({m_estimate, m_previous, in_rest});
    }
    /// Points the next frame will most likely hold: as many as the last sweep in the same direction, the
    /// frame before the last; 0 until there was one.
    uint64_t Expected() const { return std::min(m_before_last, Next()); }
    /// The same for the frame after the next one, which sweeps the way the last frame did.
    uint64_t ExpectedAfterNext() const { return std::min(m_last, Next()); }

  private:
    static constexpr uint64_t kMinimum = 4 * POINTS_NUMBER_PER_PFGA_PACKET;
    uint64_t m_estimate;
    uint64_t m_remaining;
    uint64_t m_last = 0;         ///< points of the frame before
    uint64_t m_before_last = 0;  ///< points of the frame before that
    uint64_t m_previous = UINT64_MAX;
};

/// Frames kept in the caller's list: each frame gets a cloud of its own, and the per-frame function sees
/// it in place.
///
/// Each kept frame is fresh memory, and mapping it page by page as the decoder first writes it costs more
/// than decoding. So the block of the frame after the current one is reserved when the current one
/// starts, and the pages it will most likely fill are mapped on another thread while the current frame is
/// decoded; what that thread has not reached when the frame starts is mapped in one go. The rest of a
/// reservation is left to be mapped only if written, so that kept frames take no more memory than they
/// hold.
template <class T>
class CollectedFrames {
  public:
    CollectedFrames(std::vector<PointCloud<T>>& clouds, const std::function<bool(PointCloud<T>&)>& callback)
        : m_clouds(clouds), m_callback(callback) {
        m_clouds.clear();
    }

    void Start(const FrameReservation& reservation) {
        m_clouds.push_back(TakePrepared(reservation));
        Prepare(reservation);
    }
    PointCloud<T>& Current() { return m_clouds.back(); }
    bool Complete() { return !m_callback || m_callback(m_clouds.back()); }
    /// The block prepared for a frame that will not come is given back.
    void Finish() {
        m_prefetcher.Take();
        PointCloud<T>().swap(m_next);
    }

  private:
    /// The cloud prepared for this frame, with the pages the prefetcher did not reach mapped now; a new one
    /// where none was prepared or it is too small for the reservation.
    PointCloud<T> TakePrepared(const FrameReservation& reservation) {
        const auto rest = m_prefetcher.Take();
        const auto points = static_cast<std::size_t>(reservation.Next());
        PointCloud<T> cloud;
        cloud.swap(m_next);
        if (cloud.capacity() >= points) {
            PrefaultForWriting(rest.data, rest.bytes);
        } else {
            cloud.reserve(points);
            PrefaultForWriting(cloud.data(), static_cast<std::size_t>(reservation.Expected()) * sizeof(T));
        }
        return cloud;
    }

    /// Reserves the next frame's block as large as this one's and has its likely pages mapped meanwhile.
    void Prepare(const FrameReservation& reservation) {
        m_next.reserve(static_cast<std::size_t>(reservation.Next()));
        m_prefetcher.Prefetch(m_next.data(),
                              static_cast<std::size_t>(reservation.ExpectedAfterNext()) * sizeof(T));
    }

    std::vector<PointCloud<T>>& m_clouds;
    const std::function<bool(PointCloud<T>&)>& m_callback;
    PointCloud<T> m_next;
    PagePrefetcher m_prefetcher;  ///< declared last: joined before the block it may be mapping is freed
};

/// Frames handed on one by one in a single cloud: whatever capacity the function leaves in it is reused
/// for the next frame, so a reading whose function only looks at the frames allocates once.
template <class T>
class StreamedFrames {
  public:
    explicit StreamedFrames(const std::function<bool(PointCloud<T>&, bool)>& on_frame)
        : m_on_frame(on_frame) {}

    void Start(const FrameReservation& reservation) {
        m_cloud.clear();
        m_cloud.reserve(static_cast<std::size_t>(reservation.Next()));
    }
    PointCloud<T>& Current() { return m_cloud; }
    bool Complete() {
        ++m_passed;
        return m_on_frame(m_cloud, true);
    }
    /// Hands on the frame under construction when the file ended, unless it holds no points: a recording
    /// that stopped right after a frame completed (every one a live scanner makes) ends with such a frame,
    /// and it is no frame at all.
    void Finish() {
        if (m_cloud.empty()) return;
        ++m_passed;
        m_on_frame(m_cloud, false);
    }
    std::size_t Passed() const { return m_passed; }

  private:
    const std::function<bool(PointCloud<T>&, bool)>& m_on_frame;
    PointCloud<T> m_cloud;
    std::size_t m_passed = 0;
};

/// Decodes a stream of measurement packets into frames, cut where the scan direction flips: the one
/// decode-and-cut loop of every file reader. `Status` receives the packets and capture times of the frame
/// being passed on (fields frame_packets, frame_first_capture_ns, frame_last_capture_ns).
template <class T, class Frames, class Status>
class FrameAssembler {
  public:
    FrameAssembler(const VelkaDeviceParameter& dev_param, Frames& frames, FrameReservation& reservation,
                   Status& status)
        : m_decoder(dev_param), m_frames(frames), m_reservation(reservation), m_status(status) {
        m_frames.Start(m_reservation);
    }

    /// Adds one packet captured at `capture_ns` (nanoseconds since 1970, UTC). Returns false when the
    /// frames' owner stopped the reading at a completed frame.
    bool Add(const VelkaFPGAData& packet, uint64_t capture_ns) {
        if (m_packets++ == 0) m_first_ns = capture_ns;
        m_last_ns = capture_ns;
        uint32_t point_idx = 0;
        m_decoder.Decode(packet, point_idx, m_frames.Current());
        m_packet_times.push_back({m_frames.Current().size(), capture_ns});
        if (!CheckFrame(packet, m_direction, m_channel)) return true;
        m_reservation.Completed(m_frames.Current().size());
        PublishFrame();
        if (!m_frames.Complete()) return false;
        m_frames.Start(m_reservation);
        m_packets = 0;
        m_first_ns = m_last_ns = 0;
        m_packet_times.clear();
        return true;
    }

    /// The file ended: the frame under construction is passed on as the last one.
    void Finish() {
        PublishFrame();
        m_frames.Finish();
    }

  private:
    /// Tells the frame about to be passed on its packets and capture times.
    void PublishFrame() {
        m_status.frame_packets = m_packets;
        m_status.frame_first_capture_ns = m_first_ns;
        m_status.frame_last_capture_ns = m_last_ns;
        // Swapped rather than copied: the status's list of the frame before is cleared and reused.
        m_status.frame_packet_times.swap(m_packet_times);
    }

    const processing::detail::Decoder m_decoder;
    Frames& m_frames;
    FrameReservation& m_reservation;
    Status& m_status;
    int32_t m_direction = -1;
    int32_t m_channel = -1;
    uint32_t m_packets = 0;
    uint64_t m_first_ns = 0;
    uint64_t m_last_ns = 0;
    std::vector<PacketTime> m_packet_times;
};

}  // namespace tovan::lidar::detail
