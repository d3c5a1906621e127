// cloudconv as a user runs it, next to a plain copy of the bytes it writes. Each iteration converts the
// recording to .bin frames and copies the frames of a reference conversion with read() and write(),
// each followed by a sync of the file system, and reports the conversion's speed as a share of the
// copy's. The directory benchmark converts four recordings with -j 1 and with -j 2 in each iteration
// and reports the speed-up until the program ends and until its output is on the disk. Peak memory is
// the converting process's maximum resident set.
//
//     cloudconv_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// The recordings (about 100 MB each) are written once under the temporary directory and kept.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchPackets.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDirectoryRecordings = 4;
constexpr std::size_t kLongRecordingFactor = 4;

const fs::path& WorkDir() {
    static const fs::path dir = fs::temp_directory_path() / "rangix-cloudconv-bench";
    return dir;
}

void WriteRecordingOnce(const fs::path& path, std::size_t packets) {
    std::error_code ec;
    const auto expected = sizeof(tovan::lidar::VelkaFileHeader) + packets * 1484;
    if (fs::file_size(path, ec) == expected) return;
    rangix::bench::WriteBenchRecording(path.string(), packets);
}

struct Run {
    bool ok = false;
    double seconds = 0;       ///< until the output is on the disk
    double exit_seconds = 0;  ///< until the program ended, its output possibly still in the page cache
    long peak_rss_kib = 0;
};

/// Flushes every dirty page of the file system that holds `dir` to the disk.
bool SyncFileSystem(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

/// Runs cloudconv in the work directory with its output discarded; returns its peak memory.
Run RunCloudconv(const std::vector<std::string>& args) {
    std::vector<std::string> strings{CLOUDCONV_PATH};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::chdir(WorkDir().c_str()) != 0) ::_exit(127);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Run run;
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.peak_rss_kib = usage.ru_maxrss;
    }
    return run;
}

/// A conversion into a fresh output directory, including the sync that puts its output on the disk.
Run Convert(const std::string& source, const std::string& jobs, const std::string& out) {
    std::error_code ec;
    fs::remove_all(WorkDir() / out, ec);
    SyncFileSystem(WorkDir());
    const auto start = Clock::now();
    Run run = RunCloudconv({"-s", source, "-f", "bin", "-o", out, "-j", jobs});
    run.exit_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = run.ok && SyncFileSystem(WorkDir());
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

bool CopyFile(const fs::path& from, const fs::path& to, std::vector<char>& buffer) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
    }
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    return ok;
}

/// The yardstick: the same frame files copied one by one with read() and write(), then synced.
Run CopyAndSync(const fs::path& frames, const std::string& out) {
    std::error_code ec;
    const fs::path target = WorkDir() / out;
    fs::remove_all(target, ec);
    SyncFileSystem(WorkDir());
    std::vector<char> buffer(std::size_t{1} << 20);
    const auto start = Clock::now();
    Run run;
    run.ok = fs::create_directory(target, ec);
    for (const auto& entry : fs::directory_iterator(frames)) {
        run.ok = run.ok && CopyFile(entry.path(), target / entry.path().filename(), buffer);
    }
    run.ok = run.ok && SyncFileSystem(WorkDir());
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

uint64_t DirectoryBytes(const fs::path& dir) {
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
}

/// The recordings, the configuration and a reference conversion of the single recording.
void Prepare() {
    static const bool prepared = [] {
        fs::create_directories(WorkDir() / "recordings");
        rangix::bench::WriteBenchConfiguration(WorkDir() / "config");
        for (std::size_t i = 1; i <= kDirectoryRecordings; ++i) {
            WriteRecordingOnce(WorkDir() / "recordings" / ("Source00000" + std::to_string(i) + ".vk"),
                               rangix::bench::kBenchRecordingPackets);
        }
        WriteRecordingOnce(WorkDir() / "Long.vk",
                           kLongRecordingFactor * rangix::bench::kBenchRecordingPackets);
        return Convert("recordings/Source000001.vk", "1", "reference").ok;
    }();
    if (!prepared) throw std::runtime_error("cannot prepare the benchmark files");
}

void BM_ConvertOneRecordingVsCopy(benchmark::State& state) {
    Prepare();
    const fs::path reference = WorkDir() / "reference" / "Source000001";
    const uint64_t bytes = DirectoryBytes(reference);
    double convert_seconds = 0;
    double copy_seconds = 0;
    long peak = 0;
    for (auto _ : state) {
        const Run copy = CopyAndSync(reference, "copy");
        const Run conversion = Convert("recordings/Source000001.vk", "1", "converted");
        if (!copy.ok || !conversion.ok) state.SkipWithError("copy or conversion failed");
        copy_seconds += copy.seconds;
        convert_seconds += conversion.seconds;
        peak = std::max(peak, conversion.peak_rss_kib);
        state.SetIterationTime(conversion.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["copy_MB/s"] = static_cast<double>(bytes) / 1e6 / (copy_seconds / n);
    state.counters["conversion_MB/s"] = static_cast<double>(bytes) / 1e6 / (convert_seconds / n);
    state.counters["speed_vs_copy"] = copy_seconds / convert_seconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_ConvertOneRecordingVsCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_ConvertDirectory(benchmark::State& state) {
    Prepare();
    Run serial_total;
    Run parallel_total;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const Run serial = Convert("recordings", "1", "converted");
        bytes = DirectoryBytes(WorkDir() / "converted");
        const Run parallel = Convert("recordings", "2", "converted");
        if (!serial.ok || !parallel.ok) state.SkipWithError("conversion failed");
        serial_total.seconds += serial.seconds;
        serial_total.exit_seconds += serial.exit_seconds;
        parallel_total.seconds += parallel.seconds;
        parallel_total.exit_seconds += parallel.exit_seconds;
        state.SetIterationTime(parallel.exit_seconds);
    }
    const double mb = static_cast<double>(bytes) / 1e6 * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["j1_MB/s"] = mb / serial_total.exit_seconds;
    state.counters["j2_MB/s"] = mb / parallel_total.exit_seconds;
    state.counters["speedup"] = serial_total.exit_seconds / parallel_total.exit_seconds;
    // With the sync both wait for the same disk.
    state.counters["speedup_synced"] = serial_total.seconds / parallel_total.seconds;
}
BENCHMARK(BM_ConvertDirectory)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

/// Memory does not grow with the recording: a recording four times as long.
void BM_ConvertLongRecording(benchmark::State& state) {
    Prepare();
    long peak = 0;
    for (auto _ : state) {
        const Run conversion = Convert("Long.vk", "1", "converted");
        if (!conversion.ok) state.SkipWithError("conversion failed");
        peak = std::max(peak, conversion.peak_rss_kib);
        state.SetIterationTime(conversion.seconds);
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_ConvertLongRecording)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
