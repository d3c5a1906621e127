// Builds against the installed package only: the umbrella header and Rangix::Rangix.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <rangix/Rangix.h>

int main() {
    using namespace tovan::lidar;
    auto params = std::make_shared<VelkaDeviceParameter>();
    params->check_param.k = 1.0f;
    params->check_param.zero_range_left_min = -36.0f;
    params->check_param.zero_range_left_max = 36.0f;
    params->check_param.coeff_left = 1.0f;
    if (!processing::InitDeviceParams(params.get())) return 1;

    VelkaFPGAData packet;
    for (int g = 0; g < 143; ++g) {
        packet.angle_data[5 * g] = 2520;      // facet 1, along +x
        packet.angle_data[5 * g + 1] = 2500;  // elevation index 2500
        packet.angle_data[5 * g + 2] = 1000;  // distance code
    }
    PointCloud<PointXYZI> cloud;
    uint32_t idx = 0;
    processing::ProcessFPGARawDataEvaluation(*params, packet, idx, cloud);
    try {
        throw BadFile("consumer");
    } catch (const IOIssue& e) {
        std::cout << "consumer: " << cloud.size() << " points, " << e.what() << "\n";
    }
    if (cloud.size() != 143) return 1;

    // The devices: a playback device made, found and removed through the manager, its signals connected.
    DeviceManager& manager = DeviceManager::GetInstance();
    const uuids::uuid id = manager.CreateDevice(std::vector<std::string>{}, 0);
    auto* device = dynamic_cast<PlaybackDevice*>(manager.GetDevice(id));
    if (!device) return 1;
    device->TotalCompleteSignal.connect([] {});
    device->RegisterPointCloudCallback<PointXYZI>([](unsigned int, PointCloud<PointXYZI>&) {});
    return manager.RemoveDevice(id) && manager.GetDeviceCount() == 0 ? 0 : 1;
}
