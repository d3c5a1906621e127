// PCD files between us and PCL's own tools: PCL reads the intensity we write as PointXYZI's field, and
// what PCL writes (ASCII, binary, binary_compressed, and the output of its voxel filter) reads back here.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/io/PCDFile.h>

#include "support/Process.h"
#include "support/TempDir.h"

namespace tovan::lidar {
namespace {

using rangix::test::FindProgram;
using rangix::test::ReadFile;
using rangix::test::RunProgram;
using rangix::test::TempDir;

/// Points a metre apart, each alone in any voxel of a centimetre, with intensities that are not colours.
PointCloud<PointXYZI> Spread() {
    PointCloud<PointXYZI> cloud;
    for (int i = 0; i < 40; ++i) {
        cloud.emplace_back(i * 1.0f + 0.003f, (i % 7) * -1.0f + 0.0041f, (i % 3) * 1.0f + 0.0052f,
                           0.1f + static_cast<float>(i) / 41.0f);
    }
    return cloud;
}

/// Runs one of PCL's tools; the test fails when it is not installed.
void RunPCL(const std::string& tool, std::vector<std::string> args, const TempDir& dir) {
    const std::string path = FindProgram(tool);
    ASSERT_FALSE(path.empty()) << tool << " is missing (scripts/setup.sh installs pcl-tools)";
    args.insert(args.begin(), path);
    const auto result = RunProgram(args, dir.path());
    ASSERT_EQ(result.status, 0) << tool << ": " << result.out << result.err;
}

/// The value of the header line starting with `keyword`, or empty.
std::string HeaderLine(const std::string& text, const std::string& keyword) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(keyword + " ", 0) == 0) return line.substr(keyword.size() + 1);
    }
    return {};
}

void ExpectSamePoints(const PointCloud<PointXYZI>& actual, const PointCloud<PointXYZI>& expected,
                      float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(actual[i][c], expected[i][c], tolerance) << i << " " << c;
    }
}

PointCloud<PointXYZI> SortedByPosition(PointCloud<PointXYZI> cloud) {
    std::sort(cloud.begin(), cloud.end(), [](const PointXYZI& a, const PointXYZI& b) {
        return std::make_tuple(a[0], a[1], a[2]) < std::make_tuple(b[0], b[1], b[2]);
    });
    return cloud;
}

TEST(PCDWithPCL, PCLReadsOurIntensityAsTheIntensityOfPointXYZI) {
    TempDir dir;
    const auto cloud = Spread();
    WritePointCloudToPCD(dir / "ours.pcd", cloud, 0);

    // Rewritten as text by PCL with nine significant digits, enough for every float to come back exactly.
    RunPCL("pcl_convert_pcd_ascii_binary", {"ours.pcd", "text.pcd", "0", "9"}, dir);
    const std::string text = ReadFile(dir / "text.pcd");
    EXPECT_EQ(HeaderLine(text, "FIELDS"), "x y z intensity");
    EXPECT_EQ(HeaderLine(text, "TYPE"), "F F F F");
    std::istringstream data(text.substr(text.find("DATA ascii\n") + 11));
    for (const auto& point : cloud) {
        float values[4];
        for (float& v : values) data >> v;
        ASSERT_TRUE(data) << text;
        for (int c = 0; c < 4; ++c) EXPECT_EQ(values[c], point[c]);
    }

    // A PLY file made by PCL has an intensity property, not the colours an "rgb" field becomes.
    RunPCL("pcl_pcd2ply", {"-format", "0", "ours.pcd", "ours.ply"}, dir);
    const std::string ply = ReadFile(dir / "ours.ply");
    EXPECT_NE(ply.find("property float intensity\n"), std::string::npos) << ply;
    EXPECT_EQ(ply.find("property uchar red"), std::string::npos) << ply;
    std::istringstream vertices(ply.substr(ply.find("end_header\n") + 11));
    for (const auto& point : cloud) {
        float x, y, z, intensity;
        vertices >> x >> y >> z >> intensity;
        EXPECT_NEAR(intensity, point[3], 1e-7f);
    }
}

TEST(PCDWithPCL, FilesPCLWritesInEveryEncodingReadBackTheSame) {
    TempDir dir;
    const auto cloud = Spread();
    WritePointCloudToPCD(dir / "ours.pcd", cloud, 0);
    const std::pair<const char*, const char*> encodings[] = {
        {"0", "ascii"}, {"1", "binary"}, {"2", "binary_compressed"}};
    for (const auto& [mode, data] : encodings) {
        SCOPED_TRACE(data);
        const std::string name = std::string(data) + ".pcd";
        RunPCL("pcl_convert_pcd_ascii_binary", {"ours.pcd", name, mode, "9"}, dir);
        ASSERT_EQ(HeaderLine(ReadFile(dir / name), "DATA"), data);
        PointCloud<PointXYZI> back;
        ReadPointCloudFromPCD(dir / name, back, 0);
        ExpectSamePoints(back, cloud, 0.0f);
    }
}

TEST(PCDWithPCL, VoxelFilteredFramesReadBackAsTheVoxelCentroids) {
    TempDir dir;
    PointCloud<PointXYZI> cloud = Spread();
    // Two points of one voxel become their centroid; their intensities average as numbers, not as colours.
    cloud.emplace_back(50.002f, 0.002f, 0.002f, 0.2f);
    cloud.emplace_back(50.006f, 0.004f, 0.008f, 0.9f);
    WritePointCloudToPCD(dir / "ours.pcd", cloud, 0);
    RunPCL("pcl_voxel_grid", {"ours.pcd", "voxels.pcd", "-leaf", "0.01,0.01,0.01"}, dir);
    // The filter writes the compressed encoding, which a folder of filtered frames then holds.
    ASSERT_EQ(HeaderLine(ReadFile(dir / "voxels.pcd"), "DATA"), "binary_compressed");

    PointCloud<PointXYZI> expected = Spread();
    expected.emplace_back(50.004f, 0.003f, 0.005f, 0.55f);
    PointCloud<PointXYZI> back;
    ReadPointCloudFromPCD(dir / "voxels.pcd", back, 0);
    ExpectSamePoints(SortedByPosition(back), SortedByPosition(expected), 1e-5f);
}

}  // namespace
}  // namespace tovan::lidar
