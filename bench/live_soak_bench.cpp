// A week in a few minutes: the simulator replays its scene to a live scanner at ten times the nominal
// packet rate for a long time (30 minutes unless RANGIX_SOAK_MINUTES says otherwise; the device's socket
// receive buffer is RANGIX_SOAK_RCVBUF_MIB mebibytes, 32 unless set: the device's default of 1 holds only
// some 14 ms of this stream, less than a virtual machine may pause a thread) with recording on,
// the files rotating every 100 MiB, and a frame callback that keeps every 100th frame. It reports what
// was lost and why, whether every packet taken in is in exactly one recorded file, and the resident
// memory after the first minute and at the end. RANGIX_SOAK_DATA_PORT moves the stream off the scanner's
// data port.
//
// Finished files (all but the newest) are counted record by record and deleted as the soak goes, so the
// disk holds a few hundred MiB however long it runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rangix/Rangix.h>
#include <velkasim/Calibration.h>
#include <velkasim/Recording.h>
#include <velkasim/Server.h>

#include "support/TempDir.h"
#include "support/Threads.h"

namespace {

namespace fs = std::filesystem;
using namespace tovan::lidar;
using Clock = std::chrono::steady_clock;

constexpr double kNominalPacketsPerSecond = 6600;
constexpr double kRateMultiple = 10.0;
constexpr std::size_t kKeepEvery = 100;
constexpr std::size_t kFramesKept = 10;

/// The device's socket receive buffer: RANGIX_SOAK_RCVBUF_MIB, or 32 MiB.
uint32_t ReceiveBufferBytes() {
    const char* mib = std::getenv("RANGIX_SOAK_RCVBUF_MIB");
    const double m = mib != nullptr ? std::atof(mib) : 32.0;
    return static_cast<uint32_t>(std::clamp(m, 0.0625, 1024.0) * 1048576.0);
}

std::chrono::seconds SoakTime() {
    const char* minutes = std::getenv("RANGIX_SOAK_MINUTES");
    const double m = minutes != nullptr ? std::atof(minutes) : 30.0;
    return std::chrono::seconds(static_cast<int64_t>(std::max(m, 0.1) * 60.0));
}

/// The port the stream goes to: RANGIX_SOAK_DATA_PORT, or the scanner's own. Another port lets a soak run
/// beside tests that take the scanner's port.
uint16_t DataPort() {
    const char* port = std::getenv("RANGIX_SOAK_DATA_PORT");
    const long p = port != nullptr ? std::atol(port) : VELKA_UDP_DATA_PORT;
    return static_cast<uint16_t>(p > 0 && p < 65536 ? p : VELKA_UDP_DATA_PORT);
}

/// Resident memory of this process, KiB.
uint64_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            uint64_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

/// Records in one recording file, counted record by record; `whole` is false when the file does not end
/// on a record boundary.
uint64_t CountRecords(const fs::path& file, bool& whole) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(sizeof(VelkaFileHeader));
    uint64_t records = 0;
    VelkaPacketHeader header;
    whole = true;
    while (in.read(reinterpret_cast<char*>(&header), sizeof header)) {
        in.seekg(header.len, std::ios::cur);
        if (!in || header.len != VELKA_FPGA_RAW_DATA_SIZE) {
            whole = false;
            break;
        }
        ++records;
    }
    return records;
}

/// Counts and deletes the finished files of a recording folder.
class FileCollector {
  public:
    explicit FileCollector(fs::path folder) : m_folder(std::move(folder)) {}

    /// Every file but the newest, or every file with `all`.
    void Collect(bool all) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(m_folder)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        if (!all && !files.empty()) files.pop_back();
        for (const auto& file : files) {
            bool whole = true;
            m_records += CountRecords(file, whole);
            m_broken_files += whole ? 0 : 1;
            ++m_files;
            fs::remove(file);
        }
    }
    uint64_t Records() const { return m_records; }
    uint64_t Files() const { return m_files; }
    uint64_t BrokenFiles() const { return m_broken_files; }

  private:
    fs::path m_folder;
    uint64_t m_records = 0;
    uint64_t m_files = 0;
    uint64_t m_broken_files = 0;
};

void BM_Soak(benchmark::State& state) {
    rangix::test::TempDir dir;
    velkasim::RecordOptions record;
    record.out_dir = dir.path();
    record.frames = 20;
    const auto scene = velkasim::Record(record);
    fs::current_path(dir.path());  // the device reads ./config

    velkasim::ServerOptions options;
    options.bind = {"127.0.0.1", 0};
    options.host = {"127.0.0.1", DataPort()};
    options.pps = static_cast<uint32_t>(kNominalPacketsPerSecond * kRateMultiple);
    options.replay = scene.source_file;
    velkasim::Server server(options, *velkasim::BuiltInDeviceParameter());
    server.Start();

    const fs::path folder = dir.path() / "soak";
    Rangix device("127.0.0.1", server.LocalPort(), DataPort());
    device.SetRawDataSavingConfig(RawDataSavingConfig(true, RawDataSavingConfig::SPECIFIED, folder.string()));
    std::mutex kept_mutex;
    std::deque<PointCloud<PointXYZI>> kept;
    std::function<void(unsigned int, PointCloud<PointXYZI>&)> keep = [&](unsigned int id,
                                                                         PointCloud<PointXYZI>& frame) {
        if (id % kKeepEvery != 0) return;
        std::lock_guard<std::mutex> lock(kept_mutex);
        kept.push_back(std::move(frame));
        if (kept.size() > kFramesKept) kept.pop_front();
    };
    device.RegisterPointCloudCallback(keep);
    device.SetReceiveBufferSize(ReceiveBufferBytes());
    if (!device.Init() || !device.Start()) {
        state.SkipWithError("the device did not start");
        return;
    }

    FileCollector collector(folder);
    uint64_t resident_after_a_minute = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto end = start + SoakTime();
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            collector.Collect(false);
            if (resident_after_a_minute == 0 && Clock::now() - start >= std::chrono::minutes(1))
                resident_after_a_minute = ResidentKiB();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (resident_after_a_minute == 0) resident_after_a_minute = ResidentKiB();
    const uint64_t resident_at_end = ResidentKiB();
    device.Stop();
    collector.Collect(true);
    const HealthCounters h = device.GetHealthCounters();
    const velkasim::ServerStats sent = server.Stats();

    state.counters["rcvbuf_MiB"] = static_cast<double>(device.GetReceiveBufferSize()) / 1048576.0;
    state.counters["sent"] = static_cast<double>(sent.streamed);
    state.counters["sender_slipped"] = static_cast<double>(sent.slipped);
    state.counters["queued"] = static_cast<double>(h.packets_queued);
    state.counters["recorded"] = static_cast<double>(collector.Records());
    state.counters["record_diff"] =
        static_cast<double>(collector.Records()) - static_cast<double>(h.packets_queued);
    // Taken in but in no file: the figure that must stay 0 (kernel drops, beside it, never reached us).
    state.counters["recording_missing"] = h.packets_queued > collector.Records()
                                              ? static_cast<double>(h.packets_queued - collector.Records())
                                              : 0.0;
    state.counters["recording_ok"] = device.GetRecordingStatus().Ok() ? 1.0 : 0.0;
    state.counters["files"] = static_cast<double>(collector.Files());
    state.counters["broken_files"] = static_cast<double>(collector.BrokenFiles());
    state.counters["lost_kernel"] = static_cast<double>(h.kernel_drops);
    state.counters["lost_queue"] = static_cast<double>(h.packets_discarded);
    state.counters["lost_markers"] = static_cast<double>(h.bad_markers);
    state.counters["lost_recorder"] = static_cast<double>(h.recording_lost_records);
    state.counters["frames"] = static_cast<double>(h.frames_delivered);
    state.counters["rss_1min_MiB"] = static_cast<double>(resident_after_a_minute) / 1024.0;
    state.counters["rss_end_MiB"] = static_cast<double>(resident_at_end) / 1024.0;
    state.counters["rss_growth_KiB"] =
        static_cast<double>(resident_at_end) - static_cast<double>(resident_after_a_minute);
}

BENCHMARK(BM_Soak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
