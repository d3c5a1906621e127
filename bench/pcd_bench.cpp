// Writing and reading a binary PCD file of one million points, next to one write() and one read() of
// the same bytes.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <rangix/io/PCDFile.h>

#include "FileBaselines.h"

namespace {

using namespace rangix::bench;

// Built on first use and then shared, so writer and baseline work from the same points and
// generating them is not repeated for each benchmark.
const auto& Cloud() {
    static const auto cloud = BenchCloud(kBenchPoints);
    return cloud;
}

// One file serves all the benchmarks here, each overwriting what the last one left, so they must
// not run at the same time.
const std::string& Path() {
    static const std::string path = BenchFile("rangix-pcd-bench.pcd");
    return path;
}

/// The bytes of the file the writer produces: what the baseline writes in one call.
const std::string& FileBytes() {
    // The first call writes the PCD file at Path() and reads it back whole; later calls return the
    // held copy, whatever has since happened to the file.
    static const std::string bytes = [] {
        tovan::lidar::WritePointCloudToPCD(Path(), Cloud(), 0);
        std::ifstream ifs(Path(), std::ios::binary);
        std::ostringstream ss;
        ss << ifs.rdbuf();
        return ss.str();
    }();
    return bytes;
}

void BM_WriteOnceBaseline(benchmark::State& state) {
    for (auto _ : state) WriteOnce(state, Path(), FileBytes().data(), FileBytes().size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes().size()));
}
// Wall time, because CPU time would leave out the time spent waiting for the disk.
BENCHMARK(BM_WriteOnceBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritePointCloudToPCD(benchmark::State& state) {
    for (auto _ : state) tovan::lidar::WritePointCloudToPCD(Path(), Cloud(), 0);
    // Counts the bytes of the whole file, header included, as the baseline does, so the two rates
    // compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes().size()));
}
BENCHMARK(BM_WritePointCloudToPCD)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOnceBaseline(benchmark::State& state) {
    // Puts the file in place before timing starts, so this benchmark also works when a filter runs
    // it alone.
    WriteOnce(state, Path(), FileBytes().data(), FileBytes().size());
    for (auto _ : state) ReadOnce(state, Path(), FileBytes().size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes().size()));
}
BENCHMARK(BM_ReadOnceBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPointCloudFromPCD(benchmark::State& state) {
    WriteOnce(state, Path(), FileBytes().data(), FileBytes().size());
    for (auto _ : state) {
        // A new cloud for each pass, so the time includes allocating and freeing its points.
        tovan::lidar::PointCloud<tovan::lidar::PointXYZI> cloud;
        tovan::lidar::ReadPointCloudFromPCD(Path(), cloud, 0);
        benchmark::DoNotOptimize(cloud.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes().size()));
}
BENCHMARK(BM_ReadPointCloudFromPCD)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
