// How fast the simulator produces measurement packets of its scene: the ceiling of `velkasim serve --pps`
// and the cost of `velkasim record`.
#include <benchmark/benchmark.h>

#include <rangix/processing/Calibration.h>
#include <velkasim/Calibration.h>
#include <velkasim/ScanGenerator.h>

namespace {

void BM_GenerateScenePackets(benchmark::State& state) {
    auto params = velkasim::BuiltInDeviceParameter();
    tovan::lidar::processing::InitDeviceParams(params.get());
    const auto schedule =
        velkasim::ScheduleFromView(*params, params->lidar_param.view, params->lidar_param.laser.factor);
    if (!schedule) {
        state.SkipWithError("the built-in view field cannot be scanned");
        return;
    }
    velkasim::ScanGenerator generator(*params, *schedule, 1);
    for (auto _ : state) {
        auto packet = generator.NextPacket();
        benchmark::DoNotOptimize(packet);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(tovan::lidar::VELKA_FPGA_RAW_DATA_SIZE));
}
// Whole frames (some 660 packets each), so that the per-frame scene tracing is part of every measurement.
BENCHMARK(BM_GenerateScenePackets)->Iterations(660 * 10)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
