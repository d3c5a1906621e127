// Recorder throughput: the producer's cost of Append, and a whole recording (append, then Stop waits for
// the writer) to a folder on the local disk, against a plain sequential write of the same bytes with the
// same fsync policy (one fsync per file, before its close).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
    recorder.SetBacklogBudget(uint64_t{1} << 30);  // the whole recording fits: the producer's cost alone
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

constexpr uint64_t kRecordBytes = sizeof(VelkaPacketHeader) + kPacketSize;

/// Writer side: a whole recording until Stop has written, fsync'd and closed the last file, in wall-clock
/// time. The budget holds the whole recording and the producer is far faster than the disk, so the writer
/// always has the next block: this is its sustained rate to disk.
void BM_RecordingToDisk(benchmark::State& state) {
    ScratchFolder folder;
    LidarParameter param;
    RawDataIO recorder(param);
    recorder.SetBacklogBudget(uint64_t{1} << 30);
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
    state.SetBytesProcessed(records * static_cast<int64_t>(kRecordBytes));
    state.counters["lost_records"] = static_cast<double>(recorder.LostRecords());
}
BENCHMARK(BM_RecordingToDisk)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The recorder's sustained rate: the producer holds back whenever more than a few blocks wait, as a stream
/// the disk keeps up with never lets the backlog grow, so the writer drains cache memory that the pool hands
/// back to the producer. BM_RecordingToDisk above adds the cost of a burst: a backlog of hundreds of MiB
/// in memory the producer touches for the first time.
void BM_RecordingToDiskSustained(benchmark::State& state) {
    // A block being written, the next one waiting and the one being filled: all in chunks the pool keeps.
    constexpr uint64_t kSteadyBacklog = 6u << 20;
    ScratchFolder folder;
    LidarParameter param;
    RawDataIO recorder(param);
    const auto packet = SamplePacket();
    for (auto _ : state) {
        state.PauseTiming();
        folder.Empty();
        state.ResumeTiming();
        recorder.Start(folder.str());
        for (int64_t i = 0; i < kRecordingPackets; ++i) {
            recorder.Append(packet, kPacketSize);
            if (i % 256 != 0) continue;
            while (recorder.BacklogBytes() > kSteadyBacklog)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        recorder.Stop();
    }
    const int64_t records = state.iterations() * kRecordingPackets;
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(records * static_cast<int64_t>(kRecordBytes));
    state.counters["lost_records"] = static_cast<double>(recorder.LostRecords());
}
BENCHMARK(BM_RecordingToDiskSustained)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The baseline: the same bytes (a 60-byte header, then records of 1484 bytes) written with plain write
/// calls of 2 MiB into files of the recorder's size, each fsync'd and closed, as the recorder does.
void BM_PlainSequentialWrite(benchmark::State& state) {
    ScratchFolder folder;
    std::vector<char> block(2u << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    const uint64_t total = kRecordingPackets * kRecordBytes;
    for (auto _ : state) {
        state.PauseTiming();
        folder.Empty();
        state.ResumeTiming();
        uint64_t written = 0;
        for (int file = 0; written < total; ++file) {
            const std::string name = folder.str() + "/plain" + std::to_string(file);
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                state.SkipWithError(std::strerror(errno));
                return;
            }
            uint64_t in_file = 0;
            bool ok = ::write(fd, block.data(), sizeof(VelkaFileHeader)) == sizeof(VelkaFileHeader);
            while (ok && in_file < RawDataIO::kDefaultFileSizeLimit && written < total) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<uint64_t>(block.size(), total - written));
                ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
                in_file += n;
                written += n;
            }
            ok = ::fsync(fd) == 0 && ok;
            ok = ::close(fd) == 0 && ok;
            if (!ok) {
                state.SkipWithError(std::strerror(errno));
                return;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}
BENCHMARK(BM_PlainSequentialWrite)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

/// A plain program's way with the same records: each one written through a 2 MiB stdio buffer, files of
/// the recorder's size, each flushed, fsync'd and closed. Like the recorder it copies every record once
/// before the kernel copies it again, but on one thread.
void BM_PlainBufferedWrite(benchmark::State& state) {
    ScratchFolder folder;
    const auto packet = SamplePacket();
    const VelkaPacketHeader header{};
    std::vector<char> buffer(2u << 20);
    const std::vector<char> file_header(sizeof(VelkaFileHeader), 'h');
    for (auto _ : state) {
        state.PauseTiming();
        folder.Empty();
        state.ResumeTiming();
        int64_t records = 0;
        for (int file = 0; records < kRecordingPackets; ++file) {
            const std::string name = folder.str() + "/buffered" + std::to_string(file);
            std::FILE* out = std::fopen(name.c_str(), "wbx");
            if (out == nullptr || std::setvbuf(out, buffer.data(), _IOFBF, buffer.size()) != 0) {
                state.SkipWithError(std::strerror(errno));
                return;
            }
            bool ok = std::fwrite(file_header.data(), file_header.size(), 1, out) == 1;
            for (uint64_t in_file = 0;
                 ok && in_file < RawDataIO::kDefaultFileSizeLimit && records < kRecordingPackets;
                 in_file += kRecordBytes, ++records) {
                ok = std::fwrite(&header, sizeof header, 1, out) == 1 &&
                     std::fwrite(packet.get(), kPacketSize, 1, out) == 1;
            }
            ok = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0 && ok;
            ok = std::fclose(out) == 0 && ok;
            if (!ok) {
                state.SkipWithError(std::strerror(errno));
                return;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kRecordingPackets * static_cast<int64_t>(kRecordBytes));
}
BENCHMARK(BM_PlainBufferedWrite)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

/// What one fsync at a rotation costs: a 100 MiB file written into the page cache, then fsync'd.
void BM_FsyncOfOneFile(benchmark::State& state) {
    ScratchFolder folder;
    std::vector<char> block(2u << 20, 'r');
    int file = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = folder.str() + "/file" + std::to_string(file++);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        bool ok = fd >= 0;
        for (uint64_t n = 0; ok && n < RawDataIO::kDefaultFileSizeLimit; n += block.size())
            ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        state.ResumeTiming();
        ok = ok && ::fsync(fd) == 0;
        state.PauseTiming();
        if (fd >= 0) ::close(fd);
        ::unlink(name.c_str());
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError(std::strerror(errno));
            return;
        }
    }
}
BENCHMARK(BM_FsyncOfOneFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
