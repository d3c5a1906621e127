// Writing one million points as a .bin file, as an MCAP message (zstd-compressed or stored) and as a
// LAS file: the price of the interchange formats next to our plain one.
#include <rangix/io/BinFile.h>
#include <rangix/io/LasFile.h>
#include <rangix/io/McapWriter.h>

#include "FileBaselines.h"

namespace {

using namespace rangix::bench;

const auto& Cloud() {
    static const auto cloud = BenchCloud(kBenchPoints);
    return cloud;
}

void SetPoints(benchmark::State& state) {
    // Bytes are those of the points (16 a point) whatever the format, so the rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Cloud().size() * 16));
}

void BM_WriteBin(benchmark::State& state) {
    const std::string path = BenchFile("rangix-format-bench.bin");
    for (auto _ : state) tovan::lidar::WritePointCloudToBin(path, Cloud(), 0);
    SetPoints(state);
}
BENCHMARK(BM_WriteBin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteMcap(benchmark::State& state) {
    const std::string path = BenchFile("rangix-format-bench.mcap");
    tovan::lidar::McapWriterOptions options;
    options.compression =
        state.range(0) ? tovan::lidar::McapCompression::Zstd : tovan::lidar::McapCompression::None;
    // Frames streamed into one file, as cloudconv writes a recording: buffers serve every frame.
    tovan::lidar::McapWriter writer(path, options);
    uint64_t time_ns = 1'700'000'000'000'000'000;
    for (auto _ : state) writer.Write(Cloud(), time_ns += 100'000'000);
    writer.Close();
    SetPoints(state);
    state.SetLabel(state.range(0) ? "zstd" : "stored");
}
BENCHMARK(BM_WriteMcap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteLas(benchmark::State& state) {
    const std::string path = BenchFile("rangix-format-bench.las");
    tovan::lidar::LasFrameInfo info;
    info.capture_time_ns = 1'700'000'000'000'000'000;
    for (auto _ : state) tovan::lidar::WritePointCloudToLas(path, Cloud(), info);
    SetPoints(state);
}
BENCHMARK(BM_WriteLas)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
