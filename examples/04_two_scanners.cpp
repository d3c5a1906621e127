// Runs several live scanners in one process, each on a local data port of its own, and prints one line
// per frame naming the scanner it came from. Each scanner can record its raw stream into a folder of its
// own. Prints every device's health counters at the end.
//
//   04_two_scanners [--scanners N] [--address IP] [--port PORT] [--local-port PORT] [--frames N]
//                   [--record DIR]
//
// Scanner i (from 0) is reached at PORT+i and streams to the host's LOCAL-PORT+i; its recording goes to
// DIR/scanner<i>. The defaults match the simulator started as
//
//   velkasim serve --count 2 --bind 127.0.0.1:2400          (scanners at 2400, 2401, hosts 2368, 2369)
//
// The parameter files are read from ./config (velkasim config --out config writes the simulator's).
// Stops once every scanner delivered N frames (10 by default) or at Ctrl-C.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rangix/Rangix.h>

#include "HelpAndVersion.h"

namespace {

using namespace tovan::lidar;

std::atomic<bool> g_interrupted{false};

struct Options {
    unsigned scanners = 2;
    std::string address = "127.0.0.1";
    uint32_t port = 2400;
    uint32_t local_port = VELKA_UDP_DATA_PORT;
    unsigned frames = 10;
    std::string record_dir;  // empty: no recording
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const unsigned long number = std::strtoul(argv[i + 1], nullptr, 10);
        if (name == "--scanners") {
            o.scanners = static_cast<unsigned>(number);
        } else if (name == "--address") {
            o.address = argv[i + 1];
        } else if (name == "--port") {
            o.port = static_cast<uint32_t>(number);
        } else if (name == "--local-port") {
            o.local_port = static_cast<uint32_t>(number);
        } else if (name == "--frames") {
            o.frames = static_cast<unsigned>(number);
        } else if (name == "--record") {
            o.record_dir = argv[i + 1];
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o.scanners >= 1 && o.scanners <= 16 && o.frames > 0 && o.port > 0 &&
           o.port + o.scanners - 1 <= 65535 && o.local_port + o.scanners - 1 <= 65535;
}

/// One scanner and the frames it delivered; the callback runs on that device's own thread.
struct Scanner {
    std::unique_ptr<Rangix> device;
    unsigned delivered = 0;  // under the shared mutex
};

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage =
        "usage: %s [--scanners N] [--address IP] [--port PORT] [--local-port PORT] [--frames N] "
        "[--record DIR]\n";
    if (const auto status = examples::HelpOrVersion(argc, argv, kUsage)) return *status;
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });

    std::mutex mutex;
    std::condition_variable progress;
    std::vector<Scanner> scanners(options.scanners);
    try {
        for (unsigned i = 0; i < options.scanners; ++i) {
            // Each device binds a local data port of its own: the one its scanner streams to.
            scanners[i].device =
                std::make_unique<Rangix>(options.address, options.port + i, options.local_port + i);
            Rangix& device = *scanners[i].device;
            if (!options.record_dir.empty())
                device.SetRawDataSavingConfig(
                    RawDataSavingConfig(true, RawDataSavingConfig::SPECIFIED,
                                        options.record_dir + "/scanner" + std::to_string(i)));
            std::function<void(unsigned int, PointCloud<PointXYZI>&)> on_frame =
                [&, i](unsigned int id, PointCloud<PointXYZI>& frame) {
                    const FrameStatus status = scanners[i].device->GetFrameStatus();
                    std::lock_guard<std::mutex> lock(mutex);
                    std::printf("scanner %u frame %4u: %8zu points from %4u packets, %u lost\n", i, id,
                                frame.size(), status.packets, status.packets_lost);
                    std::fflush(stdout);
                    ++scanners[i].delivered;
                    progress.notify_one();
                };
            device.RegisterPointCloudCallback(on_frame);
            if (!device.Init()) {
                std::fprintf(stderr, "scanner %u at %s:%u could not be initialised (see the log above)\n", i,
                             options.address.c_str(), options.port + i);
                return 1;
            }
            std::printf("scanner %u: %s:%u streaming to local port %u\n", i, options.address.c_str(),
                        options.port + i, device.GetLocalPort());
        }
        for (auto& s : scanners)
            if (!s.device->Start()) return 1;
        {
            std::unique_lock<std::mutex> lock(mutex);
            const auto all_done = [&] {
                for (const auto& s : scanners)
                    if (s.delivered < options.frames) return false;
                return true;
            };
            while (!all_done() && !g_interrupted) progress.wait_for(lock, std::chrono::milliseconds(100));
        }
        for (auto& s : scanners) s.device->Stop();
        for (unsigned i = 0; i < options.scanners; ++i) {
            const HealthCounters h = scanners[i].device->GetHealthCounters();
            std::printf(
                "scanner %u: %llu datagrams, %llu frames, lost %llu (kernel) + %llu (queue) + %llu "
                "(markers)\n",
                i, static_cast<unsigned long long>(h.datagrams_received),
                static_cast<unsigned long long>(h.frames_delivered),
                static_cast<unsigned long long>(h.kernel_drops),
                static_cast<unsigned long long>(h.packets_discarded),
                static_cast<unsigned long long>(h.bad_markers));
            if (!options.record_dir.empty())
                std::printf("scanner %u recorded into %s\n", i,
                            scanners[i].device->GetRawDataSavingConfig().path.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
