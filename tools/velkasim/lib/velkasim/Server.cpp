/*
 * Plays the scanner's side of a UDP link: it answers the host's register writes, read requests and
 * table packets, and streams measurement datagrams while the registers enable it. The network
 * thread parses requests, updates the registers and wakes the sender thread, which derives the
 * scan schedule from them and sends paced batches through the same socket. The two threads and the
 * public methods share the state in Impl under its mutex, while the counters are atomic. Start
 * prepares the parameters and the socket before it launches the threads; Stop ends the sender
 * first, then the network thread.
 */
#include "velkasim/Server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <asio.hpp>

#include <rangix/processing/Calibration.h>

#include "velkasim/Protocol.h"
#include "velkasim/Replay.h"
#include "velkasim/ScanGenerator.h"

namespace velkasim {

using asio::ip::udp;
using tovan::lidar::VelkaDeviceParameter;
using tovan::lidar::VelkaFPGAData;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBuffer = 65536;  // larger than any UDP datagram over IPv4
// Datagrams that fell due while the sender slept go out together, at most this many in one system call.
constexpr std::size_t kMaxBatch = 64;
// After a stall of the sending thread the stream resumes its pace instead of bursting to catch up: a
// scanner's stream is paced by its hardware and never arrives as a backlog sent at loopback speed, which
// would overflow a receiver's socket buffer in a way no scanner can. Beyond this lag the stream pauses:
// the times that passed are counted as slipped, and the next datagram is the one that was due.
constexpr auto kMaxLag = std::chrono::milliseconds(2);
constexpr std::size_t kMaxJunkSize = 4095;
constexpr std::size_t kMarkerTailOffset = 1462;
// Bounds the request history; beyond it the oldest datagram is discarded.
constexpr std::size_t kRequestsKept = 10000;

// Built directly instead of through spdlog's registry, so several servers in one process can use
// the same logger name. Without verbose, info and debug lines are suppressed.
std::shared_ptr<spdlog::logger> MakeLogger(bool verbose) {
    auto logger =
        std::make_shared<spdlog::logger>("velkasim", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("[%T.%e] velkasim: %v");
    logger->set_level(verbose ? spdlog::level::debug : spdlog::level::warn);
    return logger;
}

// Reads the low 12 bits as two's complement and ignores the rest: 0x7FF gives 2047, 0x800 gives
// -2048 and 0xFFF gives -1.
int32_t SignExtend12(uint32_t v) {
    const auto code = static_cast<int32_t>(v & 0xFFF);
    return (code & 0x800) ? code - 0x1000 : code;
}

// The top 53 bits scaled by 2^-53 give a value in [0, 1), so a drop fraction of 1 drops every
// datagram and the sequence depends only on the seed.
double Uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

}  // namespace

struct Server::Impl {
    Impl(const ServerOptions& o, const VelkaDeviceParameter& p)
        : options(o),
          params(std::make_shared<VelkaDeviceParameter>(p)),
          faults(o.faults),
          logger(MakeLogger(o.verbose)) {}

    // --- configuration, fixed after Start
    const ServerOptions options;
    // An own copy, since Start initialises it in place; the generator holds a reference to it
    // while the sender runs.
    const std::shared_ptr<VelkaDeviceParameter> params;
    // Written by Start before the threads exist, so they may read it without the mutex.
    ScanSchedule default_schedule;
    asio::ip::address_v4 host_address;
    uint16_t local_port = 0;

    // --- shared between the network thread, the sender thread and callers, under `mutex`
    mutable std::mutex mutex;
    // Also signalled when datagrams are granted to a metered stream.
    std::condition_variable wake;  // the sender waits on it: stop, streaming switched
    bool stop = false;
    bool started = false;
    bool sender_idle = true;  // the sender waits for the streaming bits and cannot emit
    std::array<uint32_t, kRegisterCount> registers{};
    FaultOptions faults;
    // Where the stream goes; unless the host is fixed, it follows the endpoint of the latest
    // answered request.
    udp::endpoint destination;
    std::vector<std::pair<Bytes, udp::endpoint>> held;  // answers held until released
    uint64_t granted = 0;                               // metered stream: datagrams still allowed
    std::deque<Bytes> requests;                         // the host's latest datagrams
    // Separate from `mutex`, so copying out a long list of sent datagrams does not hold up the
    // answers to the host. The two are not held together.
    mutable std::mutex sent_mutex;
    std::vector<Bytes> sent_measurements;  // with ServerOptions::keep_sent

    // --- statistics
    std::atomic<uint64_t> received{0}, ignored{0}, echoed{0}, read_replies{0}, streamed{0}, dropped{0},
        junk{0}, bad_markers{0}, faulty_answers{0}, slipped{0};

    const std::shared_ptr<spdlog::logger> logger;

    // --- network thread
    asio::io_context io;
    // Built from io, which must therefore be declared before it.
    udp::socket socket{io};
    int socket_fd = -1;  // the sender thread sends the stream itself, past the network thread
    std::array<uint8_t, kReceiveBuffer> buffer{};
    udp::endpoint sender;
    std::thread io_thread;
    std::thread sender_thread;

    // The caller holds `mutex`. Registers are indexed by byte address / 4, and both the motor bit
    // and the laser bit must be set.
    bool StreamingLocked() const {
        return (registers[REG_ROTARY_MOTOR_CTL / 4] & 0x10000) != 0 &&
               (registers[REG_LASER_CTL / 4] & 1) != 0;
    }

    // The caller holds `mutex`. Rebuilds the schedule from the raw registers on each call, so
    // nothing has to be updated when the host writes one.
    ScanSchedule ScheduleLocked() const {
        ScanSchedule s;
        const uint32_t steps = registers[REG_GALVANO2_ANGLE_INTVL_1 / 4];
        // One step count per byte, lowest first: 0x0A141E28 gives 40, 30, 20, 10.
        for (int i = 0; i < 4; ++i) s.steps[i] = (steps >> (8 * i)) & 0xFF;
        const uint32_t r2 = registers[REG_GALVANO2_ANGLE_INTVL_2 / 4];
        const uint32_t r3 = registers[REG_GALVANO2_ANGLE_INTVL_3 / 4];
        const uint32_t r4 = registers[REG_GALVANO2_ANGLE_INTVL_4 / 4];
        // Two codes per register, the low half first: 0x00640F9C gives -100, then 100. The last
        // register supplies only its low half.
        s.codes = {SignExtend12(r2), SignExtend12(r2 >> 16), SignExtend12(r3), SignExtend12(r3 >> 16),
                   SignExtend12(r4)};
        s.factor = (registers[REG_LASER_CTL / 4] >> 8) & 0xFF;
        // A factor of 0 would make the whole schedule unusable, so the default stands in before
        // the check below.
        if (s.factor < 1) s.factor = default_schedule.factor;
        // Until the host has written a usable view field the scanner keeps its own.
        if (!s.IsUsable()) {
            // The factor is kept apart from the view field: one set by the host survives the
            // fallback to the default angles and steps.
            const uint32_t factor = s.factor;
            s = default_schedule;
            s.factor = factor;
        }
        return s;
    }

    // ---------------------------------------------------------------------------------------------------
    // Network thread

    void Receive() {
        // `buffer` and `sender` are members reused by each receive, so only one may be
        // outstanding.
        socket.async_receive_from(asio::buffer(buffer), sender,
                                  [this](const asio::error_code& ec, std::size_t n) {
                                      // An aborted receive ends the chain; after other errors the
                                      // next receive is still armed.
                                      if (ec == asio::error::operation_aborted) return;
                                      if (ec) {
                                          logger->debug("receive failed: {}", ec.message());
                                      } else {
                                          Handle(buffer.data(), n);
                                      }
                                      // Armed only after Handle returns, because Handle and the
                                      // answer it sends still read `buffer` and `sender`.
                                      Receive();
                                  });
    }

    // Runs on the network thread. Tries the write, read and table formats in turn; a datagram
    // matching none is counted as ignored and gets no answer.
    void Handle(const uint8_t* data, std::size_t size) {
        ++received;
        // Only the address is compared, so the host may send from any port. Datagrams from
        // elsewhere are not kept in the request history.
        if (sender.address() != asio::ip::address(host_address)) {
            ++ignored;
            logger->debug("ignored {}-byte datagram from {}:{}, which is not the host", size,
                          sender.address().to_string(), sender.port());
            return;
        }
        FaultOptions f;
        {
            std::lock_guard lock(mutex);
            // One snapshot serves the whole request, so a concurrent SetFaults cannot change the
            // behaviour halfway through.
            f = faults;
            requests.emplace_back(data, data + size);
            if (requests.size() > kRequestsKept) requests.pop_front();
        }
        if (auto writes = ParseWritePacket(data, size)) {
            logger->debug("received write packet with {} register writes ({} bytes)", writes->size(), size);
            // Checked before Apply: a silenced write must leave the registers untouched.
            if (Silent(f, "write packet")) return;
            // Applied before the echo goes out, so a host that has seen the echo finds the new
            // values in force.
            Apply(*writes);
            Echo(Bytes(data, data + size), f);
        } else if (auto address = ParseReadRequest(data, size)) {
            logger->debug("received read request for register 0x{:02X}", *address);
            if (Silent(f, "read request")) return;
            // Sends the request itself back in place of a register value; this is not counted as a
            // read reply.
            if (f.echo_reads) {
                ++faulty_answers;
                logger->info("fault: answering the read request with its echo");
                Answer(Bytes(data, data + size), f);
                return;
            }
            const uint32_t value = Register(*address);
            const auto reply = MakeReadReply(*address, value);
            ++read_replies;
            logger->debug("read reply: register 0x{:02X} = 0x{:08X}", *address, value);
            Answer(Bytes(reply.begin(), reply.end()), f);
        } else if (IsGalvanometerTablePacket(data, size)) {
            logger->debug("received galvanometer table packet ({} values)", (size - 10) / 2);
            if (Silent(f, "galvanometer table packet")) return;
            Echo(Bytes(data, data + size), f);
        } else {
            ++ignored;
            logger->debug("ignored {}-byte datagram that is no request", size);
        }
    }

    // True when the request is to be swallowed; the caller must then return without touching any
    // state.
    bool Silent(const FaultOptions& f, const char* what) {
        if (!f.silent) return false;
        ++faulty_answers;
        logger->info("fault: silent, {} neither applied nor answered", what);
        return true;
    }

    // Takes `mutex`, so it must not be called with it held. An address outside the register map
    // reads as 0.
    uint32_t Register(uint16_t address) const {
        const auto index = RegisterIndex(address);
        if (!index) return 0;
        std::lock_guard lock(mutex);
        return registers[*index];
    }

    void Apply(const std::vector<RegisterWrite>& writes) {
        bool was = false;
        bool is = false;
        {
            std::lock_guard lock(mutex);
            // Compared before and after the whole packet, so one that clears and sets a streaming
            // bit again does not interrupt the stream.
            was = StreamingLocked();
            for (const RegisterWrite& w : writes) {
                if (const auto index = RegisterIndex(w.address)) {
                    registers[*index] = w.value;
                } else {
                    // An unknown address skips only its own write; the others in the packet still
                    // apply.
                    logger->debug("write to 0x{:04X}, outside the register map, ignored", w.address);
                }
            }
            is = StreamingLocked();
        }
        if (was != is) {
            logger->info("streaming {}", is ? "switched on" : "switched off");
            wake.notify_all();
        }
    }

    // Takes the bytes by value because the faults alter them. Corruption wins when both faults are
    // set, and both need a non-empty packet.
    void Echo(Bytes bytes, const FaultOptions& f) {
        ++echoed;
        if (f.corrupt_echo) {
            ++faulty_answers;
            // Flips the lowest bit of the middle byte and keeps the length: in a 100-byte echo,
            // byte 50 changes.
            bytes[bytes.size() / 2] ^= 0x01;
            logger->info("fault: echo with byte {} changed", bytes.size() / 2);
        } else if (f.short_echo) {
            ++faulty_answers;
            bytes.pop_back();
            logger->info("fault: echo one byte short ({} bytes)", bytes.size());
        } else {
            logger->debug("echoed {} bytes", bytes.size());
        }
        Answer(std::move(bytes), f);
    }

    // Runs on the network thread, which alone may read `sender`. Holding an answer takes
    // precedence over delaying it.
    void Answer(Bytes bytes, const FaultOptions& f) {
        udp::endpoint to;
        {
            std::lock_guard lock(mutex);
            // Moves the measurement stream too, since the sender thread reads the same
            // `destination`.
            if (!options.fixed_host) destination = sender;
            to = destination;
        }
        if (f.hold_answers) {
            ++faulty_answers;
            logger->info("fault: answer held until released");
            std::lock_guard lock(mutex);
            // The endpoint is stored with the bytes, so a later change of destination does not
            // redirect this answer.
            held.emplace_back(std::move(bytes), to);
            return;
        }
        if (f.echo_delay.count() <= 0) {
            Send(bytes, to);
            return;
        }
        ++faulty_answers;
        logger->info("fault: answer delayed by {} ms", f.echo_delay.count());
        // The handler owns the timer through its capture; otherwise the timer would be destroyed
        // on return and the wait cancelled. The network thread stays free meanwhile, so later
        // answers may overtake this one.
        auto timer = std::make_shared<asio::steady_timer>(io, f.echo_delay);
        timer->async_wait([this, timer, bytes = std::move(bytes), to](const asio::error_code& ec) {
            if (!ec) Send(bytes, to);
        });
    }

    // Uses the error-code overload, so a failed send is logged rather than thrown into the network
    // thread's handlers.
    void Send(const Bytes& bytes, const udp::endpoint& to) {
        asio::error_code ec;
        socket.send_to(asio::buffer(bytes), to, 0, ec);
        if (ec)
            logger->warn("sending {} bytes to {}:{} failed: {}", bytes.size(), to.address().to_string(),
                         to.port(), ec.message());
    }

    // ---------------------------------------------------------------------------------------------------
    // Sender thread

    void SendBatch(const std::vector<Bytes>& batch, const udp::endpoint& to) {
        std::array<mmsghdr, kMaxBatch> messages{};
        std::array<iovec, kMaxBatch> parts{};
        // Entries beyond kMaxBatch would not be sent; SenderLoop keeps its batches within that
        // limit.
        const std::size_t n = std::min(batch.size(), kMaxBatch);
        for (std::size_t i = 0; i < n; ++i) {
            // The headers only point at the batch and the endpoint, so both must stay unchanged
            // until the call returns. The cast is needed because iovec has no const form.
            parts[i] = {const_cast<uint8_t*>(batch[i].data()), batch[i].size()};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t sent = 0;
        // sendmmsg may accept only part of the batch. If 40 of 64 go out, the next call starts at
        // entry 40 with 24 left; an empty batch makes no call.
        while (sent < n) {
            const int done =
                ::sendmmsg(socket_fd, messages.data() + sent, static_cast<unsigned>(n - sent), 0);
            if (done < 0) {
                if (errno == EINTR) continue;
                logger->warn("sending {} datagrams to {}:{} failed: {}", n - sent, to.address().to_string(),
                             to.port(), std::strerror(errno));
                // Gives up on the rest of this batch only; the stream goes on with the next one.
                return;
            }
            sent += static_cast<std::size_t>(done);
        }
    }

    // A handler that throws is logged and counted as ignored; the thread goes on until Stop.
    void RunNetwork() {
        // Keeps run() from returning when no handler is pending; only stop() ends it.
        const auto guard = asio::make_work_guard(io);
        for (;;) {
            try {
                // After an exception run() may be called again without a restart.
                io.run();
                return;
            } catch (const std::exception& e) {
                ++ignored;
                logger->error("network thread: {}", e.what());
            }
        }
    }

    // A failing sender ends the stream, not the process; the owner still joins it.
    void RunSender() {
        try {
            SenderLoop();
        } catch (const std::exception& e) {
            logger->error("sender thread stopped: {}", e.what());
            // Unwinding has already released the loop's own lock, so the mutex can be taken here.
            std::lock_guard lock(mutex);
            sender_idle = true;
        }
    }

    // Holds `mutex` throughout, except while it waits and while it generates and sends a batch.
    void SenderLoop() {
        ScanGenerator generator(*params, default_schedule, options.seed);
        std::unique_ptr<ReplaySource> replay;
        if (!options.replay.empty())
            replay = std::make_unique<ReplaySource>(options.replay,
                                                    tovan::lidar::CaptureOptions{options.replay_udp_port});
        // A separate engine for the faults, so drops and junk do not disturb the random numbers of
        // the generated scan.
        std::mt19937_64 rng(options.seed ^ 0x5DEECE66Dull);
        // With pps at 0 this is only a placeholder of one second; the first pass replaces it, as
        // `paced` is still empty.
        auto period = Period(options.pps);
        std::optional<ScanSchedule> paced;  // the schedule the real-time period was computed for
        uint64_t count = 0;
        bool streaming = false;
        auto next = Clock::now();
        std::vector<Bytes> batch;

        std::unique_lock lock(mutex);
        while (!stop) {
            if (!StreamingLocked()) {
                if (streaming) logger->info("stream stopped; {} datagrams streamed so far", streamed.load());
                streaming = false;
                sender_idle = true;
                // The predicate is checked under the lock, so a switch made just before the wait
                // is not missed.
                wake.wait(lock, [&] { return stop || StreamingLocked(); });
                sender_idle = false;
                // The time spent switched off must not count as lag.
                next = Clock::now();
                continue;
            }
            if (!streaming && options.pps > 0)
                logger->info("stream started at {} datagrams per second", options.pps);
            if (!streaming && options.pps == 0) logger->info("stream started at the scanner's own rate");
            streaming = true;
            // True means stopped or switched off, so the top of the loop decides; false means that
            // the next datagram is due.
            if (wake.wait_until(lock, next, [&] { return stop || !StreamingLocked(); })) continue;
            if (options.metered_stream && granted == 0) {
                wake.wait(lock, [&] { return stop || !StreamingLocked() || granted > 0; });
                // Pacing starts afresh once datagrams are granted, so waiting for them does not
                // count as slipping.
                next = Clock::now();
                continue;
            }
            const ScanSchedule schedule = ScheduleLocked();
            // Handed over before each batch, but the generator adopts it only at its next frame
            // start.
            generator.SetSchedule(schedule);
            const FaultOptions f = faults;
            const udp::endpoint to = destination;
            const uint64_t allowed = options.metered_stream ? granted : std::numeric_limits<uint64_t>::max();
            lock.unlock();
            // Generating a frame to count its packets takes a while: never under the lock the network
            // thread answers the host with.
            if (options.pps == 0 && !SameSchedule(paced, schedule)) {
                paced = schedule;
                const uint32_t pps = NominalPacketsPerSecond(*params, schedule);
                period = Period(pps);
                logger->info("{} datagrams per second, the scanner's own rate for this view field", pps);
            }
            // Everything that fell due while the thread slept goes out now.
            const auto now = Clock::now();
            batch.clear();
            uint64_t sent = 0;
            // The + 2 leaves room for a measurement and a junk datagram from one EmitOne: with 62
            // entries one more round fits, with 63 it does not.
            while (next <= now && batch.size() + 2 <= kMaxBatch && sent < allowed) {
                const VelkaFPGAData packet = replay ? replay->NextPacket() : generator.NextPacket();
                // `count` also advances for dropped datagrams, so the periodic faults keep their
                // positions in the stream; `sent` leaves them out, so a drop uses up no grant.
                sent += EmitOne(packet, f, rng, ++count, batch) ? 1 : 0;
                // Advances from the due time, not from now, so late wake-ups do not add up to a
                // slower rate.
                next += period;
            }
            SendBatch(batch, to);
            lock.lock();
            // Cannot go below zero: `sent` is at most the grant read earlier, and other threads
            // have only added to it since.
            if (options.metered_stream) granted -= sent;
            // With a period of 0.1 ms and a lag of 5 ms, 50 datagrams count as slipped and the
            // next is due now. A lag of 1.5 ms is left for the following passes to catch up.
            if (now - next > kMaxLag) {
                slipped += static_cast<uint64_t>((now - next) / period);
                next = now;
            }
        }
    }

    // Rounds down to whole nanoseconds: 3 per second gives 333,333,333 ns. A rate of 0 is treated
    // as 1 to avoid dividing by zero.
    static std::chrono::nanoseconds Period(uint32_t pps) {
        return std::chrono::nanoseconds(1'000'000'000ll / std::max<uint32_t>(pps, 1));
    }

    // An empty first argument counts as different, which forces the rate to be computed on the
    // first pass.
    static bool SameSchedule(const std::optional<ScanSchedule>& a, const ScanSchedule& b) {
        return a && a->steps == b.steps && a->codes == b.codes && a->factor == b.factor;
    }

    /// True when a measurement datagram went into the batch (not dropped).
    bool EmitOne(const VelkaFPGAData& packet, const FaultOptions& f, std::mt19937_64& rng, uint64_t count,
                 std::vector<Bytes>& batch) {
        // No random number is drawn when dropping is off.
        const bool drop = f.drop_fraction > 0.0 && Uniform(rng) < f.drop_fraction;
        if (drop) {
            ++dropped;
            logger->debug("fault: measurement datagram {} dropped", count);
        } else {
            Bytes& bytes = batch.emplace_back(sizeof packet);
            std::memcpy(bytes.data(), &packet, sizeof packet);
            // With every = 5, datagram 5 gets a broken start marker (5 / 5 = 1, odd) and datagram
            // 10 a broken end marker. A dropped datagram misses its turn.
            if (f.bad_marker_every > 0 && count % f.bad_marker_every == 0) {
                // Alternately the start and the end marker.
                const std::size_t at = (count / f.bad_marker_every) % 2 == 1 ? 0 : kMarkerTailOffset;
                bytes[at] ^= 0xFF;
                ++bad_markers;
                logger->debug("fault: measurement datagram {} with a broken {} marker", count,
                              at == 0 ? "start" : "end");
            }
            if (options.keep_sent) {
                std::lock_guard<std::mutex> lock(sent_mutex);
                // Stored after the marker fault, so the list holds the bytes as they are handed
                // over for sending.
                sent_measurements.push_back(bytes);
            }
            if (++streamed % 10000 == 0) logger->debug("{} measurement datagrams streamed", streamed.load());
        }
        // Outside the branch above, so junk also follows a dropped measurement. The length is 1 +
        // 2 * (0 to 2047), that is 1 to 4095 bytes.
        if (f.junk_every > 0 && count % f.junk_every == 0) {
            // Odd lengths: never the length of a measurement datagram, an echo or a read reply.
            const std::size_t size = 1 + 2 * static_cast<std::size_t>(rng() % (kMaxJunkSize / 2 + 1));
            Bytes& bytes = batch.emplace_back(size);
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
            ++junk;
            logger->debug("fault: {}-byte junk datagram", size);
        }
        return !drop;
    }
};

Server::Server(const ServerOptions& options, const VelkaDeviceParameter& params)
    : m_impl(std::make_unique<Impl>(options, params)) {}

// Joins the threads before Impl is destroyed, since both work on its members.
Server::~Server() { Stop(); }

// Throws on failure. A server starts at most once: the flag stays set after a failed attempt and
// after Stop.
void Server::Start() {
    Impl& s = *m_impl;
    {
        std::lock_guard lock(s.mutex);
        if (s.started) throw std::runtime_error("the simulator was already started");
        s.started = true;
    }
    // Must come before ScheduleFromView, which needs initialised parameters.
    tovan::lidar::processing::InitDeviceParams(s.params.get());
    const auto& o = s.params->lidar_param;
    const auto schedule = ScheduleFromView(*s.params, o.view, o.laser.factor);
    if (!schedule || !schedule->IsUsable())
        throw std::runtime_error("the calibration cannot scan the view field of its operating parameters");
    s.default_schedule = *schedule;

    asio::error_code ec;
    s.host_address = asio::ip::make_address_v4(s.options.host.address, ec);
    if (ec) throw std::runtime_error("invalid host address " + s.options.host.address);
    const auto bind_address = asio::ip::make_address_v4(s.options.bind.address, ec);
    if (ec) throw std::runtime_error("invalid bind address " + s.options.bind.address);
    s.destination = udp::endpoint(s.host_address, s.options.host.port);
    try {
        s.socket.open(udp::v4());
        s.socket.bind(udp::endpoint(bind_address, s.options.bind.port));
    } catch (const asio::system_error& e) {
        throw std::runtime_error("cannot bind " + s.options.bind.address + ":" +
                                 std::to_string(s.options.bind.port) + ": " + e.code().message());
    }
    // Asks the socket, because binding to port 0 lets the system choose the port.
    s.local_port = s.socket.local_endpoint().port();
    s.socket_fd = s.socket.native_handle();
    // A recording to replay is checked before the stream could need it.
    if (!s.options.replay.empty()) {
        // The sender thread opens its own source later. Building one here lets an exception from
        // the constructor reach the caller of Start instead of ending the sender thread.
        const ReplaySource check(s.options.replay, tovan::lidar::CaptureOptions{s.options.replay_udp_port});
        // A port other than the usual one is worth a line even without -v.
        if (!check.PortNote().empty()) {
            s.logger->log(check.UsualPort() ? spdlog::level::info : spdlog::level::warn, "{}",
                          check.PortNote());
        }
    }
    s.logger->info("listening on {}:{}, sending to {}:{}", s.options.bind.address, s.local_port,
                   s.options.host.address, s.options.host.port);

    // Queued before the thread starts, so run() finds the first receive waiting.
    s.Receive();
    try {
        s.io_thread = std::thread([&s] { s.RunNetwork(); });
        s.sender_thread = std::thread([&s] { s.RunSender(); });
    } catch (...) {
        // If the second thread cannot be created, the first must be joined: destroying a joinable
        // std::thread terminates the process.
        Stop();
        throw;
    }
}

// May be called repeatedly, and before Start: the joinable checks skip threads that are not
// running, and the summary is logged only by the call that joins the network thread.
void Server::Stop() {
    Impl& s = *m_impl;
    {
        std::lock_guard lock(s.mutex);
        s.stop = true;
    }
    s.wake.notify_all();
    // The sender goes first, while the network thread can still answer. Stopping io then discards
    // delayed answers that have not fired.
    if (s.sender_thread.joinable()) s.sender_thread.join();
    s.io.stop();
    if (s.io_thread.joinable()) {
        s.io_thread.join();
        const ServerStats st = Stats();
        s.logger->info(
            "stopped: {} datagrams received ({} ignored), {} echoed, {} read replies, {} streamed, {} "
            "dropped, {} "
            "junk, {} bad markers, {} faulty answers, {} slipped",
            st.received, st.ignored, st.echoed, st.read_replies, st.streamed, st.dropped, st.junk,
            st.bad_markers, st.faulty_answers, st.slipped);
    }
}

uint16_t Server::LocalPort() const { return m_impl->local_port; }

// Applies from the next request and the next batch; work already under way keeps its snapshot.
void Server::SetFaults(const FaultOptions& faults) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults = faults;
}

FaultOptions Server::Faults() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->faults;
}

// The counters are read one after another, so while the threads run the figures may belong to
// slightly different moments.
ServerStats Server::Stats() const {
    const Impl& s = *m_impl;
    return {s.received.load(),       s.ignored.load(), s.echoed.load(), s.read_replies.load(),
            s.streamed.load(),       s.dropped.load(), s.junk.load(),   s.bad_markers.load(),
            s.faulty_answers.load(), s.slipped.load()};
}

uint32_t Server::Register(uint16_t address) const { return m_impl->Register(address); }

void Server::ReleaseHeldAnswers() {
    Impl& s = *m_impl;
    std::vector<std::pair<Bytes, udp::endpoint>> held;
    {
        std::lock_guard lock(s.mutex);
        // Swapping under the lock hands each held answer to exactly one release, and answers held
        // later wait for the next.
        held.swap(s.held);
    }
    // Sent from the network thread, like every other answer.
    asio::post(s.io, [&s, held = std::move(held)] {
        for (const auto& [bytes, to] : held) s.Send(bytes, to);
    });
}

// Grants add up until used. They have an effect only with a metered stream.
void Server::GrantDatagrams(uint64_t datagrams) {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->granted += datagrams;
    }
    m_impl->wake.notify_all();
}

// Returns a copy, oldest first, including host datagrams that matched no request format.
std::vector<Bytes> Server::Requests() const {
    std::lock_guard lock(m_impl->mutex);
    return {m_impl->requests.begin(), m_impl->requests.end()};
}

std::vector<Bytes> Server::SentMeasurements() const {
    std::lock_guard lock(m_impl->sent_mutex);
    return m_impl->sent_measurements;
}

// Set under the mutex after the last batch was handed over, so once streaming is switched off,
// true means that no more will follow. Just after switching on it may stay true until the sender
// wakes.
bool Server::SenderIdle() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->sender_idle;
}

// Reports what the registers ask for, which can be ahead of what the sender is doing.
bool Server::Streaming() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->StreamingLocked();
}

}  // namespace velkasim
