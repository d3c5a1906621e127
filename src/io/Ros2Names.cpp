/*
 * Checks topic names and frame ids and words the first problem found as a message. An empty string
 * means "no problem" at both levels: SegmentsProblem returns a bare reason, and the two public
 * functions wrap it with the name and an example. They deal with an empty name and the first
 * character themselves before handing over the rest.
 */
#include "Ros2Names.h"

#include <cctype>

namespace tovan::lidar {
namespace {

// The cast matters: std::isalnum is undefined for the negative values a plain char can hold.
bool NameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

/// The problem of `name` seen as segments separated by single slashes, or empty; `segment_may_start_
/// with_digit` as the kind of name allows.
std::string SegmentsProblem(const std::string& name, std::size_t from, bool segment_may_start_with_digit) {
    // Reached by the topic "/", where `from` is 1 and nothing follows.
    if (from >= name.size()) return "it has no name after the leading \"/\"";
    if (name.back() == '/') return "it ends with \"/\"";
    bool segment_start = true;
    for (std::size_t i = from; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '/') {
            // Still at a segment's start, so the segment before this slash is empty: in "/a//b"
            // the second of the two slashes lands here.
            if (segment_start) return "it holds \"//\"";
            segment_start = true;
            continue;
        }
        if (!NameCharacter(c)) {
            const bool printable = std::isprint(static_cast<unsigned char>(c)) != 0 && c != ' ';
            return std::string("it holds ") +
                   (printable  ? "\"" + std::string(1, c) + "\""
                    : c == ' ' ? "a blank"
                               : "a control character") +
                   " (only letters, digits, \"_\" and \"/\" between names)";
        }
        // Only a segment's first character is tested, so "/a2" passes where "/2a" does not.
        if (segment_start && !segment_may_start_with_digit && std::isdigit(static_cast<unsigned char>(c))) {
            return "a name in it begins with a digit";
        }
        segment_start = false;
    }
    return {};
}

}  // namespace

std::string Ros2TopicNameProblem(const std::string& topic) {
    if (topic.empty()) return "the ROS 2 topic name is empty";
    std::string problem;
    if (topic.front() != '/') {
        problem = topic.front() == '~' || topic.front() == '{'
                      ? "a recording has no node to expand \"~\" or \"{...}\" in"
                      : "a recorded topic must be fully qualified, beginning with \"/\"";
    } else {
        // Starts after the leading slash, which would otherwise count as an empty segment and be
        // reported as "//".
        problem = SegmentsProblem(topic, 1, false);
    }
    if (problem.empty()) return {};
    return "the ROS 2 topic name " + Quoted(topic) + " is not valid: " + problem + " (e.g. /velka/points)";
}

std::string Ros2FrameIdProblem(const std::string& frame_id) {
    if (frame_id.empty()) return "the ROS 2 frame id is empty";
    const std::string problem = frame_id.front() == '/' ? "tf2 refuses frame ids that begin with \"/\""
                                                        : SegmentsProblem(frame_id, 0, true);
    if (problem.empty()) return {};
    return "the ROS 2 frame id " + Quoted(frame_id) + " is not valid: " + problem + " (e.g. velka)";
}

}  // namespace tovan::lidar
