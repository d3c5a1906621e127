// Auxiliary geometry. Like the decoder, these compute in single precision with a fixed grouping of sums,
// switching to double precision only where noted, so a point computed here matches the decoded one bit for
// bit.
#include "Geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "detail/Channel.h"
#include "detail/DerivedState.h"
#include "detail/Geometry.h"

namespace tovan::lidar::processing {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kMaxAzimuthCode = detail::kMaxAzimuthCode;
constexpr int32_t kMaxElevationIndex = detail::kMaxElevationIndex;
constexpr int kDistanceCorrectionPeriod = 64;
/// Vertical offset (degrees) of the second line that accompanies every scan line.
constexpr float Theoretical_v = 1.26f;
/// Degrees per azimuth code; the laser fires every factor x 120 / 72 codes.
constexpr double kAzimuthStepDegrees = 0.025;
constexpr double kMaxDacCode = 4096.0;
constexpr int64_t kSpeedPerStep = 12;

bool InRange(int32_t code, int32_t max) { return 0 <= code && code <= max; }

float DegreesToRadians(float degrees) {
    return static_cast<float>(static_cast<double>(degrees) * kPi / 180.0);
}

/// A count computed in floating point, as an unsigned 32-bit number: truncated, and held within range
/// so that a degenerate box (NaN, enormous) gives a defined result.
uint32_t TruncateToCount(float value) {
    if (!(value >= 0.0f)) return 0;
    if (value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

/// The first index in [lo, hi) at which `holds` turns false, for a predicate that holds on a prefix.
template <class Predicate>
uint64_t PartitionPoint(uint64_t lo, uint64_t hi, Predicate holds) {
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (holds(mid)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

/// The lines of one interval: line j (0 <= j < steps) stands at first + j x difference degrees, in
/// single precision, shifted by `offset` (0 for the scan line, Theoretical_v for its companion).
class IntervalLines {
  public:
    IntervalLines(const ViewParameter& view, int interval, float offset)
        : m_first(view.perspectives[interval]),
          m_difference((view.perspectives[interval + 1] - view.perspectives[interval]) /
                       static_cast<float>(view.steps[interval])),
          m_steps(view.steps[interval]),
          m_offset(offset) {}

    /// Vertical angle of line j in radians, exactly as a line-by-line loop computes it.
    float Radians(uint64_t j) const {
        const float angle = m_first + static_cast<float>(static_cast<uint32_t>(j)) * m_difference;
        return DegreesToRadians(m_offset == 0.0f ? angle : angle + m_offset);
    }

    /// The number of lines whose angle lies in [down, up], in time independent of the step count. Each
    /// step of the angle's formula rounds monotonically, so from line 1 on the angles are monotonic in j
    /// up to where they may turn into NaN (an infinite first angle meeting an infinite product), which
    /// only happens on a tail; the lines in the box are then one run of j, found by bisection. Line 0
    /// (a product 0 x infinity) is counted on its own.
    uint64_t CountInBox(float down, float up) const {
        const auto in_box = [&](uint64_t j) {
            const float r = Radians(j);
            return down <= r && r <= up;
        };
        uint64_t count = in_box(0) ? 1 : 0;
        if (m_steps < 2 || std::isnan(down) || std::isnan(up)) return count;
        const uint64_t end = PartitionPoint(1, m_steps, [&](uint64_t j) { return !std::isnan(Radians(j)); });
        uint64_t from = 0;
        uint64_t to = 0;
        if (m_difference >= 0.0f) {  // non-decreasing
            from = PartitionPoint(1, end, [&](uint64_t j) { return Radians(j) < down; });
            to = PartitionPoint(1, end, [&](uint64_t j) { return Radians(j) <= up; });
        } else {  // non-increasing
            from = PartitionPoint(1, end, [&](uint64_t j) { return Radians(j) > up; });
            to = PartitionPoint(1, end, [&](uint64_t j) { return Radians(j) >= down; });
        }
        return count + (to > from ? to - from : 0);
    }

  private:
    float m_first;
    float m_difference;  ///< NaN makes every angle NaN: nothing beyond line 0 is counted then
    uint64_t m_steps;
    float m_offset;
};

/// Counts the scan lines (each with its companion line Theoretical_v above) whose vertical angle lies
/// within [down, up].
uint64_t CountScanLinesInBox(const ViewParameter& view, float up, float down) {
    uint64_t count = 0;
    for (int i = 0; i < 4; ++i) {
        if (view.steps[i] == 0) continue;
        count += IntervalLines(view, i, 0.0f).CountInBox(down, up);
        count += IntervalLines(view, i, Theoretical_v).CountInBox(down, up);
    }
    return count;
}

}  // namespace

void CalculatePointCloud(const VelkaDeviceParameter& dev_param, bool is_channel_zero, uint32_t& mirror_idx,
                         int32_t azimuth, int32_t elevation, int32_t distance, Eigen::Vector4f& point) {
    // Negative codes would index before the tables.
    if (!InRange(azimuth, kMaxAzimuthCode) || !InRange(elevation, kMaxElevationIndex) || distance < 0) return;

    const auto state = detail::LookupDerivedState(&dev_param);
    const detail::Channel ch = detail::SelectChannel(dev_param, *state, is_channel_zero);

    float azimuth_local = dev_param.check_param.azimuth + static_cast<float>(azimuth) * azimuth_precision;
    const float code = static_cast<float>(distance);
    const float square = static_cast<float>(static_cast<int64_t>(distance) * distance);
    float distance_local = (((square * ch.coeff2 + ch.coeff * code) + ch.coeff_distance) +
                            ch.correction[distance % kDistanceCorrectionPeriod]);

    NormalizeAzimuth(azimuth_local, mirror_idx);
    if (azimuth_local > ch.window.max || azimuth_local < ch.window.min) distance_local = 0.0f;

    const Eigen::Vector3f direction = detail::Reflect(ch.table->Nb[elevation], ch.table->RrNr[azimuth]);
    point[0] = direction.x() * distance_local;
    point[1] = direction.y() * distance_local;
    point[2] = direction.z() * distance_local;
}

bool CalculateTheoreticalPointsInBox(const VelkaDeviceParameter& dev_param, const float angle_box_up,
                                     const float angle_box_down, const float angle_box_left,
                                     const float angle_box_right, uint32_t& num_points_in_box) {
    const auto& view = dev_param.lidar_param.view;
    const auto& laser = dev_param.lidar_param.laser;
    // Without a laser factor the points have no spacing: there is nothing to count.
    if (laser.factor == 0) {
        num_points_in_box = 0;
        return true;
    }
    const float spacing = static_cast<float>(kAzimuthStepDegrees * laser.factor * 120.0 / 72.0 * kPi / 180.0);
    const uint64_t line_count = CountScanLinesInBox(view, angle_box_up, angle_box_down);
    const uint32_t line_point_size =
        TruncateToCount(1.0f + std::fabs(angle_box_left - angle_box_right) / spacing);
    // Up to 2^33 lines of up to 2^32 points each: the count is held within 32 bits.
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    const bool beyond = line_count != 0 && line_point_size > limit / line_count;
    num_points_in_box = static_cast<uint32_t>(beyond ? limit : line_point_size * line_count);
    return true;
}

bool CalculateTheoreticalPointsInBoxUsingData(const VelkaDeviceParameter& dev_param,
                                              const VelkaFPGAData& data, const float angle_box_up,
                                              const float angle_box_down, const float angle_box_left,
                                              const float angle_box_right, uint32_t& num_points_in_box) {
    const VelkaParameterTable& table =
        detail::IsLeftChannel(data) ? dev_param.param_table_left : dev_param.param_table_right;
    for (int g = 0; g < static_cast<int>(POINTS_NUMBER_PER_PFGA_PACKET); ++g) {
        const detail::Group group = detail::ExtractGroup(data, g);
        if (!group.Valid()) continue;

        const Eigen::Vector3f p = detail::Reflect(table.Nb[group.elevation], table.RrNr[group.azimuth]);
        const float vertical = static_cast<float>(std::atan2(
            static_cast<double>(p.z()), std::sqrt(static_cast<double>(p.x() * p.x() + p.y() * p.y()))));
        const float horizontal = static_cast<float>(std::atan2(
            static_cast<double>(p.y()), std::sqrt(static_cast<double>(p.x() * p.x() + p.z() * p.z()))));
        if (angle_box_down <= vertical && vertical <= angle_box_up && angle_box_right <= horizontal &&
            horizontal <= angle_box_left) {
            ++num_points_in_box;
        }
    }
    return true;
}

bool GetGalvanometerParameter(const std::vector<uint16_t>& in_data, std::vector<uint16_t>& out_data,
                              VelkaDeviceParameter* dev_params) {
    // Built aside, so that the same vector may be passed as input and output.
    std::vector<uint16_t> codes;
    codes.reserve(in_data.size());
    for (const uint16_t v : in_data) {
        const double code = std::trunc(2048.0 * (3.5 - 0.001 * static_cast<double>(static_cast<float>(v))));
        if (0.0 <= code && code <= kMaxDacCode) codes.push_back(static_cast<uint16_t>(code));
    }
    std::sort(codes.begin(), codes.end());
    out_data = std::move(codes);
    if (dev_params == nullptr) return false;

    auto& view = dev_params->lidar_param.view;
    const int64_t n = static_cast<int64_t>(out_data.size());
    // In 64 bits: a product beyond 32 bits is too fast, not wrapped into an allowed speed.
    if (kSpeedPerStep * view.frame * n > dev_params->limit_param.max_speed) return false;
    const auto quarter = static_cast<uint32_t>(n / 4);
    view.steps[0] = quarter;
    view.steps[1] = quarter;
    view.steps[2] = quarter;
    view.steps[3] = quarter + static_cast<uint32_t>(n % 4);
    return true;
}

}  // namespace tovan::lidar::processing
