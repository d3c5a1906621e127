// A program that leaves its devices to the manager at exit, one of them removing itself from its own
// callback meanwhile. The manager's destruction must end every device: a check that outlives the manager
// finds no device thread left, and the program exits 0.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <rangix/Rangix.h>

#include "PlaybackFiles.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace {

using namespace tovan::lidar;

/// Made before the manager, so destroyed after it: whatever thread of a device is left then, the manager
/// did not end that device.
struct ThreadsLeftAfterTheManager {
    ~ThreadsLeftAfterTheManager() {
        const auto left = rangix::test::ThreadsNamed("rangix-");
        if (left.empty()) return;
        std::fprintf(stderr, "%zu device threads outlived the device manager\n", left.size());
        std::_Exit(1);
    }
};

}  // namespace

int main() {
    static ThreadsLeftAfterTheManager check;
    static rangix::test::TempDir dir;  // outlives the manager: its players read these files until their end
    DeviceManager& manager = DeviceManager::GetInstance();
    const auto files = rangix::test::WriteBinFrames(dir.path(), 600);

    // The middle one removes itself while it is being ended: a manager that ends its devices by walking
    // the list that this removal shortens would then miss the last.
    constexpr int kDevices = 3;
    static std::atomic<bool> exiting{false};
    static std::vector<uuids::uuid> ids;
    static std::atomic<int> started_frames{0};
    for (int i = 0; i < kDevices; ++i) {
        ids.push_back(manager.CreateDevice(files, 0));
        auto* device = static_cast<PlaybackDevice*>(manager.GetDevice(ids.back()));
        device->SetParameter(std::make_shared<VelkaDeviceParameter>());
        const bool removes_itself = i == 1;
        const uuids::uuid id = ids.back();
        device->RegisterPointCloudCallback<PointXYZI>(
            [device, id, removes_itself, counted = std::make_shared<std::atomic<bool>>(false)](
                unsigned int, PointCloud<PointXYZI>&) {
                if (counted->exchange(true)) return;
                ++started_frames;
                if (!removes_itself) return;
                // Held in its first frame until the program ends and the manager ends this device.
                rangix::test::WaitFor([] { return exiting.load(); });
                rangix::test::WaitFor([device] { return !device->IsStarted(); });
                DeviceManager::GetInstance().RemoveDevice(id);
            });
        if (!device->Init() || !device->Start()) {
            std::fprintf(stderr, "device %d did not start\n", i);
            return 2;
        }
    }
    if (!rangix::test::WaitFor([] { return started_frames.load() == kDevices; })) {
        std::fprintf(stderr, "not every device delivered a frame\n");
        return 2;
    }
    exiting = true;
    return 0;
}
