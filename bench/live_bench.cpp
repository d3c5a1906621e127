// The live data path under load: the simulator replays a recording of its scene to a live scanner at a
// multiple of the scanner's nominal packet rate, and a frame callback returns at once. Per rate it reports
// what was sent and decoded, what was lost and why, and the processor time of the device's threads.
//
// Nominal rate: the default view field (4 x 20 lines, laser factor 5) gives some 660 packets a frame at 10
// frames a second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rangix/Rangix.h>
#include <velkasim/Calibration.h>
#include <velkasim/Protocol.h>
#include <velkasim/Recording.h>
#include <velkasim/Server.h>

#include "support/TempDir.h"
#include "support/Threads.h"

namespace {

namespace fs = std::filesystem;
using namespace tovan::lidar;

// 660 packets a frame times 10 frames a second.
constexpr double kNominalPacketsPerSecond = 6600;
// Time for the stream to settle after the start, before the first counters are read, so that
// start-up does not count as part of the window.
constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr auto kWindow = std::chrono::seconds(3);

/// A recording of the scene and its configuration, made once; the working directory is its folder, so a
/// device finds the parameter files in ./config.
const fs::path& Recording() {
    // The directory is static so that the recording outlives the first benchmark and serves the
    // later ones. Making the recording also changes the working directory of the whole process, so
    // Recording() has to be called before a device that needs ./config is initialized.
    static rangix::test::TempDir dir;
    static const fs::path file = [] {
        velkasim::RecordOptions options;
        options.out_dir = dir.path();
        options.frames = 20;
        const auto summary = velkasim::Record(options);
        fs::current_path(dir.path());
        return summary.source_file;
    }();
    return file;
}

/// Processor time of the device's receive and handling threads, nanoseconds.
struct DeviceCpu {
    uint64_t receive = 0;
    uint64_t handling = 0;
};

// The times are running totals since each thread began, so only the difference between two
// readings is meaningful. Threads are matched by name, and equal names are added up: with several
// devices in the process the result covers all of them.
DeviceCpu ReadDeviceCpu() {
    DeviceCpu cpu;
    for (const auto& t : rangix::test::ThreadsNamed("rangix-")) {
        if (t.name == "rangix-recv") cpu.receive += t.cpu_ns;
        if (t.name == "rangix-decode") cpu.handling += t.cpu_ns;
    }
    return cpu;
}

void BM_LivePath(benchmark::State& state) {
    // The argument is in tenths of the nominal rate: 10 means 6,600 packets a second and 300 means
    // 30 times that, 198,000.
    const double multiple = static_cast<double>(state.range(0)) / 10.0;
    const auto buffer_mib = static_cast<uint32_t>(state.range(1));
    velkasim::ServerOptions options;
    // Port 0 lets the system choose a free port. The device learns it from LocalPort(), which is
    // why the server is started first.
    options.bind = {"127.0.0.1", 0};
    options.host = {"127.0.0.1", VELKA_UDP_DATA_PORT};
    options.pps = static_cast<uint32_t>(kNominalPacketsPerSecond * multiple);
    options.replay = Recording();
    velkasim::Server server(options, *velkasim::BuiltInDeviceParameter());
    server.Start();

    Rangix device("127.0.0.1", server.LocalPort());
    std::function<void(unsigned int, PointCloud<PointXYZI>&)> ignore = [](unsigned int,
                                                                          PointCloud<PointXYZI>&) {};
    device.RegisterPointCloudCallback(ignore);
    // The argument is in MiB and the call takes bytes: 8 << 20 is 8,388,608. With 0 the call is
    // left out and the device keeps its own default.
    if (buffer_mib > 0) device.SetReceiveBufferSize(buffer_mib << 20);
    if (!device.Init() || !device.Start()) {
        state.SkipWithError("the device did not start");
        return;
    }
    std::this_thread::sleep_for(kWarmUp);

    for (auto _ : state) {
        // The counters keep running from the start of the device, so each result is the difference
        // between a reading before and one after the window. The readings follow one another
        // rather than happening at one instant, so sent and decoded can differ slightly without a
        // loss.
        const auto sent0 = server.Stats().streamed;
        const HealthCounters h0 = device.GetHealthCounters();
        const DeviceCpu cpu0 = ReadDeviceCpu();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const auto sent1 = server.Stats().streamed;
        const HealthCounters h1 = device.GetHealthCounters();
        const DeviceCpu cpu1 = ReadDeviceCpu();
        // The elapsed time is measured rather than taken as kWindow, because a sleep may last
        // longer than asked, most of all on a loaded machine. The rates and percentages below
        // divide by this value.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);

        const double per_second = 1.0 / seconds;
        state.counters["sent/s"] = static_cast<double>(sent1 - sent0) * per_second;
        state.counters["decoded/s"] =
            static_cast<double>(h1.packets_decoded - h0.packets_decoded) * per_second;
        // The three losses are plain counts over the window, not rates, so that even a single lost
        // packet is visible.
        state.counters["lost_kernel"] = static_cast<double>(h1.kernel_drops - h0.kernel_drops);
        state.counters["lost_queue"] = static_cast<double>(h1.packets_discarded - h0.packets_discarded);
        state.counters["lost_markers"] = static_cast<double>(h1.bad_markers - h0.bad_markers);
        state.counters["frames/s"] =
            static_cast<double>(h1.frames_delivered - h0.frames_delivered) * per_second;
        // Nanoseconds divided by 1e7 and by the seconds give percent of one core: 1.5e9 ns in a
        // window of 3 s is 150 / 3 = 50 %.
        state.counters["cpu_recv_%"] = static_cast<double>(cpu1.receive - cpu0.receive) / 1e7 / seconds;
        state.counters["cpu_decode_%"] = static_cast<double>(cpu1.handling - cpu0.handling) / 1e7 / seconds;
        state.counters["cpu_device_%"] =
            static_cast<double>(cpu1.receive + cpu1.handling - cpu0.receive - cpu0.handling) / 1e7 / seconds;
    }
    device.Stop();
}

/// The floor the device is measured against: a thread that does nothing but take the same datagrams off a
/// UDP socket of the device's default buffer size, one blocking recv each, in the same run.
void BM_BareReceive(benchmark::State& state) {
    // The same scale as in BM_LivePath, so equal arguments ask the simulator for equal packet
    // rates.
    const double multiple = static_cast<double>(state.range(0)) / 10.0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is bound with port 0, and getsockname then writes the port the system chose back
    // into it. That port is given to the simulator below as the stream's destination.
    socklen_t length = sizeof address;
    const int buffer = 1 << 20;
    // With this timeout of 100 ms recv returns even when no datagram arrives, and the loop checks
    // `running` again. Without it the join at the end could wait forever once the stream has
    // stopped.
    const timeval wake{0, 100000};  // lets the thread see the end of the run
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0) {
        if (fd >= 0) ::close(fd);
        state.SkipWithError("no UDP socket on 127.0.0.1");
        return;
    }
    std::atomic<bool> running{true};
    std::atomic<uint64_t> received{0};
    std::thread receiver([&] {
        // The cpu lambda below finds the thread by this name, so the two must stay equal. Linux
        // accepts at most 15 characters here.
        pthread_setname_np(pthread_self(), "bare-recv");
        char datagram[2048];
        while (running.load()) {
            // A timeout returns -1 and is not counted. Relaxed order is enough because the counter
            // does not guard other data.
            if (::recv(fd, datagram, sizeof datagram, 0) > 0)
                received.fetch_add(1, std::memory_order_relaxed);
        }
    });

    velkasim::ServerOptions options;
    options.bind = {"127.0.0.1", 0};
    options.host = {"127.0.0.1", ntohs(address.sin_port)};
    options.pps = static_cast<uint32_t>(kNominalPacketsPerSecond * multiple);
    options.replay = Recording();
    velkasim::Server server(options, *velkasim::BuiltInDeviceParameter());
    server.Start();
    // Motor and laser on, from the socket the stream is to reach: one write packet of both registers.
    std::vector<uint8_t> start;
    // Appends the lowest `bytes` bytes of the value, least significant first, whatever the byte
    // order of the host: 0xA5A50011 becomes 11 00 A5 A5.
    const auto put = [&start](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) start.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(0xA5A50011, 4);
    put(0xAABBCCDD, 4);
    // Each register takes 4 + 2 + 4 = 10 bytes. With the 8 bytes before them and the 4 after, the
    // packet is 32 bytes long. The motor value 0x10000 | 9600 is 0x12580 and goes out as 80 25 01
    // 00.
    for (const auto& [reg, value] :
         {std::pair<uint16_t, uint32_t>{velkasim::REG_ROTARY_MOTOR_CTL, 0x10000 | 9600},
          {velkasim::REG_LASER_CTL, 0x080A0501}}) {
        put(0xB2B2A3A3, 4);
        put(reg, 2);
        put(value, 4);
    }
    put(0xA5A6A7A8, 4);
    // The packet leaves through `fd`, so its source port is the one the receiver thread is
    // listening on.
    sockaddr_in scanner{};
    scanner.sin_family = AF_INET;
    scanner.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    scanner.sin_port = htons(server.LocalPort());
    ::sendto(fd, start.data(), start.size(), 0, reinterpret_cast<const sockaddr*>(&scanner), sizeof scanner);
    if (!rangix::test::WaitFor([&] { return server.Streaming(); }, std::chrono::seconds(5))) {
        // There is no return here: the receiver thread is running and has to be joined, since
        // destroying a joinable std::thread ends the program. After the error the measuring loop
        // is skipped and control reaches the clean-up below.
        state.SkipWithError("the simulator did not start streaming");
    }
    std::this_thread::sleep_for(kWarmUp);

    // Like ReadDeviceCpu, this reads a running total, here for the receiver thread alone.
    const auto cpu = [] {
        uint64_t ns = 0;
        for (const auto& t : rangix::test::ThreadsNamed("bare-recv")) ns += t.cpu_ns;
        return ns;
    };
    for (auto _ : state) {
        const uint64_t received0 = received.load();
        const uint64_t cpu0 = cpu();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const uint64_t received1 = received.load();
        const uint64_t cpu1 = cpu();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        state.counters["received/s"] = static_cast<double>(received1 - received0) / seconds;
        state.counters["cpu_floor_%"] = static_cast<double>(cpu1 - cpu0) / 1e7 / seconds;
    }
    // The order matters: the thread is told to stop and joined before the socket is closed.
    // Closing it earlier would leave recv working on a descriptor that may already belong to
    // something else.
    server.Stop();
    running = false;
    receiver.join();
    ::close(fd);
}

// One iteration already lasts a full window, so the count is fixed at 1 instead of being left to
// the library. The counters are assigned, not summed, so with more iterations only the last window
// would be reported.
BENCHMARK(BM_BareReceive)
    ->ArgName("x10_nominal")
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Multiples of the nominal rate, in tenths; the receive buffer in MiB (0: the device's default, 1 MiB).
BENCHMARK(BM_LivePath)
    ->ArgNames({"x10_nominal", "buffer_MiB"})
    ->Args({10, 0})
    ->Args({20, 0})
    ->Args({50, 0})
    ->Args({100, 0})
    ->Args({150, 0})
    ->Args({200, 0})
    ->Args({300, 0})
    ->Args({300, 8})
    ->Args({400, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

/// Several scanners in one process, each at the nominal rate: the total processor time of every device
/// thread, and what all of them lost. The first device is on port 2368, the others on free local ports.
void BM_LiveScanners(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    // Declared before the devices, so the servers are destroyed after them and outlive the devices
    // that talk to them.
    std::vector<std::unique_ptr<velkasim::Server>> servers;
    std::vector<std::unique_ptr<Rangix>> devices;
    std::function<void(unsigned int, PointCloud<PointXYZI>&)> ignore = [](unsigned int,
                                                                          PointCloud<PointXYZI>&) {};
    for (std::size_t i = 0; i < count; ++i) {
        velkasim::ServerOptions options;
        options.bind = {"127.0.0.1", 0};
        options.host = {"127.0.0.1", VELKA_UDP_DATA_PORT};
        options.pps = static_cast<uint32_t>(kNominalPacketsPerSecond);
        options.replay = Recording();
        // Each simulator gets its own seed: 1, 2, 3 and so on.
        options.seed = 1 + i;
        servers.push_back(std::make_unique<velkasim::Server>(options, *velkasim::BuiltInDeviceParameter()));
        servers.back()->Start();
        devices.push_back(std::make_unique<Rangix>("127.0.0.1", servers.back()->LocalPort(),
                                                   i == 0 ? VELKA_UDP_DATA_PORT : 0));
        devices.back()->RegisterPointCloudCallback(ignore);
        if (!devices.back()->Init() || !devices.back()->Start()) {
            state.SkipWithError("a device did not start");
            return;
        }
    }
    const auto sent = [&] {
        uint64_t total = 0;
        for (const auto& s : servers) total += s->Stats().streamed;
        return total;
    };
    // Adds up only the five counters reported below; the other fields of the total are not filled
    // in.
    const auto health = [&] {
        HealthCounters total;
        for (const auto& d : devices) {
            const HealthCounters h = d->GetHealthCounters();
            total.packets_decoded += h.packets_decoded;
            total.kernel_drops += h.kernel_drops;
            total.packets_discarded += h.packets_discarded;
            total.bad_markers += h.bad_markers;
            total.frames_delivered += h.frames_delivered;
        }
        return total;
    };
    std::this_thread::sleep_for(kWarmUp);

    for (auto _ : state) {
        const auto sent0 = sent();
        const HealthCounters h0 = health();
        const DeviceCpu cpu0 = ReadDeviceCpu();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const auto sent1 = sent();
        const HealthCounters h1 = health();
        const DeviceCpu cpu1 = ReadDeviceCpu();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);

        const double per_second = 1.0 / seconds;
        state.counters["sent/s"] = static_cast<double>(sent1 - sent0) * per_second;
        state.counters["decoded/s"] =
            static_cast<double>(h1.packets_decoded - h0.packets_decoded) * per_second;
        // Adds the losses in the kernel, in the queue and by bad markers, which BM_LivePath
        // reports separately, into one count for all devices.
        state.counters["lost"] =
            static_cast<double>(h1.kernel_drops - h0.kernel_drops + h1.packets_discarded -
                                h0.packets_discarded + h1.bad_markers - h0.bad_markers);
        state.counters["frames/s"] =
            static_cast<double>(h1.frames_delivered - h0.frames_delivered) * per_second;
        // Still percent of one core, but summed over the threads of all devices, so it can exceed
        // 100: 200 would mean two cores kept fully busy.
        state.counters["cpu_device_%"] =
            static_cast<double>(cpu1.receive + cpu1.handling - cpu0.receive - cpu0.handling) / 1e7 / seconds;
    }
    // The devices stop while their simulators are still running; the servers go only when the
    // vectors are destroyed on return.
    for (auto& d : devices) d->Stop();
}

BENCHMARK(BM_LiveScanners)
    ->ArgName("scanners")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
