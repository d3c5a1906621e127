#pragma once

#include <string>

namespace rangix_ros2 {

/// ROS 2's type hash of a message type ("pkg/msg/Type") this program publishes, as ROS 2 Iron and later
/// print it and read it from an endpoint's user data: "RIHS01_" and 64 hex digits. Empty for a type it
/// does not describe.
///
/// The hash is SHA-256 over a JSON text of the type's description: its fields in order (name; type id,
/// capacity, string capacity and nested type name — default values and constants are left out), then the
/// description of every type it uses, directly or not, sorted by name; written without indentation,
/// with ", " and ": " as separators.
std::string Ros2TypeHash(const std::string& ros_type);

}  // namespace rangix_ros2
