// CDR layout of sensor_msgs/msg/PointCloud2. CDR aligns every primitive to its own size, counted from the
// first byte after the 4-byte encapsulation header; strings are a uint32 length that includes a
// terminating NUL, then the characters and the NUL; sequences are a uint32 element count, then the
// elements.
#include "Ros2PointCloud.h"

#include <cmath>

namespace tovan::lidar::detail {
namespace {

// Encodes a point cloud as a CDR PointCloud2 message and supplies the message definition text.
// Encode walks the fields in order through a CdrCursor, which writes them when it has a buffer and
// merely advances its position when it has none. PointCloud2CdrSize uses the counting form and
// AppendPointCloud2Cdr the writing form, so a caller can learn the exact size first, provided the
// point count and frame_id are the same in both calls. Points are copied as one block of memory,
// which ties PointXYZI's layout to the field list.
constexpr std::size_t kEncapsulationBytes = 4;
constexpr uint32_t kPointStep = 16;
constexpr uint8_t kFloat32 = 7;  // PointField::FLOAT32
// The order gives the byte offsets 0, 4, 8 and 12 that Encode announces, so it has to match the
// order of the floats in a point.
constexpr const char* kFieldNames[] = {"x", "y", "z", "intensity"};

// Encode copies points * kPointStep bytes straight from the cloud; a larger or padded point type
// would shift every point after the first.
static_assert(sizeof(PointXYZI) == kPointStep, "PointXYZI must be four packed floats");

/// Tracks the CDR position so that alignment padding can be counted or written.
class CdrCursor {
  public:
    // A null `out` selects counting. The buffer is not owned and must outlive the cursor.
    explicit CdrCursor(ByteBuffer* out) : m_out(out) {}

    void Align(std::size_t to) {
        // At position 5 with `to` 4 this is (4 - 1) % 4 = 3; at position 8 the outer modulo turns
        // 4 into 0, so an aligned position gets no padding.
        const std::size_t pad = (to - m_pos % to) % to;
        if (m_out) m_out->Zeros(pad);
        m_pos += pad;
    }
    void U8(uint8_t v) {
        if (m_out) m_out->U8(v);
        m_pos += 1;
    }
    void U32(uint32_t v) {
        Align(4);
        if (m_out) m_out->U32(v);
        m_pos += 4;
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    // "x" is written as length 2 and two bytes, so a U32 that follows gets two bytes of padding.
    void String(const std::string& s) {
        U32(static_cast<uint32_t>(s.size() + 1));
        if (m_out) {
            m_out->Bytes(s.data(), s.size());
            m_out->U8(0);
        }
        m_pos += s.size() + 1;
    }
    // Adds neither padding nor a length: the caller writes the count first. When counting, `data`
    // is not read and may be null.
    void Bytes(const void* data, std::size_t size) {
        if (m_out) m_out->Bytes(data, size);
        m_pos += size;
    }
    std::size_t Position() const { return m_pos; }

  private:
    ByteBuffer* m_out;
    // Counted from the end of the encapsulation header, not from the start of the buffer.
    std::size_t m_pos = 0;
};

// Intensity is not tested, so a NaN there leaves the cloud dense. An empty cloud counts as finite.
bool AllFinite(const PointCloud<PointXYZI>& cloud) {
    for (const auto& p : cloud) {
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) return false;
    }
    return true;
}

/// One pass serves both counting (no output) and writing, so the size cannot drift from the bytes.
void Encode(CdrCursor& cdr, const PointCloud<PointXYZI>* cloud, std::size_t points, uint64_t stamp_ns,
            const std::string& frame_id) {
    // builtin_interfaces/Time keeps whole seconds in an int32.
    cdr.I32(static_cast<int32_t>(stamp_ns / 1000000000u));
    // A stamp of 1500000000 ns becomes 1 second and 500000000 nanoseconds.
    cdr.U32(static_cast<uint32_t>(stamp_ns % 1000000000u));
    cdr.String(frame_id);
    cdr.U32(1);                              // height: one row, an unordered cloud
    cdr.U32(static_cast<uint32_t>(points));  // width
    cdr.U32(4);                              // fields
    uint32_t offset = 0;
    // Each entry starts with a string length, so it is aligned to 4: "x" starts at a multiple of 4
    // and takes 4 + 2 + 2 (padding) + 4 + 1 + 3 (padding) + 4 = 20 bytes.
    for (const char* name : kFieldNames) {
        cdr.String(name);
        cdr.U32(offset);
        cdr.U8(kFloat32);
        cdr.U32(1);
        offset += 4;
    }
    cdr.U8(0);  // is_bigendian
    cdr.U32(kPointStep);
    // With a single row, the row and the whole data have the same length. The product has to fit
    // 32 bits, which means fewer than 268435456 points.
    cdr.U32(static_cast<uint32_t>(points * kPointStep));  // row_step
    cdr.U32(static_cast<uint32_t>(points * kPointStep));  // data length
    if (cloud) {
        // The floats go out in the host's byte order, which has to be little-endian to agree with
        // is_bigendian above.
        cdr.Bytes(cloud->data(), points * kPointStep);
    } else {
        cdr.Bytes(nullptr, points * kPointStep);
    }
    // The flag is 0 when counting, which doesn't matter because it takes one byte either way.
    cdr.U8(cloud && AllFinite(*cloud) ? 1 : 0);  // is_dense
}

}  // namespace

const char* const kPointCloud2TypeName = "sensor_msgs/msg/PointCloud2";

const std::string& PointCloud2Definition() {
    // Begins with a line feed, so a blank line separates it from the text before, which already
    // ends in one.
    static const std::string separator =
        "\n================================================================================\n";
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::string text =
        "# This message holds a collection of N-dimensional points, which may\n"
        "# contain additional information such as normals, intensity, etc. The\n"
        "# point data is stored as a binary blob, its layout described by the\n"
        "# contents of the \"fields\" array.\n"
        "#\n"
        "# The point cloud data may be organized 2d (image-like) or 1d (unordered).\n"
        "# Point clouds organized as 2d images may be produced by camera depth sensors\n"
        "# such as stereo or time-of-flight.\n"
        "\n"
        "# Time of sensor data acquisition, and the coordinate frame ID (for 3d points).\n"
        "std_msgs/Header header\n"
        "\n"
        "# 2D structure of the point cloud. If the cloud is unordered, height is\n"
        "# 1 and width is the length of the point cloud.\n"
        "uint32 height\n"
        "uint32 width\n"
        "\n"
        "# Describes the channels and their layout in the binary data blob.\n"
        "PointField[] fields\n"
        "\n"
        "bool    is_bigendian # Is this data bigendian?\n"
        "uint32  point_step   # Length of a point in bytes\n"
        "uint32  row_step     # Length of a row in bytes\n"
        "uint8[] data         # Actual point data, size is (row_step*height)\n"
        "\n"
        "bool is_dense        # True if there are no invalid points\n" +
        separator +
        "MSG: std_msgs/Header\n"
        "# Standard metadata for higher-level stamped data types.\n"
        "# This is generally used to communicate timestamped data\n"
        "# in a particular coordinate frame.\n"
        "\n"
        "# Two-integer timestamp that is expressed as seconds and nanoseconds.\n"
        "builtin_interfaces/Time stamp\n"
        "\n"
        "# Transform frame with which this data is associated.\n"
        "string frame_id\n" +
        separator +
        "MSG: builtin_interfaces/Time\n"
        "# This message communicates ROS Time defined here:\n"
        "# https://design.ros2.org/articles/clock_and_time.html\n"
        "\n"
        "# The seconds component, valid over all int32 values.\n"
        "int32 sec\n"
        "\n"
        "# The nanoseconds component, valid in the range [0, 1e9).\n"
        "uint32 nanosec\n" +
        separator +
        "MSG: sensor_msgs/PointField\n"
        "# This message holds the description of one point entry in the\n"
        "# PointCloud2 message format.\n"
        "uint8 INT8    = 1\n"
        "uint8 UINT8   = 2\n"
        "uint8 INT16   = 3\n"
        "uint8 UINT16  = 4\n"
        "uint8 INT32   = 5\n"
        "uint8 UINT32  = 6\n"
        "uint8 FLOAT32 = 7\n"
        "uint8 FLOAT64 = 8\n"
        "\n"
        "# Common PointField names are x, y, z, intensity, rgb, rgba\n"
        "string name      # Name of field\n"
        "uint32 offset    # Offset from start of point struct\n"
        "uint8  datatype  # Datatype enumeration, see above\n"
        "uint32 count     # How many elements in the field\n";
    return text;
}

std::size_t PointCloud2CdrSize(std::size_t points, const std::string& frame_id) {
    CdrCursor counter(nullptr);
    // The stamp has a fixed width, so 0 gives the right size for any time. One point in a frame
    // named "lidar" ends at position 153, which makes 157 bytes with the encapsulation header.
    Encode(counter, nullptr, points, 0, frame_id);
    return kEncapsulationBytes + counter.Position();
}

void AppendPointCloud2Cdr(ByteBuffer& out, const PointCloud<PointXYZI>& cloud, uint64_t stamp_ns,
                          const std::string& frame_id) {
    // Encapsulation: CDR_LE, no options.
    const uint8_t encapsulation[kEncapsulationBytes] = {0x00, 0x01, 0x00, 0x00};
    // Written directly to the buffer, because alignment starts after these 4 bytes. The new cursor
    // starts at 0 however much `out` already holds, so the message can follow other records at any
    // offset.
    out.Bytes(encapsulation, sizeof encapsulation);
    CdrCursor cdr(&out);
    Encode(cdr, &cloud, cloud.size(), stamp_ns, frame_id);
}

}  // namespace tovan::lidar::detail
