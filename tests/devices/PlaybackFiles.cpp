/*
 * Makes the input files that the playback tests feed to a device, using the library's own writers
 * and recorder. Each file or frame carries a number in its data, the x of the first point or the
 * distance code, by which a test can trace a delivered frame back to its origin. Recordings need
 * the matching parameter set built at the end of the file to be decoded.
 */
#include "PlaybackFiles.h"

#include <fmt/format.h>

#include <rangix/io/BinFile.h>
#include <rangix/io/PCDFile.h>
#include <rangix/io/RawDataIO.h>
#include <rangix/processing/Calibration.h>

#include "support/Calibration.h"
#include "support/Packets.h"

namespace rangix::test {

using namespace tovan::lidar;

PointCloud<PointXYZI> TaggedCloud(float tag) {
    return {PointXYZI(tag, 1.0f, 2.0f, 0.5f), PointXYZI(3.0f, 4.0f, 5.0f, 0.25f),
            PointXYZI(-1.0f, -2.0f, -3.0f, 1.0f)};
}

std::vector<std::string> WriteBinFrames(const std::filesystem::path& dir, std::size_t count,
                                        uint32_t padding) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < count; ++i) {
        // Four digits with leading zeros keep the order by name equal to the order by number for
        // up to 10000 files.
        files.push_back((dir / fmt::format("frame{:04}.bin", i)).string());
        WritePointCloudToBin(files.back(), TaggedCloud(static_cast<float>(i)), padding);
    }
    return files;
}

std::string WritePcdFrame(const std::filesystem::path& dir, const std::string& stem, float tag) {
    const std::string file = (dir / (stem + ".pcd")).string();
    WritePointCloudToPCD(file, TaggedCloud(tag), 0);
    return file;
}

// Appends one packet more than the number of frames, since the first packet completes none. With
// frames = 2 the packets carry the codes 4000, 4000 and 4001, and frames 0 and 1 are completed by
// packets 1 and 2.
std::string RecordNumberedFrames(const std::filesystem::path& folder, uint32_t frames) {
    std::filesystem::create_directories(folder);
    LidarParameter settings;
    RawDataIO recorder(settings);
    recorder.Start(folder.string());
    // Every packet but the first flips the scan direction: packet k completes frame k - 1, into which it
    // is decoded itself. Frame 0 holds the first two packets.
    for (uint32_t k = 0; k <= frames; ++k) {
        GroupFields group;
        group.azimuth = 400;
        group.raw_elevation = 5000 - 2048;
        group.direction = k % 2 == 1;
        // Packet 0 is handled apart because k is unsigned and k - 1 would wrap around.
        group.distance = kFirstFrameCode + (k == 0 ? 0 : k - 1);
        group.reflectivity = 128;
        group.pulse_width = 300;
        recorder.Append(std::make_shared<VelkaFPGAData>(MakePacket(0, group)), sizeof(VelkaFPGAData));
    }
    recorder.Stop();
    return (folder / "Source000000.vk").string();
}

std::shared_ptr<VelkaDeviceParameter> NumberedFramesCalibration() {
    auto params = IdentityCalibration();
    processing::InitDeviceParams(params.get());
    return params;
}

}  // namespace rangix::test
