#include "SourceFile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <quarn/logging/Logging.h>

#include "../Exceptions.h"
#include "detail/FrameAssembly.h"
#include "detail/SourceRecords.h"

namespace tovan::lidar {
namespace {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

using detail::kRecordSize;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
constexpr std::size_t kFirstReadChunk = std::size_t{1} << 16;

// The estimate only sizes a reservation. This bound sits above anything the formula gives for real
// settings (factor 1, 500 lines, 15 echoes: 9.6 million points), so it only clips hostile headers.
constexpr double kMaxFramePoints = 10'000'000.0;

/// A window onto the file, read in large chunks: a recording is read record by record, and one read call
/// per record would cost more than decoding it. Bytes stay in the window until passed, so that after a
/// damaged record the search for the next one can look again at the bytes the damaged one claimed. The
/// buffer starts small and doubles with every refill up to its full size, so that a short file is not
/// read through a megabyte of freshly allocated memory.
class FileWindow {
  public:
    FileWindow(std::ifstream& ifs, uint64_t offset) : m_ifs(ifs), m_offset(offset) {}

    /// Makes up to `size` bytes (at most kReadChunk) available at the current position; returns how many
    /// are (fewer only at the end of the file).
    std::size_t Fill(std::size_t size) {
        while (Available() < size && Refill()) {
        }
        return std::min(size, Available());
    }
    const char* Data() const { return m_buffer.get() + m_pos; }
    void Advance(std::size_t n) {
        m_pos += n;
        m_offset += n;
    }
    /// Offset in the file of Data().
    uint64_t Offset() const { return m_offset; }

  private:
    std::size_t Available() const { return m_end - m_pos; }

    bool Refill() {
        if (!m_ifs) return false;
        const std::size_t kept = Available();
        if (m_capacity < kReadChunk) {
            const std::size_t capacity =
                m_capacity == 0 ? kFirstReadChunk : std::min(2 * m_capacity, kReadChunk);
            std::unique_ptr<char[]> buffer(new char[capacity]);
            if (kept > 0) std::memcpy(buffer.get(), Data(), kept);
            m_buffer = std::move(buffer);
            m_capacity = capacity;
        } else if (kept > 0) {
            std::memmove(m_buffer.get(), Data(), kept);
        }
        m_pos = 0;
        m_end = kept;
        m_ifs.read(m_buffer.get() + kept, static_cast<std::streamsize>(m_capacity - kept));
        const auto got = static_cast<std::size_t>(m_ifs.gcount());
        m_end += got;
        return got > 0;
    }

    std::ifstream& m_ifs;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    uint64_t m_offset;
};

/// Passes over damaged bytes, from the current position (where no readable record begins) to the next
/// place where a whole record begins, or to the end of the file. Returns the bytes passed over.
uint64_t SkipToNextRecord(FileWindow& window) {
    constexpr auto kMarkerOffset = detail::kRecordHeaderSize;
    constexpr unsigned char kMarkerByte = VELKA_FPGA_RAW_DATA_HEADER & 0xFF;
    uint64_t skipped = 1;
    window.Advance(1);
    for (;;) {
        const std::size_t available = window.Fill(kReadChunk);
        if (available < kRecordSize) {
            window.Advance(available);
            return skipped + available;
        }
        // A record can begin at any of these positions and still lie whole in the window; its packet's
        // start marker is what the search looks for.
        const std::size_t candidates = available - kRecordSize + 1;
        const char* data = window.Data();
        std::size_t pos = 0;
        while (pos < candidates) {
            const void* hit = std::memchr(data + kMarkerOffset + pos, kMarkerByte, candidates - pos);
            if (hit == nullptr) break;
            pos = static_cast<std::size_t>(static_cast<const char*>(hit) - (data + kMarkerOffset));
            if (detail::IsResyncPoint(data + pos)) {
                window.Advance(pos);
                return skipped + pos;
            }
            ++pos;
        }
        window.Advance(candidates);
        skipped += candidates;
    }
}

/// Collects what a reading passed over.
class DamageLog {
  public:
    explicit DamageLog(SourceReadStatus& status) : m_status(status) { m_status = SourceReadStatus(); }

    void Skipped(uint64_t offset, uint64_t bytes) {
        m_status.skipped_bytes += bytes;
        ++m_status.skipped_regions;
        if (m_status.regions.size() < SourceReadStatus::kMaxListedRegions) {
            m_status.regions.push_back(SkippedRegion{offset, bytes});
        }
    }
    void Truncated(uint64_t bytes) { m_status.truncated_bytes = bytes; }

  private:
    SourceReadStatus& m_status;
};

/// Walks the records of an opened file from its first record to a stopping condition, passing over
/// damage, and hands each measurement packet to `on_packet(packet, capture_ns, bytes)`, where `bytes` is
/// what the file held since the previous packet, damage included. Returns false when `on_packet` stopped
/// the walk.
template <class OnPacket>
bool WalkRecords(std::ifstream& ifs, const std::string& filename, const VelkaFileHeader& dev_info,
                 SourceReadStatus& status, OnPacket&& on_packet) {
    DamageLog damage(status);
    status.header_problem = detail::HeaderProblem(dev_info);
    FileWindow window(ifs, sizeof(VelkaFileHeader));
    // A header no scanner writes, without a record where the first must begin: not a recording at all
    // (an image or other file renamed), rather than a recording whose every record is damaged.
    if (!status.header_problem.empty()) {
        const std::size_t first = window.Fill(kRecordSize);
        if (first < kRecordSize || !detail::IsReadableRecord(window.Data())) {
            ifs.close();
            throw BadFile("ReadPointCloudsFromSource: the file is not a recording: " + filename +
                          ": its header's " + status.header_problem + " and no record follows the header");
        }
    }
    VelkaFPGAData packet;
    uint64_t skipped_since_packet = 0;
    for (;;) {
        const std::size_t available = window.Fill(kRecordSize);
        if (available == 0) break;
        const char* record = window.Data();
        if (dev_info.file_type != 0 && available >= detail::kRecordHeaderSize &&
            detail::CaptureLength(record) == VELKA_FPGA_RAW_DATA_SIZE) {
            ifs.close();
            throw BadFile("ReadPointCloudsFromSource: the data type in file is incorrect: " + filename);
        }
        if (available < kRecordSize && detail::IsCutRecord(record, available)) {
            damage.Truncated(available);
            break;
        }
        if (available < kRecordSize || !detail::IsReadableRecord(record)) {
            const uint64_t offset = window.Offset();
            const uint64_t skipped = SkipToNextRecord(window);
            damage.Skipped(offset, skipped);
            skipped_since_packet += skipped;
            continue;
        }
        std::memcpy(static_cast<void*>(&packet), record + detail::kRecordHeaderSize, sizeof packet);
        const uint64_t capture_ns = detail::CaptureTimeNs(record);
        window.Advance(kRecordSize);
        if (!on_packet(packet, capture_ns, skipped_since_packet + kRecordSize)) return false;
        skipped_since_packet = 0;
    }
    return true;
}

/// The decode-and-cut loop of both readers. Returns false when the frames' owner stopped the reading.
template <class T, class Frames>
bool ReadFrames(std::ifstream& ifs, const std::string& filename, const VelkaDeviceParameter& dev_param,
                const VelkaFileHeader& dev_info, Frames& frames, SourceReadStatus& status) {
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(filename, ec);
    detail::FrameReservation reservation(
        EstimatePointSize(dev_info),
        ec ? 0 : file_size - std::min<uint64_t>(file_size, sizeof(VelkaFileHeader)));
    std::optional<detail::FrameAssembler<T, Frames, SourceReadStatus>> assembler;
    const bool finished = WalkRecords(ifs, filename, dev_info, status,
                                      [&](const VelkaFPGAData& packet, uint64_t capture_ns, uint64_t bytes) {
                                          if (!assembler)
                                              assembler.emplace(dev_param, frames, reservation, status);
                                          reservation.Consumed(bytes);
                                          return assembler->Add(packet, capture_ns);
                                      });
    if (!finished) return false;
    if (!assembler) assembler.emplace(dev_param, frames, reservation, status);
    assembler->Finish();
    return true;
}

void LogDamage(const std::string& filename, const SourceReadStatus& status) {
    for (const auto& line : DescribeSourceDamage(filename, status)) logger->warn("{}", line);
}

}  // namespace

bool IsSourceFile(const std::string& filename) {
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos || filename.size() - dot != 3) return false;
    // Recordings copied through other systems come back as .VK; the case says nothing about the content.
    return std::tolower(static_cast<unsigned char>(filename[dot + 1])) == 'v' &&
           std::tolower(static_cast<unsigned char>(filename[dot + 2])) == 'k';
}

void ReadHeaderFromFile(const std::string& filename, VelkaDeviceParameter& dev_param,
                        VelkaFileHeader& dev_info, std::ifstream& ifs) {
    if (filename.empty()) throw NonexistentFile("ReadPointCloudsFromSource: the file name is empty");
    if (!IsSourceFile(filename)) {
        throw UnsupportedFile("ReadPointCloudsFromSource: the file extension is not '.vk': " + filename);
    }
    std::error_code ec;
    if (!std::filesystem::exists(filename, ec) && !ec) {
        throw NonexistentFile("ReadPointCloudsFromSource: the source file doesn't exist: " + filename);
    }
    // A directory opens as a stream on Linux but has no readable content.
    if (!std::filesystem::is_directory(filename, ec)) ifs.open(filename, std::ios::in | std::ios::binary);
    if (!ifs.is_open())
        throw BadFile("ReadPointCloudsFromSource: the source file can't be opened: " + filename);

    VelkaFileHeader header;
    ifs.read(reinterpret_cast<char*>(&header), sizeof header);
    if (ifs.gcount() != static_cast<std::streamsize>(sizeof header)) {
        ifs.close();
        throw BadFile("ReadPointCloudsFromSource: the source file is incomplete: " + filename);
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
    return ifs.gcount() == static_cast<std::streamsize>(sizeof header) &&
           header.capture_len == VELKA_FPGA_RAW_DATA_SIZE;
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

std::vector<std::string> DescribeSourceDamage(const std::string& filename, const SourceReadStatus& status) {
    std::vector<std::string> lines;
    if (!status.header_problem.empty()) {
        lines.push_back("ReadPointCloudsFromSource: " + filename + ": the header's " + status.header_problem +
                        "; the records were read all the same");
    }
    for (const auto& region : status.regions) {
        lines.push_back("ReadPointCloudsFromSource: " + filename + ": " + std::to_string(region.bytes) +
                        " damaged bytes skipped at offset " + std::to_string(region.offset));
    }
    if (status.skipped_regions > status.regions.size()) {
        lines.push_back("ReadPointCloudsFromSource: " + filename + ": " +
                        std::to_string(status.skipped_regions - status.regions.size()) +
                        " more damaged places skipped");
    }
    if (status.Damaged()) {
        lines.push_back("ReadPointCloudsFromSource: " + filename + ": " +
                        std::to_string(status.skipped_bytes) + " bytes skipped in " +
                        std::to_string(status.skipped_regions) +
                        " damaged places; the records after each were read");
    }
    return lines;
}

template <class T>
void ReadPointCloudsFromSource(const std::string& filename, VelkaDeviceParameter& dev_param,
                               VelkaFileHeader& dev_info, std::vector<PointCloud<T>>& pointclouds,
                               std::function<bool(PointCloud<T>&)> callback, SourceReadStatus& status) {
    std::ifstream ifs;
    ReadHeaderFromFile(filename, dev_param, dev_info, ifs);
    detail::CollectedFrames<T> frames(pointclouds, callback);
    ReadFrames<T>(ifs, filename, dev_param, dev_info, frames, status);
    ifs.close();
}

template <class T>
void ReadPointCloudsFromSource(const std::string& filename, VelkaDeviceParameter& dev_param,
                               VelkaFileHeader& dev_info, std::vector<PointCloud<T>>& pointclouds,
                               std::function<bool(PointCloud<T>&)> callback) {
    SourceReadStatus status;
    ReadPointCloudsFromSource<T>(filename, dev_param, dev_info, pointclouds, std::move(callback), status);
    LogDamage(filename, status);
}

template <class T>
std::size_t StreamPointCloudsFromSource(const std::string& filename, VelkaDeviceParameter& dev_param,
                                        VelkaFileHeader& dev_info,
                                        const std::function<bool(PointCloud<T>&, bool)>& on_frame,
                                        SourceReadStatus& status) {
    std::ifstream ifs;
    ReadHeaderFromFile(filename, dev_param, dev_info, ifs);
    detail::StreamedFrames<T> frames(on_frame);
    ReadFrames<T>(ifs, filename, dev_param, dev_info, frames, status);
    ifs.close();
    return frames.Passed();
}

template <class T>
std::size_t StreamPointCloudsFromSource(const std::string& filename, VelkaDeviceParameter& dev_param,
                                        VelkaFileHeader& dev_info,
                                        const std::function<bool(PointCloud<T>&, bool)>& on_frame) {
    SourceReadStatus status;
    const std::size_t passed =
        StreamPointCloudsFromSource<T>(filename, dev_param, dev_info, on_frame, status);
    LogDamage(filename, status);
    return passed;
}

void ForEachSourcePacket(const std::string& filename, VelkaFileHeader& dev_info,
                         const std::function<bool(const VelkaFPGAData&, uint64_t)>& on_packet,
                         SourceReadStatus& status) {
    // The header's settings are not wanted here; they go into a parameter set of no further use.
    auto unused_settings = std::make_unique<VelkaDeviceParameter>();
    std::ifstream ifs;
    ReadHeaderFromFile(filename, *unused_settings, dev_info, ifs);
    WalkRecords(ifs, filename, dev_info, status,
                [&](const VelkaFPGAData& packet, uint64_t capture_ns, uint64_t) {
                    return on_packet(packet, capture_ns);
                });
    ifs.close();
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

template RANGIX_API void ReadPointCloudsFromSource<PointXYZI>(const std::string&, VelkaDeviceParameter&,
                                                              VelkaFileHeader&,
                                                              std::vector<PointCloud<PointXYZI>>&,
                                                              std::function<bool(PointCloud<PointXYZI>&)>,
                                                              SourceReadStatus&);
template RANGIX_API void ReadPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&, std::vector<PointCloud<PointRawData>>&,
    std::function<bool(PointCloud<PointRawData>&)>, SourceReadStatus&);
template RANGIX_API std::size_t StreamPointCloudsFromSource<PointXYZI>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointXYZI>&, bool)>&, SourceReadStatus&);
template RANGIX_API std::size_t StreamPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointRawData>&, bool)>&, SourceReadStatus&);

}  // namespace tovan::lidar
