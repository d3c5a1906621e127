#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace velkasim {

/// Port the simulated scanner binds when none is given.
constexpr uint16_t VELKASIM_DEFAULT_PORT = 2369;
/// Port of the host it sends to when none is given: the host's data port.
constexpr uint16_t VELKASIM_DEFAULT_HOST_PORT = 2368;

/// Misbehaviour on request, to exercise a host's error paths. Everything off by default.
struct FaultOptions {
    bool silent = false;                      ///< answer nothing: no echo, no read reply; writes are ignored
    bool corrupt_echo = false;                ///< echo write packets with one byte changed
    bool short_echo = false;                  ///< echo write packets one byte short (a wrong length)
    std::chrono::milliseconds echo_delay{0};  ///< hold every echo and reply this long (0: answer at once)
    bool hold_answers = false;      ///< hold every echo and reply until Server::ReleaseHeldAnswers (tests)
    bool echo_reads = false;        ///< answer read requests with an echo of the request
    double drop_fraction = 0.0;     ///< fraction of measurement datagrams not sent, 0 to 1
    uint32_t junk_every = 0;        ///< after every N-th measurement datagram, one of another length
    uint32_t bad_marker_every = 0;  ///< every N-th measurement datagram gets a broken marker

    bool operator==(const FaultOptions& o) const {
        return silent == o.silent && corrupt_echo == o.corrupt_echo && short_echo == o.short_echo &&
               echo_delay == o.echo_delay && hold_answers == o.hold_answers && echo_reads == o.echo_reads &&
               drop_fraction == o.drop_fraction && junk_every == o.junk_every &&
               bad_marker_every == o.bad_marker_every;
    }
};

struct Endpoint {
    std::string address;
    uint16_t port = 0;
};

struct ServerOptions {
    Endpoint bind{"127.0.0.1", VELKASIM_DEFAULT_PORT};  ///< port 0: any free port (see Server::LocalPort)
    Endpoint host{"127.0.0.1", VELKASIM_DEFAULT_HOST_PORT};
    std::filesystem::path config_dir;  ///< empty: the built-in calibration
    std::filesystem::path replay;      ///< a recording (.vk) streamed in a loop instead of the scene
    uint16_t replay_udp_port = 0;      ///< a capture's measurement datagrams' port; 0: found in the capture
    /// Measurement datagrams per second while streaming; 0: a real scanner's rate, the packets of a frame
    /// of the current view field and laser factor times the frame rate (10 frames a second).
    uint32_t pps = 0;
    uint64_t seed = 1;
    bool verbose = false;  ///< log packets, echoes, streaming and faults to standard error
    /// Stream only the measurement datagrams granted with Server::GrantDatagrams (tests that must not lose
    /// one in a small receive buffer); otherwise the stream runs freely at `pps`.
    bool metered_stream = false;
    /// Keep a copy of every measurement datagram sent (tests that compare what a host recorded).
    bool keep_sent = false;
    /// Send everything to `host`, as a scanner set to one destination does, instead of following the
    /// host to the port its latest request came from.
    bool fixed_host = false;
    FaultOptions faults;
};

}  // namespace velkasim
