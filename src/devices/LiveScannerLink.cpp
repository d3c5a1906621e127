// The live scanner's socket: connecting, the receive thread, and the request-and-acknowledge exchange.
// This is the library's only module that includes the network runtime.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include <pthread.h>

#include <quarn/logging/Logging.h>
#include <quarn/network/UdpClient.h>

#include "../Exceptions.h"
#include "detail/LiveScannerImpl.h"

namespace tovan::lidar {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

// Idle packet blocks kept for reuse: the queue bound plus what the handling thread and recorder hold.
constexpr std::size_t kPooledPackets = 2048;
constexpr auto kLongestBackOff = std::chrono::milliseconds(100);
// Datagrams taken with one system call; below kGatherBelow of them, the thread lets more gather for
// kGatherTime. Every wake-up of the receive thread is one of the handling thread too, and on a virtual
// machine each costs more than decoding a dozen packets. At the nominal rate the pause collects about 13
// datagrams; the socket's buffer (1 MiB by default) holds far more than 2 ms at any rate the scanner
// sends, and at high rates the batches fill and the thread does not pause at all.
constexpr uint32_t kReceiveBatch = quarn::UdpClient::kMaxBatch;
constexpr uint32_t kGatherBelow = 16;
constexpr auto kGatherTime = std::chrono::milliseconds(2);
// A receive failure that persists is reported again after this many further failures.
constexpr uint32_t kFailuresBetweenReports = 100;
// Datagrams that are neither measurements nor answers: the first few are reported, then one in this many.
constexpr uint64_t kUnexpectedReportedFirst = 10;
constexpr uint64_t kUnexpectedBetweenReports = 10000;

bool ShouldReport(uint64_t count) {
    return count <= kUnexpectedReportedFirst || count % kUnexpectedBetweenReports == 0;
}

uint32_t ReadLittleEndian32(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The limit an unprivileged process meets when it asks for a larger receive buffer.
std::string SystemReceiveBufferLimit() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    std::string value;
    if (!(in >> value)) return "unknown";
    return value;
}

uint16_t CheckedPort(uint32_t port, const char* what) {
    if (port > 0xFFFF)
        throw std::invalid_argument(std::string(what) + " " + std::to_string(port) +
                                    " is out of range: a UDP port lies between 0 and 65535");
    return static_cast<uint16_t>(port);
}

// The socket's system error, with the port and, when it is taken, where to look for its holder.
std::unique_ptr<quarn::UdpClient> OpenDataSocket(uint16_t port) {
    try {
        return std::make_unique<quarn::UdpClient>(port);
    } catch (const std::system_error& e) {
        // asio reports the socket's errno in a category of its own; the system category makes it
        // comparable with std::errc for the application.
        const std::error_code code(e.code().value(), std::system_category());
        const std::string text =
            code == std::errc::address_in_use
                ? fmt::format(
                      "cannot bind local UDP data port {}: another program, or another live scanner of this "
                      "process, holds it (find it with: ss -ulnp 'sport = :{}'); give this scanner a port "
                      "of its own or end the other program",
                      port, port)
                : fmt::format("cannot open local UDP data port {}", port);
        logger->error("{}: {}", text, code.message());
        throw std::system_error(code, text);
    }
}

}  // namespace

HealthCounters detail::AtomicHealth::Snapshot() const {
    HealthCounters h;
    h.datagrams_received = datagrams_received.load();
    h.packets_queued = packets_queued.load();
    h.packets_discarded = packets_discarded.load();
    h.bad_markers = bad_markers.load();
    h.unexpected_length = unexpected_length.load();
    h.stray_replies = stray_replies.load();
    h.not_started = not_started.load();
    h.kernel_drops = kernel_drops.load();
    h.receive_errors = receive_errors.load();
    h.packets_decoded = packets_decoded.load();
    h.frames_delivered = frames_delivered.load();
    h.callback_exceptions = callback_exceptions.load();
    h.command_replies = command_replies.load();
    h.packets_recorded = packets_recorded.load();
    h.discarded_before_connect = discarded_before_connect.load();
    h.receive_time_fallbacks = receive_time_fallbacks.load();
    return h;
}

Rangix::Impl::Impl(const std::string& ip_addr, uint32_t port_num, uint32_t local_port)
    : m_ip_addr(ip_addr),
      m_port_num(CheckedPort(port_num, "the scanner's UDP port")),
      m_dev_param(std::make_shared<VelkaDeviceParameter>()),
      m_udp_client(OpenDataSocket(CheckedPort(local_port, "the local UDP data port"))),
      m_packet_pool(std::make_shared<detail::PacketPool>(kPooledPackets)) {}

Rangix::Impl::~Impl() {
    // The owner resets the device first; this only guards against a thread left by a failure there.
    StopParse();
    StopRecv();
}

// ---------------------------------------------------------------------------------------------------------
// Connection

bool Rangix::Impl::ConnectSocket() {
    if (!m_udp_client->Connect(m_ip_addr, static_cast<uint16_t>(m_port_num & 0xFFFF))) return false;
    // The port is bound from construction on, open to any sender until now: nothing queued before the
    // socket was connected may be taken for the scanner's.
    const uint64_t strangers = m_udp_client->DiscardQueued();
    if (strangers > 0) {
        m_health.discarded_before_connect += strangers;
        logger->warn("Discarded {} datagrams that reached local port {} before it was connected to {}:{}",
                     strangers, m_udp_client->BoundPort(), m_ip_addr, m_port_num);
    }
    // A reopened socket counts its drops from zero again.
    m_last_kernel_drops = 0;
    m_udp_client->EnableDropCounter();
    if (!m_udp_client->EnableReceiveTimestamps())
        logger->warn(
            "The system gives no receive times (SO_TIMESTAMPNS: {}): packets are stamped when the receive "
            "thread takes them, which a busy machine delays",
            std::strerror(errno));
    return true;
}

// Closing the socket while another thread sends a command on it would race: a command in flight ends
// first (it holds the send lock for its whole exchange).
void Rangix::Impl::DisconnectSocket() {
    std::lock_guard<std::mutex> send_lock(m_send_mutex);
    m_udp_client->Disconnect();
}

uint16_t Rangix::Impl::LocalPort() const { return m_udp_client->BoundPort(); }

void Rangix::Impl::SetReceiveBufferSize(uint32_t bytes) {
    // The kernel takes the size as an int.
    if (bytes == 0 || bytes > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument(fmt::format("a receive buffer of {} bytes is not possible", bytes));
    m_receive_buffer_asked.store(bytes);
}

void Rangix::Impl::SizeReceiveBuffer() {
    // The privileged option is not capped by the system's limit; without the privilege, the plain option
    // is (and a failure of it is an error of the socket).
    const uint32_t asked = m_receive_buffer_asked.load();
    if (!m_udp_client->ForceRecvBufSize(asked)) m_udp_client->SetRecvBufSize(asked);
    const uint32_t granted = m_udp_client->RecvBufSize();
    m_receive_buffer_granted.store(granted);
    // Reported once for each size asked, not at every reconnection.
    if (granted < asked && m_buffer_warned_for != asked) {
        m_buffer_warned_for = asked;
        logger->warn(
            "The receive buffer holds {} bytes instead of the {} asked for: the system setting "
            "net.core.rmem_max ({}) limits it. At high packet rates the kernel may drop packets; raise the "
            "limit (sysctl -w net.core.rmem_max={}) or grant the process CAP_NET_ADMIN.",
            granted, asked, SystemReceiveBufferLimit(), asked);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Receive thread

void Rangix::Impl::StartRecv() {
    if (m_recv_started.load() && m_recv_thread.joinable()) return;
    if (m_recv_thread.joinable()) m_recv_thread.join();  // one that ended on its own
    m_recv_started.store(true);
    m_recv_thread = std::thread([this] {
        try {
            ReceiveLoop();
        } catch (const std::exception& e) {
            logger->error("The receive thread stopped: {}", e.what());
        }
    });
    pthread_setname_np(m_recv_thread.native_handle(), "rangix-recv");
}

void Rangix::Impl::StopRecv() {
    if (!m_recv_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_recv_wake_mutex);
        m_recv_started.store(false);
    }
    m_recv_wake.notify_all();
    m_raw_data_queue.WakeProducers();
    m_udp_client->Shutdown();
    m_recv_thread.join();
    // An exchange still waiting for its answer ends now.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_signal.notify_all();
}

void Rangix::Impl::ReceiveLoop() {
    std::vector<uint8_t> storage(std::size_t{kReceiveBatch} * kReceiveBufferSize);
    std::array<quarn::UdpClient::Datagram, kReceiveBatch> batch;
    for (uint32_t i = 0; i < kReceiveBatch; ++i)
        batch[i] = {&storage[i * kReceiveBufferSize], kReceiveBufferSize};
    uint32_t kernel_drops = 0;
    uint32_t failures = 0;
    while (m_recv_started.load()) {
        std::error_code ec;
        const uint32_t received =
            m_udp_client->ReceiveBatch(batch.data(), kReceiveBatch, true, kernel_drops, ec);
        if (!m_recv_started.load()) break;
        if (ec) {
            ++m_health.receive_errors;
            ++failures;
            if (failures % kFailuresBetweenReports == 1)
                logger->error("Error receiving from LiDAR: {} ({} failed receive calls in a row)",
                              ec.message(), failures);
            BackOff(failures);
            continue;
        }
        if (failures > 0) {
            logger->warn("Receiving from LiDAR again after {} failed receive calls", failures);
            failures = 0;
        }
        HandleDatagrams(batch.data(), received);
        // At the scanner's rate a wake-up per datagram costs more than handling it: when little was
        // waiting, let datagrams gather in the socket's buffer for a moment. A command that awaits its
        // answer ends the pause, so an exchange is not slowed by it.
        if (received < kGatherBelow) Pause(kGatherTime, true);
    }
}

void Rangix::Impl::Pause(std::chrono::milliseconds time, bool until_reply_awaited) {
    std::unique_lock<std::mutex> lock(m_recv_wake_mutex);
    m_recv_wake.wait_for(lock, time, [this, until_reply_awaited] {
        return !m_recv_started.load() || (until_reply_awaited && m_awaiting_reply.load());
    });
}

void Rangix::Impl::BackOff(uint32_t failures) {
    Pause(std::min<std::chrono::milliseconds>(
              kLongestBackOff, std::chrono::milliseconds(int64_t{1} << std::min<uint32_t>(failures - 1, 7))),
          false);
}

void Rangix::Impl::HandleDatagram(uint8_t* buf, uint32_t len, uint32_t kernel_drops, uint64_t time_ns) {
    quarn::UdpClient::Datagram datagram;
    datagram.buffer = buf;
    datagram.capacity = len;
    datagram.size = len;
    datagram.drops = kernel_drops;
    datagram.time_ns = time_ns;
    HandleDatagrams(&datagram, 1);
}

template <class Datagram>
void Rangix::Impl::HandleDatagrams(const Datagram* datagrams, uint32_t count) {
    const auto is_measurement = [](const Datagram& d) { return d.size == VELKA_FPGA_RAW_DATA_SIZE; };
    const auto measurements =
        static_cast<std::size_t>(std::count_if(datagrams, datagrams + count, is_measurement));
    if (measurements > 0) AwaitRoomInQueue(measurements);
    // The measurements of a burst are taken in under one hold of the accept lock and queued together, so
    // the handling thread wakes once a burst rather than once a packet. A reply between them is handled
    // with the lock released, after what came before it was queued.
    std::unique_lock<std::mutex> accept(m_accept_mutex, std::defer_lock);
    for (uint32_t i = 0; i < count; ++i) {
        const Datagram& d = datagrams[i];
        CountKernelDrops(d.drops);
        if (is_measurement(d)) {
            if (!accept.owns_lock()) accept.lock();
            TakeIn(d.buffer, d.time_ns);
            continue;
        }
        if (accept.owns_lock()) {
            QueueTakenIn();
            accept.unlock();
        }
        HandleOtherDatagram(d.buffer, d.size);
    }
    if (accept.owns_lock()) QueueTakenIn();
}

void Rangix::Impl::CountKernelDrops(uint32_t kernel_drops) {
    ++m_health.datagrams_received;
    const uint32_t new_drops = kernel_drops - m_last_kernel_drops;  // the socket's count wraps at 2^32
    if (new_drops == 0) return;
    m_last_kernel_drops = kernel_drops;
    m_health.kernel_drops += new_drops;
    m_pending_losses += new_drops;
}

void Rangix::Impl::HandleOtherDatagram(const uint8_t* buf, uint32_t len) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (len == m_setting_len || len == m_read_len) {
            if (!AnswersExchange(buf, len)) {
                // A late answer to an exchange that timed out, or a garbled one: it must not end the wait
                // of the exchange in flight, whose own answer may still come.
                ++m_stray_replies;
                ++m_health.stray_replies;
                if (ShouldReport(++m_stray_reports))
                    logger->warn("Ignoring a {}-byte reply that answers no packet in flight ({} so far)", len,
                                 m_stray_reports);
                return;
            }
            auto& target = m_read.load() ? m_read_buf : m_checking_buf;
            std::memcpy(target.data(), buf, len);
            m_reply_len = len;
            ++m_replies;
            ++m_health.command_replies;
            lock.unlock();
            m_signal.notify_one();
            return;
        }
    }
    // A scanner in DSP mode sends thousands of such datagrams a second: count each, report a few.
    const uint64_t unexpected = ++m_health.unexpected_length;
    if (ShouldReport(unexpected)) {
        if (unexpected == 1)
            logger->error("Error receiving incomplete packet with length {}", len);
        else
            logger->error(
                "Error receiving incomplete packet with length {} ({} datagrams of unexpected "
                "length so far; one in {} is reported)",
                len, unexpected, kUnexpectedBetweenReports);
    }
}

bool Rangix::Impl::AnswersExchange(const uint8_t* buf, uint32_t len) const {
    if (m_read.load()) {
        uint32_t value = 0;
        return ParseReadRegisterReply(buf, len, value);
    }
    return len == m_awaited_packet.size() && len != 0 &&
           std::equal(m_awaited_packet.begin(), m_awaited_packet.end(), buf);
}

void Rangix::Impl::AwaitRoomInQueue(std::size_t incoming) {
    // After this thread was held up (the machine paused it), the socket holds a backlog that it drains
    // faster than the handling thread decodes. The backlog can wait in the socket's buffer while the
    // handling thread catches up, instead of pushing the oldest queued packets out. A consumer that stays
    // slower than the stream is overload, not a pause: then the oldest go again, so that fresh packets and
    // replies are not held up. Only once the queue has drained to half may the next hold-back begin.
    const std::size_t queued = m_raw_data_queue.Size();
    if (queued <= kQueueThreshold / 2) {
        m_queue_full_since = {};
        return;
    }
    // Room for the whole burst: the bound lets the queue hold kQueueThreshold + 1 packets, and what it
    // cannot take pushes the oldest out.
    const std::size_t room_below = kQueueThreshold + 1 - std::min(incoming, kQueueThreshold + 1);
    if (queued <= room_below || !m_decoding.load() || !m_started.load()) return;
    // While recording, the socket is read at the stream's pace: a packet the kernel drops for a full
    // buffer is lost to the recording too, whereas one the queue discards was recorded already.
    if (const RawDataIO* recorder = m_recorder.load(); recorder != nullptr && recorder->IsRunning()) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_queue_full_since == std::chrono::steady_clock::time_point{}) m_queue_full_since = now;
    const auto deadline = m_queue_full_since + m_longest_hold_back;
    if (now >= deadline) return;
    m_raw_data_queue.WaitForRoom(room_below, deadline, [this] {
        return !m_decoding.load() || m_awaiting_reply.load() || !m_started.load() || !m_recv_started.load();
    });
}

void Rangix::Impl::TakeIn(const uint8_t* buf, uint64_t time_ns) {
    if (!m_started.load()) {
        ++m_health.not_started;
        return;
    }
    if (ReadLittleEndian32(buf) != VELKA_FPGA_RAW_DATA_HEADER ||
        ReadLittleEndian32(buf + VELKA_FPGA_RAW_DATA_SIZE - 6) != VELKA_FPGA_RAW_DATA_TAIL) {
        ++m_health.bad_markers;
        ++m_pending_losses;
        return;
    }
    auto packet = std::allocate_shared<detail::QueuedPacket>(
        detail::PoolAllocator<detail::QueuedPacket>(m_packet_pool));
    std::memcpy(static_cast<VelkaFPGAData*>(packet.get()), buf, VELKA_FPGA_RAW_DATA_SIZE);
    packet->losses_before = m_pending_losses;
    if (time_ns == 0) {
        // The recorder stamps it with the time of the append instead, which a busy machine delays.
        if (m_health.receive_time_fallbacks++ == 0)
            logger->warn(
                "A packet came without the kernel's receive time: such packets are stamped when they are "
                "taken in (counted in receive_time_fallbacks)");
    }
    packet->receive_time_ns = time_ns;
    m_pending_losses = 0;
    ++m_health.packets_queued;
    // Recorded here, before anything the application can slow down or skip: whatever the callbacks do,
    // every packet taken in while recording is in the recording once.
    // The recorder's own lock decides whether it runs: a file rotation or a settings change never
    // leaves a moment in which a packet passes unrecorded.
    if (RawDataIO* recorder = m_recorder.load(); recorder != nullptr) {
        if (recorder->Append(packet, VELKA_FPGA_RAW_DATA_SIZE, time_ns)) ++m_health.packets_recorded;
    }
    m_taken_in.push_back(std::move(packet));
}

void Rangix::Impl::QueueTakenIn() {
    // A discarded packet is a loss just before the one that becomes the oldest.
    const std::size_t discarded = m_raw_data_queue.PushAllBounded(
        m_taken_in, kQueueThreshold,
        [](const std::shared_ptr<RawDataBase>& dropped, const std::shared_ptr<RawDataBase>& next) {
            if (!dropped || !next) return;
            static_cast<detail::QueuedPacket&>(*next).losses_before +=
                static_cast<detail::QueuedPacket&>(*dropped).losses_before + 1;
        });
    m_health.packets_discarded += discarded;
}

// ---------------------------------------------------------------------------------------------------------
// Command exchange

bool Rangix::Impl::AwaitReply(std::unique_lock<std::mutex>& lock, uint64_t replies_before) {
    // Only the answer's arrival ends the wait early (or the end of the receive thread); a spurious
    // wake-up does not make a working exchange fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIME_OUT);
    // A receive thread that waits for room in the queue, or lets datagrams gather, must read this answer now.
    {
        std::lock_guard<std::mutex> wake_lock(m_recv_wake_mutex);
        m_awaiting_reply.store(true);
    }
    m_recv_wake.notify_all();
    m_raw_data_queue.WakeProducers();
    const bool answered = m_signal.wait_until(
        lock, deadline, [&] { return m_replies != replies_before || !m_recv_started.load(); });
    m_awaiting_reply.store(false);
    return answered;
}

std::string Rangix::Impl::PeerText() const { return fmt::format(" from {}:{}", m_ip_addr, m_port_num); }

void Rangix::Impl::Send(const std::vector<uint8_t>& packet, const std::string& command) {
    std::lock_guard<std::mutex> send_lock(m_send_mutex);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_read.store(false);
    const uint32_t size = static_cast<uint32_t>(packet.size());
    const uint32_t n = m_udp_client->Send(packet.data(), size);
    if (n != size || size == 0) Fail<SendFailure>("partial data in packet was sent only");
    m_setting_len = n;
    m_awaited_packet = packet;
    const uint64_t replies_before = m_replies;
    const uint64_t strays_before = m_stray_replies;
    // Only the echo of this packet ends the wait early: a late echo of an earlier packet does not.
    const bool answered = AwaitReply(lock, replies_before);
    const bool replied = m_replies != replies_before;
    const bool stray = m_stray_replies != strays_before;
    m_awaited_packet.clear();
    if (replied && m_reply_len == n && std::equal(packet.begin(), packet.end(), m_checking_buf.begin()))
        return;
    const std::string about = fmt::format("{} to {} ({} bytes)", PeerText(), command, n);
    if (!answered && !stray) Fail<Timeout>("time out before receiving response" + about);
    Fail<RecvFailure>("incomplete packet was received" + about);
}

void Rangix::Impl::Read(VelkaRegisterAddress addr, const std::vector<uint8_t>& packet, uint32_t& data) {
    std::lock_guard<std::mutex> send_lock(m_send_mutex);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_read.store(true);
    const uint32_t size = static_cast<uint32_t>(packet.size());
    const uint32_t n = m_udp_client->Send(packet.data(), size);
    if (n != size || size == 0) Fail<SendFailure>("partial data in packet was sent only");
    m_setting_len = n;
    m_read_len = kReadReplyLength;
    const uint64_t replies_before = m_replies;
    const uint64_t strays_before = m_stray_replies;
    // Only a well-formed read reply ends the wait early.
    const bool answered = AwaitReply(lock, replies_before);
    const bool replied = m_replies != replies_before;
    const bool stray = m_stray_replies != strays_before;
    if (replied && ParseReadRegisterReply(m_read_buf.data(), m_reply_len, data)) return;
    const std::string about =
        fmt::format("{} to the read of register 0x{:02X}", PeerText(), static_cast<uint32_t>(addr));
    if (!answered && !stray) Fail<Timeout>("time out before reading register state" + about);
    Fail<RecvFailure>("incomplete packet was received" + about);
}

}  // namespace tovan::lidar
