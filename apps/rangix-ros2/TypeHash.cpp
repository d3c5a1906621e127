/*
 * Computes the hash text that identifies a ROS 2 message type by its structure. A static table
 * describes the fields; Ros2TypeHash gathers every type reachable from the requested one, writes
 * all of them as a single JSON text and hashes that with SHA-256. The exact bytes of the JSON
 * count, including the spaces after colons and commas, the key order and the order of types, so a
 * change in formatting changes every hash.
 */
#include "TypeHash.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <openssl/sha.h>

namespace rangix_ros2 {
namespace {

// Field type ids of ROS 2's type description; a sequence without bound adds 144.
enum TypeId : int {
    kNested = 1,
    kInt32 = 6,
    kUint8 = 3,
    kUint32 = 7,
    kBool = 15,
    kByte = 16,
    kString = 17,
};
// Added to the element's id: the "data" field of PointCloud2 is 3 + 144 = 147, a sequence of
// nested types 1 + 144 = 145.
constexpr int kUnboundedSequence = 144;

struct Field {
    const char* name;
    int type_id;
    const char* nested;  ///< "pkg/msg/Type" for nested types, "" otherwise
};

using Fields = std::vector<Field>;

/// The message types we publish and every type they use, fields in declaration order.
const std::map<std::string, Fields>& Descriptions() {
    // Every nested name used here needs an entry of its own, because the lookups use at(), which
    // throws on a missing key.
    static const std::map<std::string, Fields> types = {
        {"builtin_interfaces/msg/Time", {{"sec", kInt32, ""}, {"nanosec", kUint32, ""}}},
        {"std_msgs/msg/Header",
         {{"stamp", kNested, "builtin_interfaces/msg/Time"}, {"frame_id", kString, ""}}},
        {"sensor_msgs/msg/PointField",
         {{"name", kString, ""}, {"offset", kUint32, ""}, {"datatype", kUint8, ""}, {"count", kUint32, ""}}},
        {"sensor_msgs/msg/PointCloud2",
         {{"header", kNested, "std_msgs/msg/Header"},
          {"height", kUint32, ""},
          {"width", kUint32, ""},
          {"fields", kNested + kUnboundedSequence, "sensor_msgs/msg/PointField"},
          {"is_bigendian", kBool, ""},
          {"point_step", kUint32, ""},
          {"row_step", kUint32, ""},
          {"data", kUint8 + kUnboundedSequence, ""},
          {"is_dense", kBool, ""}}},
        {"diagnostic_msgs/msg/KeyValue", {{"key", kString, ""}, {"value", kString, ""}}},
        {"diagnostic_msgs/msg/DiagnosticStatus",
         {{"level", kByte, ""},
          {"name", kString, ""},
          {"message", kString, ""},
          {"hardware_id", kString, ""},
          {"values", kNested + kUnboundedSequence, "diagnostic_msgs/msg/KeyValue"}}},
        {"diagnostic_msgs/msg/DiagnosticArray",
         {{"header", kNested, "std_msgs/msg/Header"},
          {"status", kNested + kUnboundedSequence, "diagnostic_msgs/msg/DiagnosticStatus"}}},
        {"rosgraph_msgs/msg/Clock", {{"clock", kNested, "builtin_interfaces/msg/Time"}}},
        {"std_msgs/msg/String", {{"data", kString, ""}}},
    };
    return types;
}

// Follows nested types depth first. A type is entered only when newly inserted, so one reached by
// several paths is walked once. For PointCloud2 the set ends up with Time, PointField and Header,
// without PointCloud2 itself.
void CollectReferenced(const std::string& type, std::set<std::string>& found) {
    for (const Field& field : Descriptions().at(type)) {
        if (*field.nested && found.insert(field.nested).second) CollectReferenced(field.nested, found);
    }
}

// Nothing is escaped, so the text must hold no quotes or backslashes, as is true of the names in
// the table.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Description(const std::string& type) {
    std::string json = "{\"type_name\": " + Quoted(type) + ", \"fields\": [";
    const Fields& fields = Descriptions().at(type);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        if (i > 0) json += ", ";
        // The capacities are constantly 0 because the table has no bounded string, array or
        // sequence.
        json += "{\"name\": " + Quoted(f.name) + ", \"type\": {\"type_id\": " + std::to_string(f.type_id) +
                ", \"capacity\": 0, \"string_capacity\": 0, \"nested_type_name\": " + Quoted(f.nested) + "}}";
    }
    return json + "]}";
}

}  // namespace

std::string Ros2TypeHash(const std::string& ros_type) {
    // An unknown type gives an empty string, and the at() calls below are reached only for known
    // ones.
    if (Descriptions().count(ros_type) == 0) return {};
    std::set<std::string> referenced;  // sorted by name, as the hash wants them
    CollectReferenced(ros_type, referenced);
    std::string json =
        "{\"type_description\": " + Description(ros_type) + ", \"referenced_type_descriptions\": [";
    bool first = true;
    for (const std::string& type : referenced) {
        if (!first) json += ", ";
        first = false;
        json += Description(type);
    }
    json += "]}";

    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string text = "RIHS01_";
    for (unsigned char byte : digest) {
        // High half first, two digits a byte: 0xA3 becomes "a3". The 32 bytes make 64 digits after
        // the 7-character prefix, 71 characters in all.
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}

}  // namespace rangix_ros2
