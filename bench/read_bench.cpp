// Reading a recording of about 100 MiB end to end (file to clouds), next to reading the same file into
// freshly allocated memory.
#include <cstdio>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "BenchPackets.h"
#include "support/Calibration.h"

namespace {

using namespace tovan::lidar;

const std::string& Recording() {
    static const std::string path = [] {
        const auto file = std::filesystem::temp_directory_path() / "rangix-read-bench.vk";
        rangix::bench::WriteBenchRecording(file.string(), rangix::bench::kBenchRecordingPackets);
        return file.string();
    }();
    return path;
}

void BM_ReadIntoFreshMemory(benchmark::State& state) {
    const auto size = std::filesystem::file_size(Recording());
    for (auto _ : state) {
        std::unique_ptr<char[]> buffer(new char[size]);
        std::FILE* f = std::fopen(Recording().c_str(), "rb");
        const auto got = std::fread(buffer.get(), 1, size, f);
        std::fclose(f);
        benchmark::DoNotOptimize(buffer.get());
        if (got != size) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadIntoFreshMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class T>
void BM_ReadRecording(benchmark::State& state) {
    auto params = rangix::test::RealisticCalibration();
    processing::InitDeviceParams(params.get());
    const auto size = std::filesystem::file_size(Recording());
    std::size_t points = 0;
    for (auto _ : state) {
        VelkaFileHeader header;
        std::vector<PointCloud<T>> clouds;
        ReadPointCloudsFromSource<T>(Recording(), *params, header, clouds, {});
        for (const auto& c : clouds) points += c.size();
        benchmark::DoNotOptimize(clouds.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadRecording<PointXYZI>)
    ->Name("ReadRecording/PointXYZI")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadRecording<PointRawData>)
    ->Name("ReadRecording/PointRawData")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
