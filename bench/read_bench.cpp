// Reading a recording of about 100 MiB end to end (file to clouds), next to reading the same file into
// freshly allocated memory.
//
//     read_bench [--recording=FILE.vk --config=DIR] [benchmark options]
//
// reads FILE.vk with the calibration in DIR instead of a generated recording (bench/python_read_bench.py
// runs it so on the recording it reads from Python).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <rangix/config/ParameterFiles.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "BenchPackets.h"
#include "support/Calibration.h"

namespace {

using namespace tovan::lidar;

// Set from the command line: a recording to read instead of the generated one, and its calibration.
std::string g_recording;
std::string g_config;

const std::string& Recording() {
    static const std::string path = [] {
        if (!g_recording.empty()) return g_recording;
        const auto file = std::filesystem::temp_directory_path() / "rangix-read-bench.vk";
        rangix::bench::WriteBenchRecording(file.string(), rangix::bench::kBenchRecordingPackets);
        return file.string();
    }();
    return path;
}

std::shared_ptr<VelkaDeviceParameter> Calibration() {
    if (g_config.empty()) return rangix::test::RealisticCalibration();
    std::shared_ptr<VelkaDeviceParameter> params;
    const std::string file = (std::filesystem::path(g_config) / LIDAR_CHECK_FILE).string();
    if (!config::Deserialize(params, file)) {
        std::cerr << "read_bench: cannot load " << file << "\n";
        std::exit(1);
    }
    return params;
}

/// Takes --recording= and --config= out of the arguments; the rest is Google Benchmark's.
void TakeOwnOptions(int& argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--recording=", 12) == 0) {
            g_recording = argv[i] + 12;
        } else if (std::strncmp(argv[i], "--config=", 9) == 0) {
            g_config = argv[i] + 9;
        } else {
            rest.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(rest.size());
    std::copy(rest.begin(), rest.end(), argv);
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

// Streamed: as an application that handles each frame as it completes and then drops it (the Python
// iterator works this way), so memory holds one frame instead of the whole recording.
template <class T, bool kStreamed>
void BM_ReadRecording(benchmark::State& state) {
    auto params = Calibration();
    processing::InitDeviceParams(params.get());
    const auto size = std::filesystem::file_size(Recording());
    std::size_t points = 0;
    std::function<bool(PointCloud<T>&)> drop_each_frame;
    if (kStreamed) {
        drop_each_frame = [&](PointCloud<T>& frame) {
            points += frame.size();
            benchmark::DoNotOptimize(frame.data());
            PointCloud<T>().swap(frame);
            return true;
        };
    }
    for (auto _ : state) {
        VelkaFileHeader header;
        std::vector<PointCloud<T>> clouds;
        ReadPointCloudsFromSource<T>(Recording(), *params, header, clouds, drop_each_frame);
        for (const auto& c : clouds) points += c.size();
        benchmark::DoNotOptimize(clouds.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(BM_ReadRecording, PointXYZI, false)
    ->Name("ReadRecording/PointXYZI")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReadRecording, PointRawData, false)
    ->Name("ReadRecording/PointRawData")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_TEMPLATE(BM_ReadRecording, PointXYZI, true)
    ->Name("ReadRecordingStreamed/PointXYZI")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReadRecording, PointRawData, true)
    ->Name("ReadRecordingStreamed/PointRawData")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    TakeOwnOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
