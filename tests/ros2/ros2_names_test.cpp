/*
 * Pins the strings by which ROS 2 peers match a publisher: DDS topic and type names, the topic
 * given to each device, and the type hashes. The expected values are written out, so a change in
 * the mapping shows up here rather than as a subscriber that finds nothing.
 */
#include <gtest/gtest.h>

#include "DdsWriter.h"
#include "Options.h"
#include "TypeHash.h"

namespace {
using namespace rangix_ros2;

TEST(Ros2Names, TopicsAndTypesAsRos2MapsThemToDds) {
    struct Case {
        const char* ros;
        const char* dds;
    };
    for (const Case& c : {Case{"/velka/points", "rt/velka/points"}, Case{"/diagnostics", "rt/diagnostics"},
                          Case{"/clock", "rt/clock"}})
        EXPECT_EQ(DdsTopicName(c.ros), c.dds);
    // Slashes become "::", a "dds_" namespace goes before the type's own name and an underscore
    // after it.
    for (const Case& c : {Case{"sensor_msgs/msg/PointCloud2", "sensor_msgs::msg::dds_::PointCloud2_"},
                          Case{"rosgraph_msgs/msg/Clock", "rosgraph_msgs::msg::dds_::Clock_"}})
        EXPECT_EQ(DdsTypeName(c.ros), c.dds);
}

TEST(Ros2Names, TopicNameRules) {
    struct Case {
        const char* name;
        bool valid;
        const char* why;
    };
    const Case cases[] = {
        {"/velka/points", true, "plain absolute name"},
        {"/robot_1/lidar", true, "digits after the first character of a token"},
        {"velka/points", false, "relative names depend on a node's namespace, which we have none of"},
        {"/velka//points", false, "empty token"},
        {"/velka/points/", false, "trailing slash"},
        {"/velka/0/points", false, "a token may not start with a digit"},
        {"/velka/po-ints", false, "only letters, digits and '_'"},
        {"/", false, "no token"},
    };
    for (const Case& c : cases) EXPECT_EQ(IsRosTopicName(c.name), c.valid) << c.name << ": " << c.why;
}

TEST(Ros2Names, SeveralDevicesGetANamespaceEach) {
    // With a single device its name is left out; from two on it goes in before the last token, so
    // "/points" becomes "/playback/points".
    EXPECT_EQ(DeviceTopic("/velka/points", "scanner0", 1), "/velka/points");
    EXPECT_EQ(DeviceTopic("/velka/points", "scanner1", 2), "/velka/scanner1/points");
    EXPECT_EQ(DeviceTopic("/points", "playback", 3), "/playback/points");
}

TEST(Ros2TypeHash, MatchesTheHashesRos2Gives) {
    // The values ROS 2 (Iron and later) reports: a flat type, and the cloud with its nested types.
    EXPECT_EQ(Ros2TypeHash("std_msgs/msg/String"),
              "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18");
    // The hash covers nested types too, so a wrong field in the header or in PointField would also
    // change it.
    EXPECT_EQ(Ros2TypeHash("sensor_msgs/msg/PointCloud2"),
              "RIHS01_9198cabf7da3796ae6fe19c4cb3bdd3525492988c70522628af5daa124bae2b5");
}

TEST(Ros2TypeHash, EveryPublishedTypeHasOne) {
    for (const char* type :
         {"sensor_msgs/msg/PointCloud2", "diagnostic_msgs/msg/DiagnosticArray", "rosgraph_msgs/msg/Clock"}) {
        const std::string hash = Ros2TypeHash(type);
        // The prefix "RIHS01_" has 7 characters, and a SHA-256 digest takes 64 hex digits.
        EXPECT_EQ(hash.size(), 7u + 64u) << type;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(hash.rfind("RIHS01_", 0), 0u) << type;
    }
    EXPECT_NE(Ros2TypeHash("sensor_msgs/msg/PointCloud2"), Ros2TypeHash("rosgraph_msgs/msg/Clock"));
    // A type not published here gives an empty string.
    EXPECT_EQ(Ros2TypeHash("sensor_msgs/msg/Image"), "");
}

}  // namespace
