// Per-packet box counting and per-measurement positions of the auxiliary geometry.
#include <benchmark/benchmark.h>

#include <cstdint>

#include <rangix/processing/Calibration.h>
#include <rangix/processing/Geometry.h>

#include "support/Calibration.h"
#include "support/Packets.h"

namespace {

using namespace tovan::lidar;

// Fills all 143 groups with different values so that the box test does not see one repeated point.
// From group 0 to group 142 the azimuth runs from 7 to 14207, the raw elevation from 4000 down to
// 1586, and the distance from 20000 to 446142.
tovan::lidar::VelkaFPGAData VariedPacket() {
    VelkaFPGAData packet = rangix::test::MakePacket(0, {});
    for (int g = 0; g < 143; ++g) {
        rangix::test::GroupFields group;
        group.azimuth = static_cast<uint16_t>(g * 100 + 7);
        group.raw_elevation = static_cast<uint16_t>(5000 - (1000 + g * 17));
        group.distance = static_cast<uint32_t>(20000 + g * 3001);
        rangix::test::SetGroup(packet, g, group);
    }
    return packet;
}

void BM_PointsInBoxUsingData(benchmark::State& state) {
    auto param = rangix::test::RealisticCalibration();
    processing::InitDeviceParams(param.get());
    const VelkaFPGAData packet = VariedPacket();
    uint32_t count = 0;
    for (auto _ : state) {
        processing::CalculateTheoreticalPointsInBoxUsingData(*param, packet, 0.3f, -0.3f, 0.5f, -0.5f, count);
        benchmark::DoNotOptimize(count);
    }
    // One item is a whole packet, so the reported rate has to be multiplied by 143 to compare it
    // with a rate per measurement.
    state.SetItemsProcessed(state.iterations());  // packets
}
BENCHMARK(BM_PointsInBoxUsingData);

void BM_CalculatePointCloud(benchmark::State& state) {
    auto param = rangix::test::RealisticCalibration();
    processing::InitDeviceParams(param.get());
    Eigen::Vector4f point = Eigen::Vector4f::Zero();
    int32_t azimuth = 0;
    for (auto _ : state) {
        // The index is reset for each call, so nothing a call may leave in it reaches the next
        // one.
        uint32_t mirror_idx = 0;
        processing::CalculatePointCloud(*param, true, mirror_idx, azimuth, 2500, 50000, point);
        benchmark::DoNotOptimize(point);
        // The azimuth walks through 0 to 14400 and starts over, which gives 14401 different inputs
        // instead of one repeated position.
        azimuth = azimuth == 14400 ? 0 : azimuth + 1;
    }
    state.SetItemsProcessed(state.iterations());  // points
}
BENCHMARK(BM_CalculatePointCloud);

// The scan pattern's count in a box, for step counts from a few to the largest: the time must not grow
// with them.
void BM_TheoreticalPointsInBox(benchmark::State& state) {
    VelkaDeviceParameter param;
    auto& view = param.lidar_param.view;
    // Five perspectives, 10 apart, go with four step counts. The counts are all set to the
    // benchmark's argument, so between runs only the number of steps changes.
    const float perspectives[5] = {-20.0f, -10.0f, 0.0f, 10.0f, 20.0f};
    for (int i = 0; i < 5; ++i) view.perspectives[i] = perspectives[i];
    for (int i = 0; i < 4; ++i) view.steps[i] = static_cast<uint32_t>(state.range(0));
    param.lidar_param.laser.factor = 5;
    uint32_t count = 0;
    for (auto _ : state) {
        processing::CalculateTheoreticalPointsInBox(param, 0.1f, -0.05f, 0.5f, -0.5f, count);
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations());  // counts
}
// The largest argument, 4294967295, still fits the uint32_t step count, so the cast above keeps
// its value. A loop over the steps would show up at once between 20 and 65536.
BENCHMARK(BM_TheoreticalPointsInBox)->Arg(20)->Arg(1 << 16)->Arg(UINT32_MAX);

}  // namespace

BENCHMARK_MAIN();
