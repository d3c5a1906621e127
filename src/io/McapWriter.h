#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../Export.h"
#include "../PointCloud.h"

namespace tovan::lidar {

/// How an MCAP file's chunks are compressed.
enum class McapCompression { Zstd, None };

/// Settings of an MCAP file of point clouds.
struct McapWriterOptions {
    std::string topic = "/velka/points";                  ///< the channel every frame is published on
    std::string frame_id = "velka";                       ///< the coordinate frame in each message's header
    McapCompression compression = McapCompression::Zstd;  ///< how each chunk's records are stored
    /// A chunk is closed once its messages take this many bytes (before compression), so memory holds
    /// one chunk plus one frame whatever the file's length.
    std::size_t chunk_bytes = std::size_t{4} << 20;
    /// A frame without points is not written (Write returns false): the empty frame a recording ends in
    /// would otherwise reach ROS tools as a message of width 0.
    bool skip_empty_frames = true;
};

/// The QoS profile written as each channel's "offered_qos_profiles" metadata, in the YAML form rosbag2
/// (ROS 2 Humble and later) records and reads: a list of one profile with the policies as rmw's numbers.
/// It offers what suits a recording played back: reliable (which best-effort and reliable subscribers
/// both accept), volatile, history unknown with depth 0 and infinite deadline, lifespan and lease, as
/// rosbag2 records a publisher's offer.
RANGIX_API const std::string& McapOfferedQosProfiles();

/// Writes frames as ROS 2 sensor_msgs/msg/PointCloud2 messages (CDR, fields x, y, z, intensity as
/// float32) into an MCAP file: ros2 profile, one schema and one channel, compressed chunks each followed
/// by its message index, and a summary (schema, channel, statistics, chunk indexes, summary offsets)
/// so that readers can seek. The channel carries the metadata rosbag2 reads ("offered_qos_profiles").
/// Throws BadFile when the file cannot be created or written, with the file's name; after an error the
/// file is incomplete and further calls throw again.
class RANGIX_API McapWriter {
  public:
    /// Creates (truncating) `filename` and writes the file's header, schema and channel. Throws
    /// std::invalid_argument, before the file is touched, when the topic or frame id is not a valid ROS 2
    /// name (Ros2TopicNameProblem, Ros2FrameIdProblem tell why), and BadFile naming the file when it
    /// cannot be created or written. Not thread-safe: one thread writes a file.
    McapWriter(const std::string& filename, const McapWriterOptions& options = {});
    /// Finishes the file when Close was not called; errors are then lost, so call Close.
    ~McapWriter();
    McapWriter(const McapWriter&) = delete;
    McapWriter& operator=(const McapWriter&) = delete;

    /// Appends one frame; `capture_time_ns` (nanoseconds since 1970, UTC) becomes the message's log
    /// time, publish time and header stamp. Returns false, writing nothing, for a frame without points
    /// when the options skip empty frames.
    bool Write(const PointCloud<PointXYZI>& frame, uint64_t capture_time_ns);
    /// Writes the last chunk, the summary and the footer, and closes the file. Later calls do nothing.
    void Close();

    /// Frames written so far.
    uint64_t MessageCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tovan::lidar
