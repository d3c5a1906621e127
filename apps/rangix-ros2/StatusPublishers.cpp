/*
 * Builds the diagnostics and clock messages as the generated C structs and writes them to their
 * topics. For diagnostics, each device's report is compared with the previous one kept under its
 * topic, which decides the level, and its counters become key and value text. The message structs
 * only point into strings and vectors local to Publish or owned by the caller, so all of these
 * must stay alive and unmoved until the write returns.
 */
#include "StatusPublishers.h"

#include <utility>

#include "Ros2Messages.h"

namespace rangix_ros2 {
namespace {

// diagnostic_msgs/msg/DiagnosticStatus levels.
constexpr uint8_t kOk = 0;
constexpr uint8_t kWarn = 1;
constexpr uint8_t kStale = 3;

// Splits nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
builtin_interfaces_msg_dds__Time_ RosTime(uint64_t ns) {
    return {static_cast<int32_t>(ns / 1000000000u), static_cast<uint32_t>(ns % 1000000000u)};
}

// The generated structs want char*, though the text is only lent: the pointer holds as long as the
// string is neither changed, moved nor destroyed.
char* Text(const std::string& s) { return const_cast<char*>(s.c_str()); }

/// Keys and values of one status; the strings live here while the message is written.
class KeyValues {
  public:
    void Add(const char* key, uint64_t value) { m_pairs.emplace_back(key, std::to_string(value)); }
    // The pointers lead into m_pairs, so call this after the last Add: a growing vector moves its
    // strings.
    std::vector<diagnostic_msgs_msg_dds__KeyValue_> View() {
        std::vector<diagnostic_msgs_msg_dds__KeyValue_> view;
        for (auto& [key, value] : m_pairs) view.push_back({Text(key), Text(value)});
        return view;
    }

  private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
};

KeyValues Values(const DeviceReport& r) {
    KeyValues values;
    values.Add("frames", r.frames);
    values.Add("frames not published", r.publish_failures);
    // Playback has no packet counters, so its status carries just the two frame values.
    if (!r.live) return values;
    const auto& c = r.counters;
    values.Add("packets lost", r.packets_lost);
    values.Add("datagrams received", c.datagrams_received);
    values.Add("packets decoded", c.packets_decoded);
    values.Add("packets discarded (queue full)", c.packets_discarded);
    values.Add("kernel drops", c.kernel_drops);
    values.Add("bad markers", c.bad_markers);
    values.Add("unexpected length", c.unexpected_length);
    values.Add("receive errors", c.receive_errors);
    values.Add("callback exceptions", c.callback_exceptions);
    return values;
}

}  // namespace

DiagnosticsPublisher::DiagnosticsPublisher(const DdsParticipant& participant)
    : m_writer(participant, "/diagnostics", "diagnostic_msgs/msg/DiagnosticArray",
               &diagnostic_msgs_msg_dds__DiagnosticArray__desc, kReliableQos) {}

bool DiagnosticsPublisher::Publish(const std::vector<DeviceReport>& reports, uint64_t stamp_ns,
                                   std::string& error) {
    const std::size_t n = reports.size();
    // Sized up front and never grown, so pointers taken from earlier elements stay valid while
    // later ones are filled.
    std::vector<std::string> names(n), messages(n);
    std::vector<KeyValues> values(n);
    std::vector<std::vector<diagnostic_msgs_msg_dds__KeyValue_>> value_views(n);
    std::vector<diagnostic_msgs_msg_dds__DiagnosticStatus_> statuses(n);
    for (std::size_t i = 0; i < n; ++i) {
        const DeviceReport& r = reports[i];
        // A topic seen for the first time gets an empty report with zero counts, so a device that
        // has delivered no frame yet starts as stale. This is a reference into the map: it must be
        // read before the entry is overwritten at the end of the loop.
        const DeviceReport& last = m_last[r.topic];
        uint8_t level = kOk;
        messages[i] = "publishing";
        // The counts are running totals, so equality means nothing came since the last report;
        // this outranks any loss.
        if (r.frames == last.frames) {
            level = kStale;
            messages[i] = "no frames";
        } else if (r.packets_lost > last.packets_lost || r.publish_failures > last.publish_failures) {
            level = kWarn;
            messages[i] = r.packets_lost > last.packets_lost ? "packets lost" : "frames not published";
        }
        names[i] = "rangix-ros2: " + r.topic;
        values[i] = Values(r);
        // Taken from the stored element, not from a temporary whose strings would move.
        value_views[i] = values[i].View();
        auto& s = statuses[i];
        s.level = level;
        s.name = Text(names[i]);
        s.message = Text(messages[i]);
        s.hardware_id = Text(r.hardware_id);
        s.values._maximum = s.values._length = static_cast<uint32_t>(value_views[i].size());
        s.values._buffer = value_views[i].data();
        // Tells the DDS library that the sequence does not own its buffer, which the vector frees.
        s.values._release = false;
        m_last[r.topic] = r;
    }
    diagnostic_msgs_msg_dds__DiagnosticArray_ message{};
    message.header.stamp = RosTime(stamp_ns);
    message.header.frame_id = const_cast<char*>("");
    message.status._maximum = message.status._length = static_cast<uint32_t>(n);
    message.status._buffer = statuses.data();
    message.status._release = false;
    return m_writer.Write(&message, error);
}

ClockPublisher::ClockPublisher(const DdsParticipant& participant)
    : m_writer(participant, "/clock", "rosgraph_msgs/msg/Clock", &rosgraph_msgs_msg_dds__Clock__desc,
               TopicQos{true, 1}) {}

bool ClockPublisher::Publish(uint64_t time_ns, std::string& error) {
    rosgraph_msgs_msg_dds__Clock_ message{RosTime(time_ns)};
    return m_writer.Write(&message, error);
}

}  // namespace rangix_ros2
