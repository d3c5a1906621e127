#pragma once

#include <cstdint>
#include <string>

#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/socket_base.hpp>

#include "Network.h"

namespace quarn {

/// One IPv4 UDP socket with blocking send and receive. Bound to its port at construction; Connect fixes
/// the peer, so only that peer's datagrams are received. One thread may block in Receive while another
/// calls Send or Shutdown; Connect, Disconnect and SetRecvBufSize need exclusive use.
class UdpClient {
  public:
    /// Opens the socket and binds it to every local address at `specified_port` (0: any free port).
    /// Throws asio::system_error when the socket cannot be opened or bound.
    explicit UdpClient(uint16_t specified_port) : m_sock(network::io_context) {
        m_sock.open(asio::ip::udp::v4());
        m_sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), specified_port));
    }

    ~UdpClient() { Disconnect(); }

    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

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
        // After Disconnect the socket is closed; it is reopened unbound, so the system picks the local port.
        const asio::ip::udp::endpoint peer(address, port_num);
        if (!m_sock.is_open()) m_sock.open(peer.protocol(), ec);
        if (!ec) m_sock.connect(peer, ec);
        if (ec) {
            network::logger->error("UdpClient::Connect: error connecting to {}:{}: {}", ip_addr, port_num,
                                   ec.message());
            return false;
        }
        m_is_connected = true;
        return true;
    }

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

    /// Throws asio::system_error when the option cannot be set.
    void SetRecvBufSize(uint32_t size) {
        m_sock.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(size)));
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

  private:
    asio::ip::udp::socket m_sock;
    bool m_is_connected = false;
};

}  // namespace quarn
