// Reading a capture of the scanner's stream (tcpdump's layout: Ethernet, IPv4, UDP) next to reading the
// same packets from a source file (.vk), both end to end from file to frames, streamed frame by frame:
//
//     capture_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <rangix/io/CaptureFile.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>

#include "BenchPackets.h"
#include "support/Calibration.h"
#include "support/Captures.h"

namespace {

using namespace tovan::lidar;
namespace fs = std::filesystem;

// The static initializer writes the file on the first call; later calls only return its path. That
// first call therefore has to happen outside a measurement.
const std::string& Recording() {
    static const std::string path = [] {
        const auto file = fs::temp_directory_path() / "rangix-capture-bench.vk";
        rangix::bench::WriteBenchRecording(file.string(), rangix::bench::kBenchRecordingPackets);
        return file.string();
    }();
    return path;
}

/// The recording's packets and capture times as a capture on Ethernet, as tcpdump writes one.
const std::string& Capture() {
    // The capture is derived from Recording(), so the first call here also creates the source
    // file. Both files then hold the same packets in the same order, which makes the two readers
    // comparable.
    static const std::string path = [] {
        const auto file = fs::temp_directory_path() / "rangix-capture-bench.pcap";
        std::vector<rangix::test::CapturedPacket> packets;
        VelkaFileHeader header;
        SourceReadStatus status;
        ForEachSourcePacket(
            Recording(), header,
            [&](const VelkaFPGAData& packet, uint64_t ns) {
                using rangix::test::Link;
                // Each packet is wrapped from the inside out: its bytes become the payload of an
                // IPv4 datagram, and that becomes the content of an Ethernet frame. The capture
                // time is carried over in nanoseconds.
                packets.push_back(
                    {rangix::test::Frame(Link::Ethernet,
                                         rangix::test::IPv4Datagram(rangix::test::PacketBytes(packet))),
                     -1, ns});
                return true;
            },
            status);
        std::FILE* f = std::fopen(file.c_str(), "wb");
        const std::string bytes = rangix::test::PcapFile(rangix::test::Link::Ethernet, packets);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return file.string();
    }();
    return path;
}

// Runs `read` once per iteration with the shared calibration and frame callback; `read` returns
// how many packets it went through. The callback counts points, and both totals cover all
// iterations of the run, so the rates are averages over it.
template <class Read>
void Measure(benchmark::State& state, Read read) {
    auto params = rangix::test::RealisticCalibration();
    // The calibration is prepared once before the loop, which keeps its cost out of the reading
    // time.
    processing::InitDeviceParams(params.get());
    std::size_t points = 0;
    const std::function<bool(PointCloud<PointXYZI>&, bool)> on_frame = [&](PointCloud<PointXYZI>& frame,
                                                                           bool) {
        points += frame.size();
        benchmark::DoNotOptimize(frame.data());
        return true;
    };
    uint64_t packets = 0;
    for (auto _ : state) packets += read(*params, on_frame);
    // A kIsRate counter is divided by the elapsed time of the run, so the plain total is passed
    // here. Both benchmarks use real time, so waiting for the disk counts too.
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}

void BM_ReadSourceFile(benchmark::State& state) {
    Measure(state, [](VelkaDeviceParameter& params, const auto& on_frame) {
        VelkaFileHeader header;
        SourceReadStatus status;
        StreamPointCloudsFromSource<PointXYZI>(Recording(), params, header, on_frame, status);
        // This is the number of packets Recording() was written with, so it stands for the whole
        // file.
        return rangix::bench::kBenchRecordingPackets;
    });
}
BENCHMARK(BM_ReadSourceFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadCapture(benchmark::State& state) {
    Measure(state, [](VelkaDeviceParameter& params, const auto& on_frame) {
        CaptureReadStatus status;
        StreamPointCloudsFromCapture<PointXYZI>(Capture(), params, on_frame, status);
        // The packet rates can only be compared if both readers handle the same number of packets.
        // A different count ends the program instead of reporting a misleading rate.
        if (status.measurements != rangix::bench::kBenchRecordingPackets) std::abort();
        return status.measurements;
    });
}
BENCHMARK(BM_ReadCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A main of its own replaces BENCHMARK_MAIN because the files must exist before the first run and
// be removed after the last. Calling Capture() is enough to make both, as it reads Recording().
int main(int argc, char** argv) {
    // Both files are made before the first measurement, which would otherwise include their writing.
    Capture();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove(Recording());
    fs::remove(Capture());
    return 0;
}
