// Decoding throughput on one core: packets into a frame whose memory is reused between iterations.
#include <benchmark/benchmark.h>

#include <rangix/processing/Calibration.h>
#include <rangix/processing/Decoding.h>

#include "BenchPackets.h"
#include "support/Calibration.h"

namespace {

using namespace tovan::lidar;

template <class T>
void BM_Decode(benchmark::State& state) {
    auto params = rangix::test::RealisticCalibration();
    processing::InitDeviceParams(params.get());
    const auto packets = rangix::bench::RealisticPackets(1024);
    PointCloud<T> cloud;
    cloud.reserve(packets.size() * 143);
    std::size_t points = 0;
    for (auto _ : state) {
        cloud.clear();
        uint32_t idx = 0;
        for (const auto& p : packets) processing::ProcessFPGARawDataEvaluation(*params, p, idx, cloud);
        benchmark::DoNotOptimize(cloud.data());
        points += cloud.size();
    }
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations() * packets.size()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode<PointXYZI>)->Name("Decode/PointXYZI");
BENCHMARK(BM_Decode<PointRawData>)->Name("Decode/PointRawData");

}  // namespace

BENCHMARK_MAIN();
