// Decoding throughput on one core: packets into a frame whose memory is reused between iterations.
#include <benchmark/benchmark.h>

#include <rangix/processing/Calibration.h>
#include <rangix/processing/Decoding.h>
#include <rangix/processing/detail/DecodeKernels.h>

#include "BenchPackets.h"
#include "support/Calibration.h"

namespace {

using namespace tovan::lidar;

/// Decodes the packets into one frame per iteration, packet i with the parameter set `set_for(i)`.
template <class T, class SetFor>
void DecodeFrames(benchmark::State& state, SetFor set_for) {
    const auto packets = rangix::bench::RealisticPackets(1024);
    PointCloud<T> cloud;
    cloud.reserve(packets.size() * 143);
    std::size_t points = 0;
    for (auto _ : state) {
        cloud.clear();
        uint32_t idx = 0;
        for (std::size_t i = 0; i < packets.size(); ++i)
            processing::ProcessFPGARawDataEvaluation(set_for(i), packets[i], idx, cloud);
        benchmark::DoNotOptimize(cloud.data());
        points += cloud.size();
    }
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations() * packets.size()),
                                                     benchmark::Counter::kIsRate);
}

template <class T>
void BM_Decode(benchmark::State& state) {
    auto params = rangix::test::RealisticCalibration();
    processing::InitDeviceParams(params.get());
    DecodeFrames<T>(state, [&](std::size_t) -> const VelkaDeviceParameter& { return *params; });
}
BENCHMARK(BM_Decode<PointXYZI>)->Name("Decode/PointXYZI");
BENCHMARK(BM_Decode<PointRawData>)->Name("Decode/PointRawData");

// The same with each kernel of the group loop (0 scalar, 1 AVX2) that this processor runs.
template <class T>
void BM_DecodeWithKernel(benchmark::State& state) {
    namespace detail = processing::detail;
    const auto kernel = static_cast<detail::DecodeKernel>(state.range(0));
    const detail::DecodeKernel chosen = detail::ActiveDecodeKernel();
    if (!detail::UseDecodeKernel(kernel)) {
        state.SkipWithError("kernel not supported by this processor");
        return;
    }
    BM_Decode<T>(state);
    detail::UseDecodeKernel(chosen);
}
BENCHMARK(BM_DecodeWithKernel<PointXYZI>)->Name("DecodeWithKernel/PointXYZI")->DenseRange(0, 1);
BENCHMARK(BM_DecodeWithKernel<PointRawData>)->Name("DecodeWithKernel/PointRawData")->DenseRange(0, 1);

// Two devices decoded on one thread, packet by packet in turn: each packet finds another calibration
// than the one before, so every look-up of the derived state goes past the thread's last state.
void BM_DecodeTwoSetsInTurn(benchmark::State& state) {
    auto first = rangix::test::RealisticCalibration();
    auto second = rangix::test::RealisticCalibration();
    second->distance_left.coeff *= 2.0f;
    processing::InitDeviceParams(first.get());
    processing::InitDeviceParams(second.get());
    DecodeFrames<PointXYZI>(
        state, [&](std::size_t i) -> const VelkaDeviceParameter& { return i % 2 ? *second : *first; });
}
BENCHMARK(BM_DecodeTwoSetsInTurn)->Name("Decode/TwoSetsInTurn");

}  // namespace

BENCHMARK_MAIN();
