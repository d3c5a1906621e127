// rangix-view's server with one WebSocket client (Beast's, in this process) receiving frames of the
// default scene's size (71 051 points, 1.1 MB on the wire): at the scanner's 10 frames a second, the lag
// from publishing a frame to the client holding it whole and the CPU the server spends (encoding on the
// publishing thread plus its I/O thread); then frames published back to back, the highest rate one client
// sustains.
//
//   view_bench [seconds per phase, default 10]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Messages.h"
#include "ViewServer.h"
#include "support/Threads.h"

namespace {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

constexpr std::size_t kScenePoints = 71051;

// Wall-clock time, because the publisher puts it into each frame and the client thread subtracts
// it on arrival. Both ends must keep reading this same clock for the lag to mean anything.
uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// CPU time of the calling thread alone, so it has to be read on the thread being measured. Time
// spent asleep or waiting does not count.
uint64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

// Finds the server's I/O threads by name and adds up their CPU time. The sum is cumulative, so Run
// takes the difference of two readings; if no thread has this name, the result is 0.
uint64_t IoThreadCpuNs() {
    uint64_t ns = 0;
    for (const auto& t : rangix::test::ThreadsNamed("rangix-view-io")) ns += t.cpu_ns;
    return ns;
}

// Written by the client thread while Run reads it from the main thread, hence the atomics. The
// frame count runs on through both phases and Run subtracts its starting value, whereas the two
// lag fields are reset for each phase.
struct ClientStats {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> max_lag_ns{0};
    std::atomic<uint64_t> lag_sum_ns{0};
};

struct Phase {
    // Measured wall time, including the final wait for the last frame, so it is longer than the
    // duration asked for.
    double seconds = 0;
    uint64_t published = 0;
    uint64_t received = 0;
    uint64_t dropped = 0;
    double max_lag_ms = 0;
    double mean_lag_ms = 0;
    double cpu_percent = 0;  ///< of one core: encoding plus the I/O thread
};

// Publishes for the given time and returns what changed meanwhile. A positive fps paces the
// frames; 0 sends them as fast as the client takes them.
Phase Run(rangix_view::ViewServer& server, ClientStats& stats, double seconds, double fps) {
    const PointCloud<PointXYZI> cloud(kScenePoints, PointXYZI(1.0f, 2.0f, 3.0f, 0.5f));
    const uint64_t frames0 = stats.frames, dropped0 = server.FramesDropped(), io0 = IoThreadCpuNs();
    // Relies on the previous phase's closing wait: a frame that arrived after this reset would be
    // counted in the new phase.
    stats.max_lag_ns = 0;
    stats.lag_sum_ns = 0;
    uint64_t encode_ns = 0, published = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto next = start;
    while (std::chrono::steady_clock::now() < end) {
        const uint64_t cpu0 = ThreadCpuNs();
        // The stamp is taken before encoding starts, so the lag covers encoding, sending and
        // receiving.
        server.Publish(1, rangix_view::EncodePointCloud(cloud, NowNs(), "velka"));
        encode_ns += ThreadCpuNs() - cpu0;
        ++published;
        // Paced frames follow a fixed schedule: at 10 fps, next moves on by 100,000,000 ns from
        // its old value, not from now, so a slow frame does not shift the later ones. Otherwise
        // the publisher waits for the client: with frames0 = 100 and three published, it goes on
        // once the count reaches 102. Checking the end time too keeps missing frames from holding
        // it forever.
        if (fps > 0) {
            next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / fps));
            std::this_thread::sleep_until(next);
        } else {
            // Back to back, but never more than one frame ahead of the client.
            while (stats.frames + 1 < frames0 + published && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last frame's way to the client
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Phase p;
    p.seconds = wall;
    p.published = published;
    p.received = stats.frames - frames0;
    p.dropped = server.FramesDropped() - dropped0;
    p.max_lag_ms = stats.max_lag_ns / 1e6;
    // Without a received frame there is no mean, and 0 is reported instead of dividing by zero.
    p.mean_lag_ms = p.received ? stats.lag_sum_ns / 1e6 / p.received : 0;
    // Nanoseconds of CPU over seconds of wall time: 0.1 s encoding plus 0.15 s of I/O in 10 s
    // gives 2.5 %.
    p.cpu_percent = 100.0 * (encode_ns + (IoThreadCpuNs() - io0)) / 1e9 / wall;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    rangix_view::ServerOptions options;
    // Port 0 lets the system pick a free port; the client asks server.Port() for it after Start.
    options.port = 0;
    // Channel id 1 must match both the id given to Publish and the channelId in the client's
    // subscription.
    rangix_view::ViewServer server(options, {rangix_view::PointCloudChannel(1, "/bench/points")});
    std::string error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ClientStats stats;
    std::atomic<bool> stop{false};
    boost::asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    boost::asio::ip::tcp::resolver resolver(ioc);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(server.Port())));
    // Has to be set before the handshake, since it adds the subprotocol to the upgrade request.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
        r.set(beast::http::field::sec_websocket_protocol, "foxglove.websocket.v1");
    }));
    ws.handshake("127.0.0.1", "/");
    ws.write(
        boost::asio::buffer(std::string(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})")));
    std::thread client([&] {
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (!stop) {
            ws.read(buffer, ec);
            if (ec) break;
            // Text messages are skipped. In a binary one the eight-byte stamp starts at offset 5,
            // so at least 13 bytes are needed.
            if (ws.got_binary() && buffer.size() >= 13) {
                uint64_t sent = 0;
                std::memcpy(&sent, static_cast<const char*>(buffer.data().data()) + 5, 8);
                const uint64_t lag = NowNs() - sent;
                stats.lag_sum_ns += lag;
                if (lag > stats.max_lag_ns) stats.max_lag_ns = lag;
                // Counted last, so that when Run sees the new count, this frame's lag is already
                // in the sums.
                ++stats.frames;
            }
            // read appends to the buffer; without this the next message would land behind the old
            // one and the stamp would be read from the wrong frame.
            buffer.consume(buffer.size());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the subscription takes effect

    const Phase at10 = Run(server, stats, seconds, 10);
    const Phase flat = Run(server, stats, seconds / 2, 0);
    // The size is calculated, not measured: 71,051 × 16 + 120 = 1,136,936 bytes.
    std::printf("frame: %zu points, %zu bytes on the wire\n", kScenePoints, kScenePoints * 16 + 120);
    std::printf(
        "10 fps: %llu published, %llu received, %llu skipped; lag mean %.1f ms, max %.1f ms; "
        "CPU %.1f %% of one core\n",
        static_cast<unsigned long long>(at10.published), static_cast<unsigned long long>(at10.received),
        static_cast<unsigned long long>(at10.dropped), at10.mean_lag_ms, at10.max_lag_ms, at10.cpu_percent);
    std::printf("flat out: %.1f frames/s received (%.0f MB/s); lag mean %.1f ms; CPU %.1f %% of one core\n",
                flat.received / flat.seconds, flat.received / flat.seconds * kScenePoints * 16 / 1e6,
                flat.mean_lag_ms, flat.cpu_percent);
    // The client looks at the flag only between messages and may be blocked in a read, so the
    // server must stop before the join.
    stop = true;
    server.Stop();  // closes the client's connection, which ends its read
    client.join();
    return 0;
}
