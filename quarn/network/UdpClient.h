#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/socket_base.hpp>

#include "Network.h"

namespace quarn {

/// One IPv4 UDP socket with blocking send and receive. Bound to its port at construction, and bound to the
/// same port again whenever Connect reopens it after a Disconnect; Connect fixes the peer, so only that
/// peer's datagrams are received. One thread may block in Receive while another
/// calls Send or Shutdown; Connect, Disconnect and SetRecvBufSize need exclusive use.
class UdpClient {
  public:
    /// Opens the socket and binds it to every local address at `specified_port` (0: any free port, which
    /// is then kept for every reopening). Throws asio::system_error when the socket cannot be opened or
    /// bound.
    explicit UdpClient(uint16_t specified_port) : m_sock(network::io_context) {
        m_sock.open(asio::ip::udp::v4());
        m_sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), specified_port));
        m_local_port = m_sock.local_endpoint().port();
    }

    ~UdpClient() { Disconnect(); }

    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    /// Sets the peer that Send and Receive talk to (IPv4 address, UDP port); false after logging when the
    /// address cannot be parsed, the socket cannot be connected or it is connected already.
    bool Connect(const std::string& ip_addr, uint16_t port_num) {
        if (m_is_connected) {
            network::logger->error("UdpClient::Connect: already connected.");
            return false;
        }
        asio::error_code ec;
        const auto address = asio::ip::make_address(ip_addr, ec);
        if (ec) {
            network::logger->error("UdpClient::Connect: invalid ip address({}): {}", ip_addr, ec.message());
            return false;
        }
        // After Disconnect the socket is closed. It is reopened on its own port: a peer that sends to that
        // port (a scanner streams to a fixed one) would otherwise reach nobody, and another program could
        // take the port meanwhile.
        const asio::ip::udp::endpoint peer(address, port_num);
        if (!m_sock.is_open() && !Reopen(ec)) return false;
        m_sock.connect(peer, ec);
        if (ec) {
            network::logger->error("UdpClient::Connect: error connecting to {}:{}: {}", ip_addr, port_num,
                                   ec.message());
            return false;
        }
        m_is_connected = true;
        return true;
    }

    /// Shuts the socket down, which makes a Receive blocked in another thread return, and closes it.
    void Disconnect() {
        if (m_is_connected) {
            asio::error_code ec;
            m_sock.close(ec);
            if (ec) network::logger->error("UdpClient::Disconnect: error closing socket: {}", ec.message());
        }
        m_is_connected = false;
    }

    /// Sends one datagram to the peer; the bytes sent, or 0 when unconnected, empty or failed.
    uint32_t Send(const uint8_t* buffer, uint32_t size) {
        if (buffer == nullptr || size == 0 || !m_is_connected) return 0;
        asio::error_code ec;
        const std::size_t sent = m_sock.send(asio::buffer(buffer, size), 0, ec);
        if (ec) {
            network::logger->error("UdpClient::Send: error sending buffer: {}", ec.message());
            return 0;
        }
        return static_cast<uint32_t>(sent);
    }

    /// Blocks until one datagram from the peer arrives and copies at most `size` bytes of it (the rest of
    /// a longer datagram is lost); the bytes copied, or 0 when unconnected, empty, shut down or failed.
    uint32_t Receive(uint8_t* buffer, uint32_t size) {
        if (buffer == nullptr || size == 0 || !m_is_connected) return 0;
        asio::error_code ec;
        const std::size_t received = m_sock.receive(asio::buffer(buffer, size), 0, ec);
        if (ec) {
            network::logger->error("UdpClient::Receive: error receiving buffer: {}", ec.message());
            return 0;
        }
        return static_cast<uint32_t>(received);
    }

    /// One datagram of a batch: where it is stored and what arrived.
    struct Datagram {
        uint8_t* buffer = nullptr;  ///< where the datagram is stored (the caller's memory)
        uint32_t capacity = 0;      ///< bytes the buffer holds; the rest of a longer datagram is lost
        uint32_t size = 0;          ///< bytes received (a datagram may be empty)
        uint32_t drops = 0;    ///< the socket's running count of kernel drops when this datagram was queued
        uint64_t time_ns = 0;  ///< the kernel's receive time, ns since the epoch (system clock); 0: none
    };

    /// Most datagrams one ReceiveBatch call takes.
    static constexpr uint32_t kMaxBatch = 64;

    /// Receives up to `count` (at most kMaxBatch) datagrams with one system call: with `wait`, blocks for
    /// the first and then takes those already queued; without, takes only those already queued. A failure
    /// is reported through `ec` instead of the log, so that a caller which retries can decide how often to
    /// say so. When the drop counter is enabled, each datagram's `drops` carries the running count of
    /// datagrams the kernel discarded for a full receive buffer; `drops` holds the latest count seen and
    /// is carried forward where a datagram brings none.
    uint32_t ReceiveBatch(Datagram* datagrams, uint32_t count, bool wait, uint32_t& drops,
                          std::error_code& ec) {
        ec.clear();
        if (datagrams == nullptr || count == 0 || !m_is_connected) return 0;
        count = count < kMaxBatch ? count : kMaxBatch;
        mmsghdr messages[kMaxBatch]{};
        iovec parts[kMaxBatch];
        alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec))];
        for (uint32_t i = 0; i < count; ++i) {
            parts[i] = {datagrams[i].buffer, datagrams[i].capacity};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int received = 0;
        do {
            received = ::recvmmsg(m_sock.native_handle(), messages, count,
                                  wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
        } while (received < 0 && errno == EINTR);
        if (received < 0) {
            if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            ec = std::error_code(errno, std::system_category());
            return 0;
        }
        timespec stamp{};
        for (int i = 0; i < received; ++i) {
            msghdr& msg = messages[i].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET) continue;
                if (c->cmsg_type == SO_RXQ_OVFL) std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                if (c->cmsg_type == SO_TIMESTAMPNS) std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            }
            datagrams[i].size = messages[i].msg_len;
            datagrams[i].drops = drops;
            datagrams[i].time_ns = stamp.tv_sec < 0 ? 0
                                                    : static_cast<uint64_t>(stamp.tv_sec) * 1000000000u +
                                                          static_cast<uint64_t>(stamp.tv_nsec);
            stamp = timespec{};
        }
        return static_cast<uint32_t>(received);
    }

    /// Discards, unread, every datagram queued on the socket now; returns how many. The socket takes
    /// datagrams from any sender while it is bound but not yet connected, and connecting filters only
    /// those that arrive later: what waits from before belongs to nobody the caller talks to.
    uint64_t DiscardQueued() {
        uint64_t discarded = 0;
        uint8_t byte = 0;
        for (;;) {
            const ssize_t got = ::recv(m_sock.native_handle(), &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return discarded;
            ++discarded;
        }
    }

    /// Asks the kernel to attach its count of dropped datagrams to every received one (Linux
    /// SO_RXQ_OVFL). False when the system does not offer it.
    bool EnableDropCounter() {
        const int on = 1;
        return ::setsockopt(m_sock.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
    }

    /// Asks the kernel to attach its receive time to every received datagram (SO_TIMESTAMPNS, system
    /// clock, nanoseconds). False when the system does not offer it.
    bool EnableReceiveTimestamps() {
        const int on = 1;
        return ::setsockopt(m_sock.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    }

    /// Throws asio::system_error when the option cannot be set.
    void SetRecvBufSize(uint32_t size) {
        m_sock.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(size)));
    }

    /// Sets the receive buffer size beyond the system's limit for unprivileged processes (Linux
    /// SO_RCVBUFFORCE, which needs CAP_NET_ADMIN). False when the process may not.
    bool ForceRecvBufSize(uint32_t size) {
        const int value = static_cast<int>(size);
        return ::setsockopt(m_sock.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof value) == 0;
    }

    /// The receive buffer size the kernel granted; 0 when it cannot be read. (Linux reports twice the
    /// granted size, counting its bookkeeping; asio halves the report again.)
    uint32_t RecvBufSize() {
        asio::socket_base::receive_buffer_size option;
        asio::error_code ec;
        m_sock.get_option(option, ec);
        return ec ? 0 : static_cast<uint32_t>(option.value());
    }

    /// Ends all traffic: a Receive blocked in another thread returns 0, and so do later ones.
    void Shutdown() {
        asio::error_code ec;
        m_sock.shutdown(asio::socket_base::shutdown_both, ec);
        if (ec) network::logger->error("UdpClient::ShutDown: error stopping socket : {}", ec.message());
    }

    /// The socket's local port; 0 while the socket is closed.
    uint16_t LocalPort() const {
        asio::error_code ec;
        const auto endpoint = m_sock.local_endpoint(ec);
        return ec ? 0 : endpoint.port();
    }

    /// The port the socket was bound to at construction, and is bound to again when reopened.
    uint16_t BoundPort() const { return m_local_port; }

  private:
    bool Reopen(asio::error_code& ec) {
        m_sock.open(asio::ip::udp::v4(), ec);
        if (!ec) m_sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), m_local_port), ec);
        if (!ec) return true;
        network::logger->error("UdpClient::Connect: cannot bind local UDP port {} again: {}", m_local_port,
                               ec.message());
        asio::error_code ignored;
        m_sock.close(ignored);
        return false;
    }

    asio::ip::udp::socket m_sock;
    uint16_t m_local_port = 0;
    bool m_is_connected = false;
};

}  // namespace quarn
