#include "SourceFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "../Exceptions.h"
#include "../processing/Decoding.h"
#include "../processing/detail/Decoder.h"

namespace tovan::lidar {
namespace {

constexpr uint32_t kRecordHeaderSize = sizeof(VelkaPacketHeader);
constexpr uint32_t kRecordSize = kRecordHeaderSize + VELKA_FPGA_RAW_DATA_SIZE;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
constexpr std::size_t kFirstReadChunk = std::size_t{1} << 16;

// The estimate only sizes a reservation. This bound sits above anything the formula gives for real
// settings (factor 1, 500 lines, 15 echoes: 9.6 million points), so it only clips hostile headers.
constexpr double kMaxFramePoints = 10'000'000.0;

/// Reads a stream in large chunks: a recording is read record by record, and one read call per record
/// would cost more than decoding it. The buffer starts small and doubles with every refill up to its
/// full size, so that a short file is not read through a megabyte of freshly allocated memory.
class ChunkReader {
  public:
    explicit ChunkReader(std::ifstream& ifs) : m_ifs(ifs) {}

    /// Copies up to `size` bytes into `dst`; returns the number copied (fewer only at the end of file).
    std::size_t Read(void* dst, std::size_t size) {
        auto* out = static_cast<char*>(dst);
        std::size_t done = 0;
        while (done < size) {
            if (m_pos == m_end && !Refill()) break;
            const std::size_t n = std::min(size - done, m_end - m_pos);
            std::memcpy(out + done, m_buffer.get() + m_pos, n);
            m_pos += n;
            done += n;
        }
        return done;
    }

  private:
    bool Refill() {
        if (!m_ifs) return false;
        if (m_capacity < kReadChunk) {
            m_capacity = m_capacity == 0 ? kFirstReadChunk : std::min(2 * m_capacity, kReadChunk);
            m_buffer.reset(new char[m_capacity]);
        }
        m_ifs.read(m_buffer.get(), static_cast<std::streamsize>(m_capacity));
        m_pos = 0;
        m_end = static_cast<std::size_t>(m_ifs.gcount());
        return m_end > 0;
    }

    std::ifstream& m_ifs;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

bool AnnouncesFPGAPacket(const VelkaPacketHeader& header) {
    return header.capture_len == VELKA_FPGA_RAW_DATA_SIZE;
}

/// Points that the records left in a file of `bytes` bytes can hold at most.
uint64_t PointsInBytes(uint64_t bytes) { return bytes / kRecordSize * POINTS_NUMBER_PER_PFGA_PACKET; }

/// How much to reserve for the next frame. The header's estimate sizes the first frame; later frames
/// reserve a quarter more than the frame before, never more than the estimate or than the rest of the
/// file can hold. Frames of one recording are alike, so this still avoids reallocation, and a flag that
/// flips every packet cannot make thousands of frames each reserve the full estimate.
class FrameReservation {
  public:
    FrameReservation(uint64_t estimate, uint64_t file_bytes)
        : m_estimate(estimate), m_remaining(file_bytes) {}

    void Consumed(uint64_t bytes) { m_remaining -= std::min(m_remaining, bytes); }
    void Completed(std::size_t frame_points) { m_previous = frame_points + frame_points / 4 + kMinimum; }

    uint64_t Next() const { return std::min({m_estimate, m_previous, PointsInBytes(m_remaining)}); }

  private:
    static constexpr uint64_t kMinimum = 4 * POINTS_NUMBER_PER_PFGA_PACKET;
    uint64_t m_estimate;
    uint64_t m_remaining;
    uint64_t m_previous = UINT64_MAX;
};

/// Frames kept in the caller's list: each frame gets a cloud of its own, and the per-frame function sees
/// it in place.
template <class T>
class CollectedFrames {
  public:
    CollectedFrames(std::vector<PointCloud<T>>& clouds, const std::function<bool(PointCloud<T>&)>& callback)
        : m_clouds(clouds), m_callback(callback) {
        m_clouds.clear();
    }

    void Start(uint64_t reservation) {
        m_clouds.emplace_back();
        m_clouds.back().reserve(static_cast<std::size_t>(reservation));
    }
    PointCloud<T>& Current() { return m_clouds.back(); }
    bool Complete() { return !m_callback || m_callback(m_clouds.back()); }

  private:
    std::vector<PointCloud<T>>& m_clouds;
    const std::function<bool(PointCloud<T>&)>& m_callback;
};

/// Frames handed on one by one in a single cloud: whatever capacity the function leaves in it is reused
/// for the next frame, so a reading whose function only looks at the frames allocates once.
template <class T>
class StreamedFrames {
  public:
    explicit StreamedFrames(const std::function<bool(PointCloud<T>&, bool)>& on_frame)
        : m_on_frame(on_frame) {}

    void Start(uint64_t reservation) {
        m_cloud.clear();
        m_cloud.reserve(static_cast<std::size_t>(reservation));
    }
    PointCloud<T>& Current() { return m_cloud; }
    bool Complete() {
        ++m_passed;
        return m_on_frame(m_cloud, true);
    }
    /// Hands on the frame under construction when the file ended.
    void Finish() {
        ++m_passed;
        m_on_frame(m_cloud, false);
    }
    std::size_t Passed() const { return m_passed; }

  private:
    const std::function<bool(PointCloud<T>&, bool)>& m_on_frame;
    PointCloud<T> m_cloud;
    std::size_t m_passed = 0;
};

/// The decode-and-cut loop of both readers, from the opened file's first record to a stopping condition.
/// Returns false when the frames' owner stopped the reading.
template <class T, class Frames>
bool ReadFrames(std::ifstream& ifs, const std::string& filename, const VelkaDeviceParameter& dev_param,
                const VelkaFileHeader& dev_info, Frames& frames) {
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(filename, ec);
    FrameReservation reservation(EstimatePointSize(dev_info),
                                 ec ? 0 : file_size - std::min<uint64_t>(file_size, sizeof(VelkaFileHeader)));
    frames.Start(reservation.Next());

    const processing::detail::Decoder decoder(dev_param);
    ChunkReader reader(ifs);
    int32_t direction = -1;
    int32_t channel = -1;
    VelkaPacketHeader record;
    VelkaFPGAData packet;
    while (reader.Read(&record, sizeof record) == sizeof record && AnnouncesFPGAPacket(record)) {
        if (dev_info.file_type != 0) {
            ifs.close();
            throw BadFile("ReadPointCloudsFromSource: the data type in file is incorrect");
        }
        if (reader.Read(&packet, sizeof packet) != sizeof packet) break;
        reservation.Consumed(kRecordSize);

        uint32_t point_idx = 0;
        decoder.Decode(packet, point_idx, frames.Current());
        if (CheckFrame(packet, direction, channel)) {
            reservation.Completed(frames.Current().size());
            if (!frames.Complete()) return false;
            frames.Start(reservation.Next());
        }
    }
    return true;
}

}  // namespace

void ReadHeaderFromFile(const std::string& filename, VelkaDeviceParameter& dev_param,
                        VelkaFileHeader& dev_info, std::ifstream& ifs) {
    if (filename.empty()) throw NonexistentFile("ReadPointCloudsFromSource: the file name is empty");
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos || filename.compare(dot, std::string::npos, ".vk") != 0) {
        throw UnsupportedFile("ReadPointCloudsFromSource: the file extension is not '.vk'");
    }
    std::error_code ec;
    // A directory opens as a stream on Linux but has no readable content.
    if (!std::filesystem::is_directory(filename, ec)) ifs.open(filename, std::ios::in | std::ios::binary);
    if (!ifs.is_open()) throw BadFile("ReadPointCloudsFromSource: the source file can't be opened");

    VelkaFileHeader header;
    ifs.read(reinterpret_cast<char*>(&header), sizeof header);
    if (ifs.gcount() != static_cast<std::streamsize>(sizeof header)) {
        ifs.close();
        throw BadFile("ReadPointCloudsFromSource: the source file is incomplete");
    }
    dev_info = header;

    dev_param.echo_number = header.echo_number;
    dev_param.lidar_param.laser.factor = header.factor_number;
    auto& view = dev_param.lidar_param.view;
    view.frame = header.frame_number;
    view.steps[0] = header.step1;
    view.steps[1] = header.step2;
    view.steps[2] = header.step3;
    view.steps[3] = header.step4;
    view.perspectives[0] = header.angle1;
    view.perspectives[1] = header.angle2;
    view.perspectives[2] = header.angle3;
    view.perspectives[3] = header.angle4;
    view.perspectives[4] = header.angle5;
}

bool IsFPGAPacketHeader(std::ifstream& ifs) {
    VelkaPacketHeader header;
    ifs.read(reinterpret_cast<char*>(&header), sizeof header);
    return ifs.gcount() == static_cast<std::streamsize>(sizeof header) && AnnouncesFPGAPacket(header);
}

uint32_t EstimatePointSize(const VelkaFileHeader& dev_info) {
    // Factor 0 would divide by zero and echo number 0 would wrap to four billion echoes: both are read as
    // the nearest meaningful setting, 1.
    const uint32_t factor = std::max<uint32_t>(dev_info.factor_number, 1);
    const uint32_t echoes = std::max<uint32_t>(dev_info.echo_number, 1);

    uint32_t n = dev_info.step1 + dev_info.step2 + dev_info.step3 + dev_info.step4;
    if (n > 500) n = (factor * n * 5) / 20000;
    const double a = std::min(static_cast<double>(20000 / factor) * (0.2 * n), kMaxFramePoints);
    const double estimate = std::trunc(a) * (1 + 0.1 * (static_cast<double>(echoes) - 1)) * 2;
    return static_cast<uint32_t>(std::min(estimate, kMaxFramePoints));
}

VelkaFileHeader GenerateFileHeader(const LidarParameter& lidar_param) {
    VelkaFileHeader header;
    header.file_type = static_cast<uint32_t>(lidar_param.type);
    header.frame_number = lidar_param.view.frame;
    header.echo_number = lidar_param.echo_num;
    header.lazer_type = lidar_param.laser.level;
    header.factor_number = lidar_param.laser.factor;
    header.pulse_width = lidar_param.laser.pulse_width;
    header.step1 = lidar_param.view.steps[0];
    header.step2 = lidar_param.view.steps[1];
    header.step3 = lidar_param.view.steps[2];
    header.step4 = lidar_param.view.steps[3];
    header.angle1 = lidar_param.view.perspectives[0];
    header.angle2 = lidar_param.view.perspectives[1];
    header.angle3 = lidar_param.view.perspectives[2];
    header.angle4 = lidar_param.view.perspectives[3];
    header.angle5 = lidar_param.view.perspectives[4];
    return header;
}

template <class T>
void ReadPointCloudsFromSource(const std::string& filename, VelkaDeviceParameter& dev_param,
                               VelkaFileHeader& dev_info, std::vector<PointCloud<T>>& pointclouds,
                               std::function<bool(PointCloud<T>&)> callback) {
    std::ifstream ifs;
    ReadHeaderFromFile(filename, dev_param, dev_info, ifs);
    CollectedFrames<T> frames(pointclouds, callback);
    ReadFrames<T>(ifs, filename, dev_param, dev_info, frames);
    ifs.close();
}

template <class T>
std::size_t StreamPointCloudsFromSource(const std::string& filename, VelkaDeviceParameter& dev_param,
                                        VelkaFileHeader& dev_info,
                                        const std::function<bool(PointCloud<T>&, bool)>& on_frame) {
    std::ifstream ifs;
    ReadHeaderFromFile(filename, dev_param, dev_info, ifs);
    StreamedFrames<T> frames(on_frame);
    if (ReadFrames<T>(ifs, filename, dev_param, dev_info, frames)) frames.Finish();
    ifs.close();
    return frames.Passed();
}

template RANGIX_API void ReadPointCloudsFromSource<PointXYZI>(const std::string&, VelkaDeviceParameter&,
                                                              VelkaFileHeader&,
                                                              std::vector<PointCloud<PointXYZI>>&,
                                                              std::function<bool(PointCloud<PointXYZI>&)>);
template RANGIX_API void ReadPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&, std::vector<PointCloud<PointRawData>>&,
    std::function<bool(PointCloud<PointRawData>&)>);

template RANGIX_API std::size_t StreamPointCloudsFromSource<PointXYZI>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointXYZI>&, bool)>&);
template RANGIX_API std::size_t StreamPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointRawData>&, bool)>&);

}  // namespace tovan::lidar
