// Reads a recording (.vk) with the calibration of its scanner and prints one line per frame: index,
// point count and the bounds of x, y and z.
//
//   01_read_recording RECORDING.vk CONFIG_DIR
//
// CONFIG_DIR holds the scanner's LidarCheckParameter.xml.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include <rangix/Rangix.h>

#include "HelpAndVersion.h"

namespace {

using namespace tovan::lidar;

// Starts inverted, so the first point sets both ends. lowest() matters for max:
// numeric_limits<float>::min() is the smallest positive normal value, and a frame with only
// negative x would never replace it.
struct Bounds {
    float min[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::max()};
    float max[3] = {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                    std::numeric_limits<float>::lowest()};

    void Add(const PointXYZI& p) {
        for (int i = 0; i < 3; ++i) {
            // The order of the arguments matters: a NaN coordinate compares false, and both calls
            // then keep their first argument, the bound so far.
            min[i] = std::min(min[i], p[i]);
            max[i] = std::max(max[i], p[i]);
        }
    }
};

void PrintFrame(std::size_t index, const PointCloud<PointXYZI>& frame) {
    // Without points the bounds would still hold their inverted starting values, so only the count
    // is printed.
    if (frame.empty()) {
        std::printf("frame %4zu: %8zu points\n", index, frame.size());
        return;
    }
    Bounds b;
    for (const auto& p : frame) b.Add(p);
    std::printf("frame %4zu: %8zu points  x [%8.3f, %8.3f]  y [%8.3f, %8.3f]  z [%8.3f, %8.3f]\n", index,
                frame.size(), b.min[0], b.max[0], b.min[1], b.max[1], b.min[2], b.max[2]);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage =
        "usage: %s RECORDING.vk CONFIG_DIR\n"
        "Prints one line per frame of the recording: index, points and the bounds of x, y and z (metres).\n"
        "CONFIG_DIR holds the scanner's LidarCheckParameter.xml.\n";
    // Comes before the argument count check, which a lone help option would fail. A status of 0
    // also ends the program, as the test is whether there is a status, not its value.
    if (const auto status = examples::HelpOrVersion(argc, argv, kUsage)) return *status;
    if (argc != 3) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    const std::string recording = argv[1];
    const std::string calibration = std::string(argv[2]) + "/" + LIDAR_CHECK_FILE;

    std::shared_ptr<VelkaDeviceParameter> params;
    try {
        // Loading can fail by returning false or by throwing; both end with exit code 1, while
        // wrong usage gives 2.
        if (!config::Deserialize<VelkaDeviceParameter, config::Serializer::XML>(params, calibration)) {
            std::fprintf(stderr, "cannot load the calibration %s\n", calibration.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot load the calibration %s: %s\n", calibration.c_str(), e.what());
        return 1;
    }
    // Works on the loaded values, so it has to follow Deserialize and precede the reading that
    // uses params.
    processing::InitDeviceParams(params.get());

    VelkaFileHeader header;
    std::vector<PointCloud<PointXYZI>> frames;
    std::size_t index = 0;
    try {
        // Each completed frame is printed as it is read, and its points are released at once.
        ReadPointCloudsFromSource<PointXYZI>(recording, *params, header, frames,
                                             [&](PointCloud<PointXYZI>& frame) {
                                                 // The index advances only here, so after reading it
                                                 // equals the number of completed frames.
                                                 PrintFrame(index++, frame);
                                                 // Swapping with an empty temporary frees the points
                                                 // when the statement ends; clear() would keep the
                                                 // capacity allocated.
                                                 PointCloud<PointXYZI>().swap(frame);
                                                 return true;
                                             });
    } catch (const IOIssue& e) {
        std::fprintf(stderr, "cannot read %s: %s\n", recording.c_str(), e.what());
        return 1;
    }
    // Completed frames were emptied by the callback, so points left in the last cloud belong to a
    // frame that never completed. It is printed without advancing the index: after frames 0 to 2
    // it appears as frame 3, and the total stays 3.
    if (!frames.empty() && !frames.back().empty()) {
        std::printf("(incomplete) ");
        PrintFrame(index, frames.back());
    }
    std::printf("%zu complete frames\n", index);
    return 0;
}
