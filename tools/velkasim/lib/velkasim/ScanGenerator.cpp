/*
 * Simulates the scanner by running the host's decoding backwards: it picks mirror positions,
 * traces the beam into the scene, and encodes the hit so that decoding gives the range back.
 * NextPacket cuts prepared groups into packets and calls StartFrame when a frame is used up;
 * StartFrame lays out the lines, AddLine the points of a line, and MakeGroup with DistanceCode a
 * single point. A schedule change waits in m_pending until the next frame, so no frame mixes two
 * schedules. All randomness comes from one seeded engine, so the order of the Noise calls is part
 * of the output.
 */
#include "velkasim/ScanGenerator.h"

#include <algorithm>
#include <cmath>

#include <rangix/processing/Calibration.h>
#include <rangix/processing/detail/DerivedState.h>

namespace velkasim {

using tovan::lidar::VelkaDeviceParameter;
using tovan::lidar::VelkaFPGAData;

namespace {

constexpr std::size_t kGroupsPerPacket = tovan::lidar::POINTS_NUMBER_PER_PFGA_PACKET;
constexpr int kMaxElevationIndex = 4095;
constexpr uint16_t kMaxAzimuthCode = 14400;
// Twenty bits, the room a group has for a distance: 16 in its third word and 4 in its fourth.
constexpr uint32_t kMaxDistanceCode = (1u << 20) - 1;
constexpr uint16_t kDirectionFlag = 0x8000;
// Raw elevation 0 decodes to elevation index 5000: the group is skipped, as for a beam without echo.
constexpr uint16_t kNoEchoRawElevation = 0;
constexpr float kRangeNoise = 0.003f;  // metres, uniform either way
// Mirror azimuth codes between neighbouring points: the beam turns twice as fast as the mirror, and the
// horizontal spacing is 0.025 deg x factor x 120 / 72.
constexpr double kCodesPerFactor = 120.0 / 72.0 / 2.0;

/// The facet reduction of the decoder, so that a code is placed on exactly the facet the host will find.
void FacetOf(float& azimuth, uint32_t& facet) {
    // An azimuth of 100 becomes 28 on facet 1. 350 takes five turns to reach -10, and the count of
    // 5 wraps to facet 0.
    while (azimuth > 36.0f) {
        azimuth -= 72.0f;
        ++facet;
    }
    if (facet > 4) facet = 0;
}

uint8_t BaseReflectivity(Surface surface) {
    switch (surface) {
        case Surface::Floor:
            return 60;
        case Surface::Wall:
            return 110;
        case Surface::Box:
            return 190;
        case Surface::Pillar:
            return 230;
    }
    return 0;
}

}  // namespace

uint32_t NominalPacketsPerSecond(const VelkaDeviceParameter& params, const ScanSchedule& schedule) {
    // The count is that of one generated frame; the scene does not change it, only the schedule does.
    ScanGenerator probe(params, schedule, 1);
    // The packet count is known only once a frame has been laid out, so one packet is drawn and
    // thrown away.
    probe.NextPacket();
    // A frame rate of 0 falls back to 10. The product is formed in 64 bits and capped before it is
    // narrowed.
    const uint64_t frame_rate = params.lidar_param.view.frame > 0 ? params.lidar_param.view.frame : 10;
    return static_cast<uint32_t>(std::min<uint64_t>(frame_rate * probe.PacketsPerFrame(), UINT32_MAX));
}

// StartFrame divides by the step counts, and needs strictly rising codes for lines that run one
// way; equal neighbours would put several lines on one code.
bool ScanSchedule::IsUsable() const {
    if (factor < 1) return false;
    for (uint32_t s : steps)
        if (s < 1) return false;
    for (std::size_t i = 0; i + 1 < codes.size(); ++i)
        if (codes[i] >= codes[i + 1]) return false;
    return true;
}

// Converts the five angles to mirror codes and gives nothing if one cannot be converted. It does
// not test the result, so callers still need IsUsable, as Record does.
std::optional<ScanSchedule> ScheduleFromView(VelkaDeviceParameter& params, const ViewParameter& view,
                                             uint32_t factor) {
    ScanSchedule schedule;
    schedule.factor = factor;
    for (int i = 0; i < 4; ++i) schedule.steps[i] = view.steps[i];
    for (int i = 0; i < 5; ++i) {
        if (!tovan::lidar::processing::GetLeftSource(view.perspectives[i], schedule.codes[i], false, &params))
            return std::nullopt;
    }
    return schedule;
}

ScanGenerator::ScanGenerator(const VelkaDeviceParameter& params, const ScanSchedule& schedule, uint64_t seed)
    : m_params(params), m_rng(seed), m_schedule(schedule), m_pending(schedule) {
    // The result is dereferenced directly, so the derived state of this parameter set must exist
    // beforehand; Record runs InitDeviceParams for that.
    const auto state = tovan::lidar::processing::detail::LookupDerivedState(&params);
    std::copy(state->correct_left.begin(), state->correct_left.end(), m_correction_left.begin());
    std::copy(state->correct_right.begin(), state->correct_right.end(), m_correction_right.begin());
}

void ScanGenerator::SetSchedule(const ScanSchedule& schedule) {
    // An unusable schedule is dropped silently and the one already pending stays.
    if (schedule.IsUsable()) m_pending = schedule;
}

VelkaFPGAData ScanGenerator::NextPacket() {
    if (m_frames_started == 0 || AtFrameEnd()) StartFrame();
    // Packets alternate between the channels, and both of a pair cover the same stretch of their
    // own group lists: packet 5 is channel 1 starting at group 2 * kGroupsPerPacket.
    const int channel = static_cast<int>(m_next_packet % 2);
    const std::size_t first = (m_next_packet / 2) * kGroupsPerPacket;
    ++m_next_packet;

    // StartFrame has already counted this frame, hence the minus one. Padding must carry the
    // frame's flag too, or the flag would flip in the middle of a frame.
    const bool flag = (m_frames_started - 1) % 2 == 1;
    const Group padding = {0, static_cast<uint16_t>(kNoEchoRawElevation | (flag ? kDirectionFlag : 0)), 0, 0,
                           0};
    const auto& groups = m_groups[channel];

    VelkaFPGAData packet;
    packet.packet_header = tovan::lidar::VELKA_FPGA_RAW_DATA_HEADER;
    packet.packet_info[0] = static_cast<uint16_t>(channel);
    packet.packet_info[1] = m_sequence++;
    for (std::size_t g = 0; g < kGroupsPerPacket; ++g) {
        const Group& group = first + g < groups.size() ? groups[first + g] : padding;
        std::copy(group.begin(), group.end(), packet.angle_data + 5 * g);
    }
    packet.packet_end[0] = 0x5555;
    packet.packet_end[1] = 0x5555;
    return packet;
}

void ScanGenerator::StartFrame() {
    m_schedule = m_pending;
    // Even frames sweep upwards with the flag clear, odd frames downwards with the flag set, so the flag
    // flips exactly once per frame.
    const bool flag = m_frames_started % 2 == 1;
    std::vector<float> lines;
    for (int i = 0; i < 4; ++i) {
        const uint32_t steps = m_schedule.steps[i];
        const float gap =
            static_cast<float>(m_schedule.codes[i + 1] - m_schedule.codes[i]) / static_cast<float>(steps);
        // An interval includes its lower code but not its upper one, which opens the next
        // interval: codes 100 to 200 in 4 steps give 100, 125, 150 and 175. The topmost code
        // therefore gets no line.
        for (uint32_t j = 0; j < steps; ++j)
            lines.push_back(static_cast<float>(m_schedule.codes[i]) + j * gap);
    }
    if (flag) std::reverse(lines.begin(), lines.end());

    for (auto& g : m_groups) g.clear();
    for (float code : lines) {
        // m_lines runs on across frames, so a frame starts on the facet after the last one used,
        // as with a mirror that keeps turning.
        const auto facet = static_cast<uint32_t>(m_lines++ % 5);
        for (int channel = 0; channel < 2; ++channel) AddLine(channel, code, facet, m_schedule.factor, flag);
    }
    // The fuller channel sets the count, rounded up, and the other is padded to match. At least
    // one packet per channel goes out even when no groups were made.
    std::size_t packets = 1;
    for (const auto& g : m_groups)
        packets = std::max(packets, (g.size() + kGroupsPerPacket - 1) / kGroupsPerPacket);
    m_packets_per_channel = packets;
    m_next_packet = 0;
    ++m_frames_started;
}

void ScanGenerator::AddLine(int channel, float code, uint32_t facet, uint32_t factor, bool flag) {
    const auto& c = m_params.check_param;
    const float a = channel == 0 ? c.a_left : c.a_right;
    const float b = channel == 0 ? c.b_left : c.b_right;
    const long elevation = std::lround(b + a * code);
    const auto& window = channel == 0 ? m_params.zero_range_left : m_params.zero_range_right;

    // Points lie at least one code apart: factor 3 gives a step of 2.5 codes, while factor 1 would
    // give 0.83 and is raised to 1.
    const double step = std::max(1.0, factor * kCodesPerFactor);
    // Solves local = c.azimuth + code * 0.025 for the window's lower edge on this facet. With no
    // offset, facet 0 and a minimum of -30, that is -1200, which wraps to 13200, or 330 degrees.
    double start = (72.0 * facet + window.min - c.azimuth) / 0.025;
    start = std::fmod(start, 14400.0);
    if (start < 0.0) start += 14400.0;
    // The two extra points make up for truncation: a window of 60 degrees at step 2.5 gives 960 +
    // 2. The test in the loop removes any that overshoot.
    const auto count = static_cast<long>((window.max - window.min) / 0.025 / step) + 2;
    for (long k = 0; k < count; ++k) {
        long az = std::lround(start + k * step);
        if (az > kMaxAzimuthCode) az -= kMaxAzimuthCode;
        float local = c.azimuth + static_cast<float>(az) * 0.025f;
        uint32_t on_facet = 0;
        FacetOf(local, on_facet);
        // Rounding can push an edge point off the facet or out of the window. Such a point is left
        // out entirely, whereas a beam without echo still gets a group.
        if (on_facet != facet || local < window.min || local > window.max) continue;
        m_groups[channel].push_back(
            MakeGroup(channel, static_cast<uint16_t>(az), static_cast<int>(elevation), flag));
    }
}

ScanGenerator::Group ScanGenerator::MakeGroup(int channel, uint16_t azimuth, int elevation, bool flag) {
    const uint16_t flag_bit = flag ? kDirectionFlag : 0;
    // Keeps the azimuth and the flag, so a miss still takes its place in the line.
    const Group miss = {azimuth, static_cast<uint16_t>(kNoEchoRawElevation | flag_bit), 0, 0, 0};
    // Checked before the table lookup, which takes the elevation as its index.
    if (elevation < 0 || elevation > kMaxElevationIndex) return miss;

    // The outgoing direction exactly as the decoder forms it.
    const auto& table = channel == 0 ? m_params.param_table_left : m_params.param_table_right;
    const Eigen::Vector3f& nb = table.Nb[elevation];
    const Eigen::Vector3f& rrnr = table.RrNr[azimuth];
    // Mirror reflection v - 2(v.n)n of the incoming direction at the facet normal. The sums keep
    // this grouping because float rounding depends on the order.
    const float d = (nb.x() * rrnr.x() + nb.y() * rrnr.y()) + nb.z() * rrnr.z();
    const Eigen::Vector3f direction(nb.x() - 2.0f * d * rrnr.x(), nb.y() - 2.0f * d * rrnr.y(),
                                    nb.z() - 2.0f * d * rrnr.z());
    if (!(direction.x() > 0.0f)) return miss;  // the host drops points behind the scanner

    const auto hit = m_scene.Intersect(direction);
    if (!hit) return miss;
    const float range = hit->range + kRangeNoise * (2.0f * Noise() - 1.0f);
    // Scatters the surface's base value by about 8 either way; the clamp keeps it within the 8
    // bits it gets in the group.
    const int reflectivity = std::clamp(
        static_cast<int>(BaseReflectivity(hit->surface)) + static_cast<int>(16.0f * Noise()) - 8, 0, 255);
    // Brighter echoes are wider: reflectivity 190 gives 530. The range is 150 to 660, inside the
    // limits DistanceCode clamps to.
    const auto pulse_width = static_cast<uint16_t>(150 + 2 * reflectivity);
    const auto code = DistanceCode(channel, range, pulse_width);
    if (!code) return miss;

    const uint16_t echo = 1;
    // 5000 - elevation lies between 905 and 5000, so a hit is never taken for the no-echo value 0
    // and leaves the flag bit free. Distance code 70000 (0x11170) with reflectivity 190 gives the
    // words 0x1170 and 0xBE11.
    return {azimuth, static_cast<uint16_t>((5000 - elevation) | flag_bit),
            static_cast<uint16_t>(*code & 0xFFFF),
            static_cast<uint16_t>((reflectivity << 8) | (((*code >> 16) & 0xF) << 4) | echo), pulse_width};
}

// Finds the code whose decoded distance comes closest to the range, or nothing if none fits;
// MakeGroup then reports a miss.
std::optional<uint32_t> ScanGenerator::DistanceCode(int channel, float range, uint16_t pulse_width) const {
    const auto& c = m_params.check_param;
    const bool left = channel == 0;
    const float coeff = left ? c.coeff_left : c.coeff_right;
    const float coeff2 = left ? c.coeff2_left : c.coeff2_right;
    const float constant = left ? c.distance_left : c.distance_right;
    const float pulse_coeff =
        left ? m_params.distance_left.pulsewidth_coeff : m_params.distance_right.pulsewidth_coeff;
    const auto& correction = left ? m_correction_left : m_correction_right;
    if (!(coeff > 0.0f)) return std::nullopt;

    const float pulse_term = static_cast<float>(std::clamp<int>(pulse_width, 100, 900)) * pulse_coeff;
    // The distance model of the decoder, evaluated the same way.
    const auto model = [&](uint32_t code) {
        const float linear = static_cast<float>(code);
        // Squared in 64 bits, since a 20-bit code squared needs up to 40.
        const float square = static_cast<float>(static_cast<int64_t>(code) * code);
        return pulse_term + (((linear * coeff + square * coeff2) + constant) + correction[code % 64]);
    };

    // Solve the smooth part for a first guess, then search the neighbourhood, which absorbs the periodic
    // correction (a few codes at most).
    const double base = static_cast<double>(range) - pulse_term - constant;
    double guess = base / coeff;
    // Fixed-point steps for the quadratic term: with base 10, coeff 0.005 and coeff2 1e-8 the
    // guess goes from 2000 to 1992 and settles near 1992.06.
    for (int i = 0; i < 3; ++i) guess = (base - static_cast<double>(coeff2) * guess * guess) / coeff;
    // Tested before rounding, as lround has no defined result for infinite or huge values. The
    // margin of 16 lets a guess just outside the range still reach valid codes.
    if (!std::isfinite(guess) || guess < -16.0 || guess > kMaxDistanceCode + 16.0) return std::nullopt;

    const long centre = std::lround(guess);
    std::optional<uint32_t> best;
    float best_error = 0.0f;
    // Tries 17 codes and skips those outside the 20 bits: a centre of -5 leaves 0 to 3. On equal
    // errors the lower code stays.
    for (long code = centre - 8; code <= centre + 8; ++code) {
        if (code < 0 || code > static_cast<long>(kMaxDistanceCode)) continue;
        const float error = std::fabs(model(static_cast<uint32_t>(code)) - range);
        if (!best || error < best_error) {
            best = static_cast<uint32_t>(code);
            best_error = error;
        }
    }
    // The closest code must still decode to within 0.01 of the range; otherwise no distance is
    // reported rather than a wrong one.
    if (!best || best_error > 0.01f) return std::nullopt;
    return best;
}

float ScanGenerator::Noise() {
    // From the raw engine output, so that a seed gives the same scene with every standard library.
    return static_cast<float>(static_cast<double>(m_rng() >> 11) * 0x1.0p-53);
}

}  // namespace velkasim
