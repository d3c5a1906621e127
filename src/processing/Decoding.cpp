// Packet decoding. The per-group arithmetic follows the scanner's distance model in single precision with
// a fixed grouping of sums; any change of order changes the output bits.
#include "Decoding.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "detail/Channel.h"
#include "detail/DecodeKernels.h"
#include "detail/Decoder.h"
#include "detail/DerivedState.h"
#include "detail/Geometry.h"

namespace tovan::lidar::processing {
namespace {

constexpr int count = POINTS_NUMBER_PER_PFGA_PACKET;
constexpr float max_intensity = 255.0f;
constexpr int kPulseWidthMin = 100;
constexpr int kPulseWidthMax = 900;
constexpr int kDirectionWord = 711;  // word 1 of group 142
constexpr uint16_t kDirectionFlag = 0x8000;

using detail::Channel;
using detail::Group;

Channel ChannelOf(const VelkaDeviceParameter& p, const detail::DerivedState& s, const VelkaFPGAData& data) {
    return detail::SelectChannel(p, s, detail::IsLeftChannel(data));
}

inline float Intensity(int32_t reflectivity) {
    const float r = static_cast<float>(reflectivity);
    return r >= max_intensity ? 1.0f : r / max_intensity;
}

/// The calibrated distance of a group inside its azimuth window.
inline float WindowDistance(const Channel& ch, int32_t distance, int32_t pulsewidth) {
    const float pulsewidth_tmp = static_cast<float>(std::clamp(pulsewidth, kPulseWidthMin, kPulseWidthMax));
    const float code = static_cast<float>(distance);
    const float square = static_cast<float>(static_cast<int64_t>(distance) * distance);
    return pulsewidth_tmp * ch.pulsewidth_coeff +
           (((code * ch.coeff + square * ch.coeff2) + ch.coeff_distance) + ch.correction[distance % 64]);
}

/// Facet and window membership of an azimuth code, looked up from the derived table.
struct TableFacets {
    const uint8_t* info;
    uint8_t operator()(uint32_t azimuth, uint8_t /*window_bit*/, const Channel& /*ch*/) const {
        return info[azimuth];
    }
};

/// The same, reduced group by group (the batch form's own arithmetic).
struct ReducedFacets {
    float azimuth_offset;
    uint8_t operator()(uint32_t azimuth, uint8_t window_bit, const Channel& ch) const {
        float local = azimuth_offset + static_cast<float>(azimuth) * azimuth_precision;
        uint32_t mirror_idx = 0;
        NormalizeAzimuth(local, mirror_idx);
        const bool inside = ch.window.min <= local && local <= ch.window.max;
        return static_cast<uint8_t>((mirror_idx & detail::kFacetMask) | (inside ? window_bit : 0));
    }
};

/// Decodes the groups from `first` on into `out` (room for one point per group) and returns how many
/// points it made; they occupy the first places, in group order.
template <class T, class Facets>
std::size_t DecodeGroups(const Channel& ch, const Facets& facets, const VelkaFPGAData& data, int first,
                         T* out) {
    std::size_t n = 0;
    for (int g = first; g < count; ++g) {
        const Group group = detail::ExtractGroup(data, g);
        const bool valid = group.Valid();
        // Invalid groups are computed on entry 0 and dropped, which keeps the loop free of branches.
        const uint32_t azimuth = valid ? group.azimuth : 0;
        const uint32_t elevation = valid ? static_cast<uint32_t>(group.elevation) : 0;
        const uint8_t info = facets(azimuth, ch.window_bit, ch);
        const float distance_local =
            (info & ch.window_bit) ? WindowDistance(ch, group.distance, group.pulsewidth) : 0.0f;

        const Eigen::Vector3f& nb = ch.table->Nb[elevation];
        const Eigen::Vector3f& rrnr = ch.table->RrNr[azimuth];
        const float d = detail::Dot(nb, rrnr);
        const float x = (nb.x() - 2.0f * d * rrnr.x()) * distance_local;
        const float y = (nb.y() - 2.0f * d * rrnr.y()) * distance_local;
        const float z = (nb.z() - 2.0f * d * rrnr.z()) * distance_local;

        T& point = out[n];
        point.x() = x;
        point.y() = y;
        point.z() = z;
        SetPoint(point, Intensity(group.reflectivity), ch.section_num, group.pulsewidth, group.echo_num,
                 info & detail::kFacetMask, static_cast<int>(group.azimuth), group.elevation, group.distance);
        // x >= 0 also drops a NaN.
        n += (valid && x >= 0.0f) ? 1 : 0;
    }
    return n;
}

/// The whole packet: the leading groups by the active block kernel, the rest one by one.
template <class T>
std::size_t DecodePacket(const Channel& ch, const TableFacets& facets, const VelkaFPGAData& data, T* out) {
    const detail::BlockRun blocks = detail::DecodeLeadingBlocks(ch, facets.info, data, out);
    return blocks.points + DecodeGroups(ch, facets, data, blocks.groups, out + blocks.points);
}

/// Appends the packet's points to `cloud`. The loop writes a slot for every group before it knows which
/// are kept, so it works in place only when the reservation has room for all of them; otherwise it works
/// in a scratch block and appends the kept points, and the cloud grows only if those do not fit.
template <class T>
void AppendGroups(const Channel& ch, const TableFacets& facets, const VelkaFPGAData& data,
                  uint32_t& point_idx, PointCloud<T>& cloud) {
    const std::size_t base = cloud.size();
    std::size_t n = 0;
    if (cloud.capacity() - base >= static_cast<std::size_t>(count)) {
        cloud.resize(base + count);
        n = DecodePacket(ch, facets, data, cloud.data() + base);
        cloud.resize(base + n);
    } else {
        std::array<T, count> scratch;
        n = DecodePacket(ch, facets, data, scratch.data());
        cloud.insert(cloud.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    }
    point_idx += static_cast<uint32_t>(n);
}

}  // namespace

template <class T>
void SetPoint(T& point, float i, int sec_num, int pulse_wid, int echo_number, int mirror, int azm, int elv,
              int dist) {
    point[3] = i;
    if constexpr (std::is_same_v<T, PointRawData>) {
        point.section_num = sec_num;
        point.pulse_width = pulse_wid;
        point.echo_number = echo_number;
        point.raw_data = Eigen::Vector4i(mirror, azm, elv, dist);
    } else {
        (void)sec_num, (void)pulse_wid, (void)echo_number, (void)mirror, (void)azm, (void)elv, (void)dist;
    }
}

namespace detail {

Decoder::Decoder(const VelkaDeviceParameter& dev_param)
    : m_param(dev_param), m_state(LookupDerivedState(&dev_param)) {}

template <class T>
void Decoder::Decode(const VelkaFPGAData& data, uint32_t& point_idx, PointCloud<T>& cloud) const {
    // The set may have been given another calibration since the last packet.
    if (m_state->inputs != DerivationInputs::Of(m_param)) m_state = LookupDerivedState(&m_param);
    const Channel ch = ChannelOf(m_param, *m_state, data);
    AppendGroups(ch, TableFacets{m_state->azimuth_info.data()}, data, point_idx, cloud);
}

template void Decoder::Decode<PointXYZI>(const VelkaFPGAData&, uint32_t&, PointCloud<PointXYZI>&) const;
template void Decoder::Decode<PointRawData>(const VelkaFPGAData&, uint32_t&, PointCloud<PointRawData>&) const;

}  // namespace detail

template <class T>
void ProcessFPGARawDataEvaluation(const VelkaDeviceParameter& dev_param, const VelkaFPGAData& data,
                                  uint32_t& point_idx, PointCloud<T>& cloud) {
    detail::Decoder(dev_param).Decode(data, point_idx, cloud);
}

template <class T>
void ProcessFPGARawData(const VelkaDeviceParameter& dev_param, const VelkaFPGAData& data, uint32_t& point_idx,
                        PointCloud<T>& cloud) {
    const auto state = detail::LookupDerivedState(&dev_param);
    const Channel ch = ChannelOf(dev_param, *state, data);
    const ReducedFacets facets{dev_param.check_param.azimuth};
    // The batch form works on private copies of its inputs.
    const std::array<float, detail::kCorrectionSize> correction = [&] {
        std::array<float, detail::kCorrectionSize> copy{};
        std::copy(ch.correction, ch.correction + copy.size(), copy.begin());
        return copy;
    }();
    Channel local = ch;
    local.correction = correction.data();

    Eigen::Matrix<float, 3, count> nb = Eigen::Matrix<float, 3, count>::Zero();
    Eigen::Matrix<float, 3, count> rrnr = Eigen::Matrix<float, 3, count>::Zero();
    Eigen::Matrix<float, 1, count> distances = Eigen::Matrix<float, 1, count>::Zero();

    const std::size_t base = cloud.size();
    cloud.resize(base + count);
    for (int g = 0; g < count; ++g) {
        const Group group = detail::ExtractGroup(data, g);
        int mirror = 0;
        if (group.Valid()) {
            const uint8_t info = facets(group.azimuth, local.window_bit, local);
            mirror = info & detail::kFacetMask;
            nb.col(g) = local.table->Nb[group.elevation];
            rrnr.col(g) = local.table->RrNr[group.azimuth];
            distances(g) =
                (info & local.window_bit) ? WindowDistance(local, group.distance, group.pulsewidth) : 0.0f;
        }
        SetPoint(cloud[base + g], Intensity(group.reflectivity), local.section_num, group.pulsewidth,
                 group.echo_num, mirror, static_cast<int>(group.azimuth), group.elevation, group.distance);
    }
    for (int g = 0; g < count; ++g) {
        const Eigen::Vector3f direction = detail::Reflect(nb.col(g), rrnr.col(g));
        const float x = direction.x() * distances(g);
        if (x > 0.0f) {
            T& point = cloud[base + g];
            point.x() = x;
            point.y() = direction.y() * distances(g);
            point.z() = direction.z() * distances(g);
            ++point_idx;
        }
    }
}

template void ProcessFPGARawDataEvaluation<PointXYZI>(const VelkaDeviceParameter&, const VelkaFPGAData&,
                                                      uint32_t&, PointCloud<PointXYZI>&);
template void ProcessFPGARawDataEvaluation<PointRawData>(const VelkaDeviceParameter&, const VelkaFPGAData&,
                                                         uint32_t&, PointCloud<PointRawData>&);
template void ProcessFPGARawData<PointXYZI>(const VelkaDeviceParameter&, const VelkaFPGAData&, uint32_t&,
                                            PointCloud<PointXYZI>&);
template void ProcessFPGARawData<PointRawData>(const VelkaDeviceParameter&, const VelkaFPGAData&, uint32_t&,
                                               PointCloud<PointRawData>&);
template void SetPoint<PointXYZI>(PointXYZI&, float, int, int, int, int, int, int, int);
template void SetPoint<PointRawData>(PointRawData&, float, int, int, int, int, int, int, int);

}  // namespace tovan::lidar::processing

namespace tovan::lidar {

template <class T>
bool CheckFrame(const T& data, int32_t& latest_direction, int32_t& current_channel_id) {
    if (current_channel_id != -1 && current_channel_id != static_cast<int32_t>(data.packet_info[0]))
        return false;
    current_channel_id = data.packet_info[0];
    const int32_t direction = data.angle_data[processing::kDirectionWord] & processing::kDirectionFlag;
    if (latest_direction == -1) latest_direction = direction;
    if (direction == latest_direction) return false;
    latest_direction = direction;
    return true;
}

template bool CheckFrame<VelkaFPGAData>(const VelkaFPGAData&, int32_t&, int32_t&);

}  // namespace tovan::lidar
