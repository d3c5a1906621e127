#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <rangix/DeviceParams.h>

#include "velkasim/Scene.h"

namespace velkasim {

/// What the scanner is told to scan: the galvanometer drive codes of the five view angles (left channel,
/// as the host computes them), the number of scan lines between each pair, and the laser factor.
struct ScanSchedule {
    std::array<uint32_t, 4> steps{};
    std::array<int32_t, 5> codes{};
    uint32_t factor = 0;

    /// At least one line per interval, strictly increasing codes and a factor of at least 1.
    bool IsUsable() const;
};

/// The schedule of a view field given in angles, converted the way the host converts it. Empty when an
/// angle cannot be reached with this calibration. `params` must be initialised.
std::optional<ScanSchedule> ScheduleFromView(tovan::lidar::VelkaDeviceParameter& params,
                                             const ViewParameter& view, uint32_t factor);

/// The measurement datagrams per second of a real scanner sweeping this schedule at the frame rate of
/// `params` (10 frames a second when it gives none): a frame's packets depend on its lines and the laser
/// factor. `params` must be initialised.
uint32_t NominalPacketsPerSecond(const tovan::lidar::VelkaDeviceParameter& params,
                                 const ScanSchedule& schedule);

/// Produces the measurement packets of a scanner looking at the built-in scene: frame after frame, each
/// one galvanometer sweep over the schedule's lines (upwards, then downwards, the scan-direction flag
/// telling which), packets alternating between the left and the right channel. Every group aims with the
/// calibration tables of `params` and carries the distance code that the decoder turns back into the
/// range of the surface hit; groups that hit nothing carry an invalid elevation. Deterministic for a seed.
class ScanGenerator {
  public:
    /// `params` must have been initialised (InitDeviceParams) and must outlive the generator.
    ScanGenerator(const tovan::lidar::VelkaDeviceParameter& params, const ScanSchedule& schedule,
                  uint64_t seed);

    /// Takes effect when the next frame starts.
    void SetSchedule(const ScanSchedule& schedule);

    /// The next packet of the stream.
    tovan::lidar::VelkaFPGAData NextPacket();

    /// Frames begun so far (the frame of the last packet is frames_started() - 1).
    uint64_t FramesStarted() const { return m_frames_started; }
    /// True when the last packet returned was the last one of its frame.
    bool AtFrameEnd() const { return m_next_packet >= m_packets_per_channel * 2; }
    /// Packets of the current frame, both channels together.
    std::size_t PacketsPerFrame() const { return m_packets_per_channel * 2; }

  private:
    using Group = std::array<uint16_t, 5>;

    void StartFrame();
    void AddLine(int channel, float code, uint32_t facet, uint32_t factor, bool flag);
    Group MakeGroup(int channel, uint16_t azimuth, int elevation, bool flag);
    std::optional<uint32_t> DistanceCode(int channel, float range, uint16_t pulse_width) const;
    float Noise();

    const tovan::lidar::VelkaDeviceParameter& m_params;
    std::array<float, 64> m_correction_left{};
    std::array<float, 64> m_correction_right{};
    Scene m_scene;
    std::mt19937_64 m_rng;
    ScanSchedule m_schedule;
    ScanSchedule m_pending;

    std::array<std::vector<Group>, 2> m_groups;  // the current frame, per channel
    std::size_t m_packets_per_channel = 0;
    std::size_t m_next_packet = 0;
    uint64_t m_frames_started = 0;
    uint64_t m_lines = 0;  // lines scanned since the start; picks the facet of the next line
    uint16_t m_sequence = 0;
};

}  // namespace velkasim
