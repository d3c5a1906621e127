// Recorder throughput: the producer's cost of Append, and a whole recording (append, then Stop waits for
// the writer) to a folder on the local disk.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include <rangix/Rangix.h>

namespace {

using namespace tovan::lidar;
namespace fs = std::filesystem;

constexpr uint32_t kPacketSize = 1468;
constexpr int64_t kRecordingPackets = 300000;  // 440 MB of packets, four to five files

/// A fresh folder under the system's temporary directory, removed afterwards.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::random_device rd;
        m_path = fs::temp_directory_path() / ("rangix-bench-" + std::to_string(rd()));
        fs::create_directories(m_path);
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    std::string str() const { return m_path.string(); }
    void Empty() const {
        for (const auto& entry : fs::directory_iterator(m_path)) fs::remove(entry.path());
    }

  private:
    fs::path m_path;
};

std::shared_ptr<RawDataBase> SamplePacket() {
    auto packet = std::make_shared<VelkaFPGAData>();
    packet->packet_header = VELKA_FPGA_RAW_DATA_HEADER;
    for (int i = 0; i < 715; ++i) packet->angle_data[i] = static_cast<uint16_t>(i * 31);
    packet->packet_end[0] = packet->packet_end[1] = 0x5555;
    return packet;
}

/// Producer side: every Append of a long recording, the writer draining to disk meanwhile. The producer
/// outruns the disk, so the backlog grows to hundreds of MiB; a first recording of the same length warms
/// the recorder's chunk pool, so that the timed one measures the steady state of a recorder that reuses
/// its cache memory.
void BM_Append(benchmark::State& state) {
    ScratchFolder folder;
    LidarParameter param;
    RawDataIO recorder(param);
    const auto packet = SamplePacket();
    if (state.range(0) != 0) {
        recorder.Start(folder.str());
        for (int64_t i = 0; i < kRecordingPackets; ++i) recorder.Append(packet, kPacketSize);
        recorder.Stop();
        folder.Empty();
    }

    recorder.Start(folder.str());
    for (auto _ : state) recorder.Append(packet, kPacketSize);
    recorder.Stop();  // after the timed loop: the producer's cost only
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kPacketSize);
    state.counters["lost_records"] = static_cast<double>(recorder.LostRecords());
}
// Argument: 1 with the warm-up recording, 0 for a recorder's very first recording. CPU time is the
// producer's own cost; real time adds what the writer and other processes take from it on two cores.
BENCHMARK(BM_Append)
    ->ArgName("warm")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kRecordingPackets)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Append)
    ->ArgName("warm")
    ->Arg(1)
    ->Iterations(kRecordingPackets)
    ->Unit(benchmark::kNanosecond)
    ->UseRealTime();

/// Writer side: a whole recording until Stop has written the last byte, in wall-clock time. The producer
/// is far faster than the disk, so this is the writer's throughput to files (page cache, no fsync).
void BM_RecordingToDisk(benchmark::State& state) {
    ScratchFolder folder;
    LidarParameter param;
    RawDataIO recorder(param);
    const auto packet = SamplePacket();
    for (auto _ : state) {
        state.PauseTiming();
        folder.Empty();
        state.ResumeTiming();
        recorder.Start(folder.str());
        for (int64_t i = 0; i < kRecordingPackets; ++i) recorder.Append(packet, kPacketSize);
        recorder.Stop();
    }
    const int64_t records = state.iterations() * kRecordingPackets;
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(records * static_cast<int64_t>(sizeof(VelkaPacketHeader) + kPacketSize));
    state.counters["lost_records"] = static_cast<double>(recorder.LostRecords());
}
BENCHMARK(BM_RecordingToDisk)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
