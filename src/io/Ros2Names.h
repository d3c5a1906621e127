#pragma once

#include <string>

#include "../Export.h"

namespace tovan::lidar {

/// Why `topic` cannot be the topic of messages in a recording ROS 2 tools read, or empty when it can. A
/// recording holds fully qualified names, as ROS 2 validates them: a leading "/", then segments of
/// letters, digits and underscores, none empty, none beginning with a digit, and no "/" at the end. The
/// forms a node expands ("~", "{node}", relative names) have no node to expand them in a file and are
/// refused. So "/velka/points" passes; "/velka points", "/2d/points", "velka/points" and "/velka/" do not.
RANGIX_API std::string Ros2TopicNameProblem(const std::string& topic);

/// Why `frame_id` cannot be the coordinate frame of a ROS 2 message's header, or empty when it can: not
/// empty, letters, digits, underscores and "/" between segments, no leading "/" (tf2 refuses such frame
/// ids), no trailing or doubled "/". A segment may begin with a digit ("2d_laser"), as tf2 allows.
RANGIX_API std::string Ros2FrameIdProblem(const std::string& frame_id);

}  // namespace tovan::lidar
