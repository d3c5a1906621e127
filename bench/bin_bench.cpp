// Writing and reading a .bin file of one million points, next to one write() and one read() of the
// same bytes.
#include <filesystem>

#include <rangix/io/BinFile.h>

#include "FileBaselines.h"

namespace {

using namespace rangix::bench;

// The cloud is built on the first call and then shared by the benchmarks, so generating a million
// random points is not repeated for each of them.
const auto& Cloud() {
    static const auto cloud = BenchCloud(kBenchPoints);
    return cloud;
}

const std::string& Path() {
    static const std::string path = BenchFile("rangix-bin-bench.bin");
    return path;
}

void BM_WriteOnceBaseline(benchmark::State& state) {
    // A point is counted as 16 bytes, so one write moves 1,000,000 * 16 = 16,000,000 bytes, the
    // amount the .bin writer is credited with at padding 0.
    const std::size_t size = Cloud().size() * 16;
    for (auto _ : state) WriteOnce(state, Path(), reinterpret_cast<const char*>(Cloud().data()), size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteOnceBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritePointCloudToBin(benchmark::State& state) {
    // Padding is counted in 4-byte values per point: 0 gives (4 + 0) * 4 = 16 bytes and 4 gives 32
    // bytes, so the second run is credited with twice the data.
    const auto padding = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) tovan::lidar::WritePointCloudToBin(Path(), Cloud(), padding);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Cloud().size() * (4 + padding) * 4));
}
BENCHMARK(BM_WritePointCloudToBin)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOnceBaseline(benchmark::State& state) {
    // The benchmarks share one path, and the writer with padding 4 may have left its file there.
    // Writing again with padding 0 fixes the layout, outside the timed loop.
    tovan::lidar::WritePointCloudToBin(Path(), Cloud(), 0);
    const auto size = std::filesystem::file_size(Path());
    for (auto _ : state) ReadOnce(state, Path(), size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadOnceBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPointCloudFromBin(benchmark::State& state) {
    tovan::lidar::WritePointCloudToBin(Path(), Cloud(), 0);
    const auto size = std::filesystem::file_size(Path());
    for (auto _ : state) {
        // A new cloud in each iteration keeps memory allocation in the measured time, as the fresh
        // buffer in ReadOnce does for the baseline.
        tovan::lidar::PointCloud<tovan::lidar::PointXYZI> cloud;
        tovan::lidar::ReadPointCloudFromBin(Path(), cloud, 0);
        benchmark::DoNotOptimize(cloud.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadPointCloudFromBin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
