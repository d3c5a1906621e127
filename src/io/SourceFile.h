#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../DeviceParams.h"
#include "../Export.h"
#include "../PointCloud.h"
#include "../Types.h"
#include "PacketTime.h"

namespace tovan::lidar {

/// A stretch of a source file that held no readable record and was passed over.
struct SkippedRegion {
    uint64_t offset = 0;  ///< byte offset in the file where the damage begins
    uint64_t bytes = 0;   ///< bytes passed over, up to the next whole record or the end of the file
};

/// What reading a source file met besides its frames. A record that is not whole and readable (a length
/// other than a measurement packet's, a packet without its markers) while more of the file follows is
/// damage: the reader passes over it to the next place where a whole record begins, so the rest of the
/// recording is still read. A last record cut off by the end of the file is how a recording stopped by
/// a power loss ends; it is counted in `truncated_bytes` and is not damage.
struct SourceReadStatus {
    /// Most damaged places listed in `regions`; later ones are only counted.
    static constexpr std::size_t kMaxListedRegions = 64;

    uint64_t skipped_bytes = 0;          ///< bytes passed over in all damaged places
    uint64_t skipped_regions = 0;        ///< number of damaged places
    std::vector<SkippedRegion> regions;  ///< the first kMaxListedRegions damaged places, in file order
    uint64_t truncated_bytes = 0;        ///< bytes of a last record cut off by the end of the file
    /// Why the header's settings cannot be a scanner's, when records follow it all the same (the
    /// recording was read; its header is damaged). Empty for a plausible header.
    std::string header_problem;

    /// The frame being passed to the per-frame function, while it runs: its records and the capture
    /// times of its first and last records (nanoseconds since 1970, UTC; the records keep milliseconds).
    uint32_t frame_packets = 0;
    uint64_t frame_first_capture_ns = 0;  ///< capture time of the frame's first record, ns
    uint64_t frame_last_capture_ns = 0;   ///< capture time of the frame's last record, ns
    /// The frame's records in order, each with where its points end and its capture time: each point's own
    /// time, as motion compensation needs it.
    std::vector<PacketTime> frame_packet_times;

    /// True when any damaged place was passed over.
    bool Damaged() const { return skipped_bytes > 0; }
};

/// Reads a whole source file (.vk) into `pointclouds`, one cloud per frame, the last one being the frame
/// under construction when reading stopped. `dev_param` must hold an initialised calibration; the file
/// header's settings are copied into it. `callback`, if set, receives every completed frame and stops the
/// reading by returning false. Throws NonexistentFile (empty name, missing file), UnsupportedFile or
/// BadFile (also for a file that is not a recording: a header no scanner writes and no record after it).
/// Damaged records are passed over (see SourceReadStatus); this form logs each damaged place as a warning.
template <class T>
RANGIX_API void ReadPointCloudsFromSource(const std::string& filename, VelkaDeviceParameter& dev_param,
                                          VelkaFileHeader& dev_info, std::vector<PointCloud<T>>& pointclouds,
                                          std::function<bool(PointCloud<T>&)> callback);

/// As above, and tells in `status` what was passed over; reporting it is then the caller's (nothing is
/// logged).
template <class T>
RANGIX_API void ReadPointCloudsFromSource(const std::string& filename, VelkaDeviceParameter& dev_param,
                                          VelkaFileHeader& dev_info, std::vector<PointCloud<T>>& pointclouds,
                                          std::function<bool(PointCloud<T>&)> callback,
                                          SourceReadStatus& status);

/// Reads a source file frame by frame without keeping the frames, so that memory stays that of one frame
/// whatever the recording's length. `on_frame` receives every completed frame (`complete` true) and, when
/// the file ends, the frame then under construction (`complete` false) unless it is empty, as it is at the
/// end of most recordings (ReadPointCloudsFromSource keeps it). Returning false from a completed frame
/// stops the reading, and no further frame is passed. The function may take the frame's contents: the
/// capacity the cloud holds when it returns is reused for the next frame. Returns the frames passed.
/// Throws as ReadPointCloudsFromSource, before any frame is passed.
template <class T>
RANGIX_API std::size_t StreamPointCloudsFromSource(const std::string& filename,
                                                   VelkaDeviceParameter& dev_param, VelkaFileHeader& dev_info,
                                                   const std::function<bool(PointCloud<T>&, bool)>& on_frame);

/// As above, and tells in `status` what was passed over (nothing is logged).
template <class T>
RANGIX_API std::size_t StreamPointCloudsFromSource(const std::string& filename,
                                                   VelkaDeviceParameter& dev_param, VelkaFileHeader& dev_info,
                                                   const std::function<bool(PointCloud<T>&, bool)>& on_frame,
                                                   SourceReadStatus& status);

/// Passes the measurement packets of a source file, in file order, to `on_packet` with their capture
/// times (nanoseconds since 1970, UTC; the records keep milliseconds); returning false stops the reading.
/// Damage is passed over as by ReadPointCloudsFromSource and told in `status`; throws as it does.
RANGIX_API void ForEachSourcePacket(
    const std::string& filename, VelkaFileHeader& dev_info,
    const std::function<bool(const VelkaFPGAData& packet, uint64_t capture_ns)>& on_packet,
    SourceReadStatus& status);

/// One line for each damaged place of `status` (and its header problem), naming `filename`: what the
/// reader logs when the caller asks for no status, and what callers that do may print.
RANGIX_API std::vector<std::string> DescribeSourceDamage(const std::string& filename,
                                                         const SourceReadStatus& status);

/// Validates the name, opens `ifs` in binary mode, reads the 60-byte header into `dev_info` and copies its
/// settings (echo number, laser factor, frame rate, steps, angles) into `dev_param`.
RANGIX_API void ReadHeaderFromFile(const std::string& filename, VelkaDeviceParameter& dev_param,
                                   VelkaFileHeader& dev_info, std::ifstream& ifs);

/// Reads the next 16-byte record header; true if it was read completely and announces a 1468-byte packet.
RANGIX_API bool IsFPGAPacketHeader(std::ifstream& ifs);

/// True when `filename` names a recording by its extension: ".vk", in any case.
RANGIX_API bool IsSourceFile(const std::string& filename);

/// Number of points to reserve for one frame of a file with this header. Bounded: header values that make
/// the estimate meaningless (factor or echo number 0) or huge fall back to a sane reservation.
RANGIX_API uint32_t EstimatePointSize(const VelkaFileHeader& dev_info);

/// The header describing a recording made with `lidar_param`; all other bytes zero.
RANGIX_API VelkaFileHeader GenerateFileHeader(const LidarParameter& lidar_param);

/// \cond
extern template RANGIX_API void ReadPointCloudsFromSource<PointXYZI>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&, std::vector<PointCloud<PointXYZI>>&,
    std::function<bool(PointCloud<PointXYZI>&)>);
extern template RANGIX_API void ReadPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&, std::vector<PointCloud<PointRawData>>&,
    std::function<bool(PointCloud<PointRawData>&)>);
extern template RANGIX_API void ReadPointCloudsFromSource<PointXYZI>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&, std::vector<PointCloud<PointXYZI>>&,
    std::function<bool(PointCloud<PointXYZI>&)>, SourceReadStatus&);
extern template RANGIX_API void ReadPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&, std::vector<PointCloud<PointRawData>>&,
    std::function<bool(PointCloud<PointRawData>&)>, SourceReadStatus&);
extern template RANGIX_API std::size_t StreamPointCloudsFromSource<PointXYZI>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointXYZI>&, bool)>&, SourceReadStatus&);
extern template RANGIX_API std::size_t StreamPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointRawData>&, bool)>&, SourceReadStatus&);
extern template RANGIX_API std::size_t StreamPointCloudsFromSource<PointXYZI>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointXYZI>&, bool)>&);
extern template RANGIX_API std::size_t StreamPointCloudsFromSource<PointRawData>(
    const std::string&, VelkaDeviceParameter&, VelkaFileHeader&,
    const std::function<bool(PointCloud<PointRawData>&, bool)>&);
/// \endcond

}  // namespace tovan::lidar
