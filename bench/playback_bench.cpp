// Playback of frames of the simulator's default scene (some 71 000 points each) through a PlaybackDevice:
//
// - Delivery/<input>: a recording (.vk), .bin files or PCD files played at the highest rate, 100 frames
//   per second, with the player started right after Init, so the reader must keep ahead from the first
//   frame. Reports the frames per second delivered to the callback and how fast the reader filled the
//   buffer on its own ("reader frames/s"); a reader slower than 100 frames per second shows as a
//   delivered rate below 100.
// - Pacing/<fps>: how far the intervals between deliveries stray from 1000 / fps milliseconds (mean and
//   worst deviation, milliseconds).
//
// The input files are made once per run in the system's temporary directory and removed at exit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <rangix/Rangix.h>
#include <velkasim/ParameterFiles.h>
#include <velkasim/Recording.h>

namespace {

using namespace tovan::lidar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrames = 200;

/// The recording and its frames as .bin and PCD files, written on first use.
struct Inputs {
    fs::path dir;
    std::shared_ptr<VelkaDeviceParameter> params;
    std::vector<std::string> vk, bin, pcd;

    Inputs() : dir(fs::temp_directory_path() / "rangix-playback-bench") {
        fs::remove_all(dir);
        const auto summary = velkasim::Record({dir, kFrames, false, 1});
        params = velkasim::ReadParameterFiles(summary.config_dir);
        processing::InitDeviceParams(params.get());
        vk = {summary.source_file.string()};
        VelkaFileHeader header;
        std::vector<PointCloud<PointXYZI>> frames;
        ReadPointCloudsFromSource<PointXYZI>(vk[0], *params, header, frames, {});
        frames.pop_back();  // the frame under construction
        for (std::size_t i = 0; i < frames.size(); ++i) {
            bin.push_back((dir / fmt::format("frame{:04}.bin", i)).string());
            WritePointCloudToBin(bin.back(), frames[i], 0);
            pcd.push_back((dir / fmt::format("frame{:04}.pcd", i)).string());
            WritePointCloudToPCD(pcd.back(), frames[i], 0);
        }
    }
    ~Inputs() { fs::remove_all(dir); }
};

const Inputs& TheInputs() {
    static const Inputs inputs;
    return inputs;
}

/// Timestamps the library's "reader is done" debug line without printing the debug output.
class ReaderDoneSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    Clock::time_point done;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string(msg.payload.data(), msg.payload.size()) == "Pointcloud reader thread is done")
            done = Clock::now();
    }
    void flush_() override {}
};

/// One playback to the end: the time of every delivery, and when the reader finished.
struct Run {
    std::vector<Clock::time_point> deliveries;
    Clock::time_point init;
    Clock::time_point reader_done;
    std::size_t points = 0;
};

Run Play(const std::vector<std::string>& files, uint32_t fps) {
    auto logger = spdlog::get("Rangix");
    const auto level = logger->level();
    for (auto& sink : logger->sinks()) sink->set_level(spdlog::level::info);
    auto timing = std::make_shared<ReaderDoneSink>();
    logger->sinks().push_back(timing);
    logger->set_level(spdlog::level::debug);

    Run run;
    run.deliveries.reserve(files.size() * kFrames);
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    {
        PlaybackDevice device(files, 0);
        device.SetParameter(TheInputs().params);
        device.SetFPS(fps);
        device.RegisterPointCloudCallback<PointXYZI>([&](unsigned, PointCloud<PointXYZI>& cloud) {
            run.deliveries.push_back(Clock::now());
            run.points += cloud.size();
        });
        device.TotalCompleteSignal.connect([&] {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            ended.notify_all();
        });
        run.init = Clock::now();
        device.Init();
        device.Start();
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [&] { return done; });
    }
    run.reader_done = timing->done;

    auto& sinks = logger->sinks();
    sinks.erase(std::find(sinks.begin(), sinks.end(), timing));
    for (auto& sink : logger->sinks()) sink->set_level(spdlog::level::trace);
    logger->set_level(level);
    return run;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Delivery(benchmark::State& state, const std::vector<std::string>& (*files)()) {
    const auto& list = files();
    for (auto _ : state) {
        const Run run = Play(list, 100);
        const auto n = run.deliveries.size();
        if (n < 2) {
            state.SkipWithError("fewer than two frames delivered");
            return;
        }
        state.SetIterationTime(Seconds(run.deliveries.back() - run.deliveries.front()));
        state.counters["frames"] = static_cast<double>(n);
        state.counters["frames/s"] =
            static_cast<double>(n - 1) / Seconds(run.deliveries.back() - run.deliveries.front());
        state.counters["points/s"] =
            static_cast<double>(run.points) / Seconds(run.deliveries.back() - run.init);
        state.counters["reader frames/s"] = static_cast<double>(n) / Seconds(run.reader_done - run.init);
    }
}
BENCHMARK_CAPTURE(BM_Delivery, vk, []() -> const std::vector<std::string>& { return TheInputs().vk; })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Delivery, bin, []() -> const std::vector<std::string>& { return TheInputs().bin; })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Delivery, pcd, []() -> const std::vector<std::string>& { return TheInputs().pcd; })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The reader's work alone, on this thread: the CPU time a frame costs it, whatever else the machine runs.
void BM_ReaderWork(benchmark::State& state, int input) {
    const Inputs& in = TheInputs();
    std::size_t frames = 0;
    for (auto _ : state) {
        std::vector<PointCloud<PointXYZI>> buffer;
        if (input == 0) {
            VelkaFileHeader header{};
            std::vector<PointCloud<PointXYZI>> local;
            ReadPointCloudsFromSource<PointXYZI>(in.vk[0], *in.params, header, local,
                                                 [&](PointCloud<PointXYZI>& frame) {
                                                     buffer.push_back(std::move(frame));
                                                     return true;
                                                 });
        } else {
            for (const auto& file : input == 1 ? in.bin : in.pcd) {
                PointCloud<PointXYZI> cloud;
                if (input == 1) {
                    ReadPointCloudFromBin(file, cloud, 0);
                } else {
                    ReadPointCloudFromPCD(file, cloud, 0);
                }
                buffer.push_back(std::move(cloud));
            }
        }
        frames += buffer.size();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ReaderWork, vk, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReaderWork, bin, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReaderWork, pcd, 2)->Unit(benchmark::kMillisecond);

void BM_Pacing(benchmark::State& state) {
    const auto fps = static_cast<uint32_t>(state.range(0));
    const double interval_ms = 1000 / fps;  // whole milliseconds, as the player paces
    const auto frames = static_cast<std::size_t>(state.range(1));
    const std::vector<std::string> files(
        TheInputs().bin.begin(),
        TheInputs().bin.begin() + static_cast<long>(std::min(frames, TheInputs().bin.size())));
    for (auto _ : state) {
        // The list is played again until enough intervals are measured.
        std::vector<std::string> list;
        while (list.size() < frames + 1) list.insert(list.end(), files.begin(), files.end());
        list.resize(frames + 1);
        const Run run = Play(list, fps);
        double sum = 0.0, worst = 0.0;
        for (std::size_t i = 1; i < run.deliveries.size(); ++i) {
            const double deviation =
                std::chrono::duration<double, std::milli>(run.deliveries[i] - run.deliveries[i - 1]).count() -
                interval_ms;
            sum += deviation;
            worst = std::max(worst, std::abs(deviation));
        }
        const auto intervals = static_cast<double>(run.deliveries.size() - 1);
        state.SetIterationTime(Seconds(run.deliveries.back() - run.deliveries.front()));
        state.counters["intervals"] = intervals;
        state.counters["mean deviation ms"] = sum / intervals;
        state.counters["worst deviation ms"] = worst;
    }
}
BENCHMARK(BM_Pacing)
    ->Args({10, 200})
    ->Args({30, 300})
    ->Args({100, 300})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
