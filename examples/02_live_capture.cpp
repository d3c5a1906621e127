// Captures frames from a live scanner and prints one line per frame: its id, point count, and the
// packets it was built from and lost. Optionally records the raw stream. Prints the device's health
// counters at the end, and the recording's: records written and lost, and why. Exits with 3 when the
// recording lost anything, so that a script notices a recording with holes.
//
//   02_live_capture [--address IP] [--port PORT] [--frames N] [--record DIR]
//
// The scanner's parameter files are read from ./config. Without arguments it talks to the simulator's
// default address (velkasim serve: 127.0.0.1, port 2369) and stops after 10 frames or at Ctrl-C.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include <rangix/Rangix.h>

#include "HelpAndVersion.h"

namespace {

using namespace tovan::lidar;

std::atomic<bool> g_interrupted{false};

struct Options {
    std::string address = "127.0.0.1";
    uint32_t port = 2369;
    unsigned frames = 10;
    std::string record_dir;  // empty: no recording
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--address") {
            o.address = value;
        } else if (name == "--port") {
            o.port = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (name == "--frames") {
            o.frames = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (name == "--record") {
            o.record_dir = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o.port > 0 && o.port < 65536 && o.frames > 0;
}

void PrintHealth(const HealthCounters& h) {
    std::printf(
        "datagrams received %llu, packets queued %llu, decoded %llu, frames delivered %llu\n"
        "lost: kernel buffer %llu, queue bound %llu, broken markers %llu; dropped while stopped %llu, "
        "unexpected lengths %llu, receive errors %llu, callback exceptions %llu\n",
        static_cast<unsigned long long>(h.datagrams_received),
        static_cast<unsigned long long>(h.packets_queued), static_cast<unsigned long long>(h.packets_decoded),
        static_cast<unsigned long long>(h.frames_delivered), static_cast<unsigned long long>(h.kernel_drops),
        static_cast<unsigned long long>(h.packets_discarded), static_cast<unsigned long long>(h.bad_markers),
        static_cast<unsigned long long>(h.not_started), static_cast<unsigned long long>(h.unexpected_length),
        static_cast<unsigned long long>(h.receive_errors),
        static_cast<unsigned long long>(h.callback_exceptions));
}

/// Prints what became of the recording; false when it lost anything.
bool PrintRecording(const RecordingStatus& s) {
    std::printf("recording in %s: %llu records written in %llu files, %llu lost%s%s\n", s.folder.c_str(),
                static_cast<unsigned long long>(s.records_written), static_cast<unsigned long long>(s.files),
                static_cast<unsigned long long>(s.lost_records), s.last_error.empty() ? "" : ": ",
                s.last_error.c_str());
    return s.Ok();
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: %s [--address IP] [--port PORT] [--frames N] [--record DIR]\n";
    if (const auto status = examples::HelpOrVersion(argc, argv, kUsage)) return *status;
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });

    try {
        Rangix scanner(options.address, options.port);
        if (!options.record_dir.empty())
            scanner.SetRawDataSavingConfig(
                RawDataSavingConfig(true, RawDataSavingConfig::SPECIFIED, options.record_dir));

        std::mutex mutex;
        std::condition_variable done;
        unsigned delivered = 0;
        // Runs on the device's handling thread, one frame at a time.
        std::function<void(unsigned int, PointCloud<PointXYZI>&)> on_frame =
            [&](unsigned int id, PointCloud<PointXYZI>& frame) {
                const FrameStatus status = scanner.GetFrameStatus();
                std::printf("frame %4u: %8zu points from %4u packets, %u lost\n", id, frame.size(),
                            status.packets, status.packets_lost);
                std::fflush(stdout);
                std::lock_guard<std::mutex> lock(mutex);
                ++delivered;
                done.notify_one();
            };
        scanner.RegisterPointCloudCallback(on_frame);

        if (!scanner.Init()) {
            std::fprintf(stderr, "the scanner at %s:%u could not be initialised (see the log above)\n",
                         options.address.c_str(), options.port);
            return 1;
        }
        if (!scanner.Start()) return 1;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (delivered < options.frames && !g_interrupted)
                done.wait_for(lock, std::chrono::milliseconds(100));
        }
        scanner.Stop();
        PrintHealth(scanner.GetHealthCounters());
        if (!options.record_dir.empty() && !PrintRecording(scanner.GetRecordingStatus())) return 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
