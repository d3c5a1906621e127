// Plays recordings (.vk), .bin and PCD frames through the device manager at a chosen frame rate and
// prints one line per frame: its id, its point count and the file it came from.
//
//   03_playback [--fps N] PATH...
//
// A PATH that is a folder stands for the .vk, .bin and .pcd files in it and its sub-folders, in path
// order (a day's recordings under raw_data/<date>, or the frames cloudconv wrote). Recordings are
// decoded with the calibration in the working directory's config folder (LidarCheckParameter.xml, as
// `velkasim record` or a scanner's Init leaves it); without one, only .bin and PCD files play.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <rangix/Rangix.h>

#include "HelpAndVersion.h"

namespace {

using namespace tovan::lidar;
namespace fs = std::filesystem;

bool IsPlayable(const fs::path& file) {
    const auto ext = file.extension();
    return ext == ".vk" || ext == ".bin" || ext == ".pcd";
}

/// The files to play: each PATH as given, a folder replaced by the playable files in it and its
/// sub-folders, in path order.
std::vector<std::string> ExpandPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths) {
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::string> folder;
        for (const auto& entry : fs::recursive_directory_iterator(path, ec)) {
            if (entry.is_regular_file(ec) && IsPlayable(entry.path()))
                folder.push_back(entry.path().string());
        }
        std::sort(folder.begin(), folder.end());
        files.insert(files.end(), folder.begin(), folder.end());
    }
    return files;
}

constexpr const char* kUsage =
    "usage: %s [--fps N] PATH...   (N from 1 to 100, default 10)\n"
    "Plays recordings (.vk, .pcap, .pcapng) and .bin/PCD frames, folders standing for the files in them,\n"
    "and prints one line per frame. Recordings need ./config/LidarCheckParameter.xml.\n";

int Usage(const char* program) {
    std::fprintf(stderr, kUsage, program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = examples::HelpOrVersion(argc, argv, kUsage)) return *status;
    unsigned long fps = 10;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fps" && i + 1 < argc) {
            char* end = nullptr;
            fps = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0') return Usage(argv[0]);
        } else {
            paths.push_back(arg);
        }
    }
    std::vector<std::string> files = ExpandPaths(paths);
    // Without the scanner's calibration a recording would decode to meaningless points: leave them out.
    std::error_code ec;
    const bool calibrated = fs::exists(fs::path("config") / LIDAR_CHECK_FILE, ec);
    if (!calibrated) {
        std::fprintf(stderr, "no %s in ./config: recordings are left out\n", LIDAR_CHECK_FILE);
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const std::string& f) { return fs::path(f).extension() == ".vk"; }),
                    files.end());
    }
    if (files.empty()) return Usage(argv[0]);

    DeviceManager& manager = DeviceManager::GetInstance();
    const uuids::uuid id = manager.CreateDevice(files, 0);
    auto* device = manager.GetDevice<PlaybackDevice>(id);
    try {
        device->SetFPS(static_cast<uint32_t>(std::min<unsigned long>(fps, UINT32_MAX)));
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    // .bin and PCD frames need no calibration, but a device only starts with a parameter set.
    if (!calibrated) device->SetParameter(std::make_shared<VelkaDeviceParameter>());

    // Callbacks and signals run on the device's player thread, one after the other.
    std::size_t points = 0;
    std::size_t frames = 0;
    device->RegisterPointCloudCallback<PointXYZI>(
        [&](unsigned int, PointCloud<PointXYZI>& cloud) { points = cloud.size(); });
    device->FrameCompleteSignal.connect([&](unsigned int frame_id, const std::string& file) {
        std::printf("frame %4u: %8zu points  %s\n", frame_id, points, file.c_str());
        std::fflush(stdout);
        ++frames;
    });
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    device->TotalCompleteSignal.connect([&] {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ended.notify_all();
    });

    if (!device->Init() || !device->Start()) {
        manager.RemoveDevice(id);
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [&] { return done; });
    }
    manager.RemoveDevice(id);
    std::printf("%zu frames played\n", frames);
    return 0;
}
