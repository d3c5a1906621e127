#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <rangix/devices/LiveScanner.h>

#include "DdsWriter.h"

namespace rangix_ros2 {

/// How one device fared so far, for /diagnostics.
struct DeviceReport {
    std::string topic;              ///< its point-cloud topic, which names it
    std::string hardware_id;        ///< "ADDR:PORT" of a live scanner, "playback" otherwise
    uint64_t frames = 0;            ///< frames the device delivered
    uint64_t publish_failures = 0;  ///< frames the DDS refused
    uint64_t packets_lost = 0;      ///< measurement packets lost while frames were built (live only)
    bool live = false;
    tovan::lidar::HealthCounters counters;  ///< live only
};

/// Publishes diagnostic_msgs/msg/DiagnosticArray on /diagnostics, one status a device, named
/// "rangix-ros2: TOPIC". Level OK while frames come and none are lost; WARN when packets were lost or
/// frames refused since the last report; STALE when no frame came since the last report.
class DiagnosticsPublisher {
  public:
    explicit DiagnosticsPublisher(const DdsParticipant& participant);
    bool Publish(const std::vector<DeviceReport>& reports, uint64_t stamp_ns, std::string& error);
    void WaitForAcknowledgements(int timeout_ms) { m_writer.WaitForAcknowledgements(timeout_ms); }

  private:
    TypedTopicWriter m_writer;
    std::map<std::string, DeviceReport> m_last;  ///< by topic: the previous report, to see what changed
};

/// Publishes rosgraph_msgs/msg/Clock on /clock: the time of the recording being played, for nodes that
/// run with use_sim_time.
class ClockPublisher {
  public:
    explicit ClockPublisher(const DdsParticipant& participant);
    bool Publish(uint64_t time_ns, std::string& error);
    void WaitForAcknowledgements(int timeout_ms) { m_writer.WaitForAcknowledgements(timeout_ms); }

  private:
    TypedTopicWriter m_writer;
};

}  // namespace rangix_ros2
