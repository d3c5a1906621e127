#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <rangix/DeviceParams.h>

#include "velkasim/ServerOptions.h"

namespace velkasim {

/// What the simulator has done so far.
struct ServerStats {
    uint64_t received = 0;      ///< datagrams received
    uint64_t ignored = 0;       ///< received but neither a request nor from the host
    uint64_t echoed = 0;        ///< write and galvanometer table packets answered
    uint64_t read_replies = 0;  ///< read requests answered
    uint64_t streamed = 0;      ///< measurement datagrams sent
    uint64_t dropped = 0;       ///< measurement datagrams left out on purpose
    uint64_t junk = 0;          ///< junk datagrams sent
    uint64_t bad_markers = 0;   ///< measurement datagrams sent with a broken marker
    uint64_t faulty_answers =
        0;                 ///< answers withheld, changed, shortened, delayed, held or replaced by an echo
    uint64_t slipped = 0;  ///< datagram times let pass unused: the sending thread was held up past them,
                           ///< and the stream paused for them instead of sending late in a burst
};

/// The simulated scanner on UDP. It keeps a file of 48 registers, applies the writes of every write
/// packet and echoes it byte for byte, answers 10-byte read requests with the 14-byte read reply, echoes
/// galvanometer table packets, and streams measurement datagrams of the built-in scene while the motor-run
/// bit of ROTARY_MOTOR_CTL and the laser-on bit of LASER_CTL are both set, following the view field and
/// laser factor last written. Everything goes to the host: first to the configured host endpoint, then to
/// the port that the host's latest request came from (with ServerOptions::fixed_host, only to the
/// configured host endpoint). Datagrams from any other address are ignored.
///
/// Two threads: the network thread receives and answers, the sender thread paces the stream. Both are
/// joined by Stop() and by the destructor.
class Server {
  public:
    /// `params` holds the calibration and the operating parameters that apply until the host writes its
    /// own; the server works on a copy.
    Server(const ServerOptions& options, const tovan::lidar::VelkaDeviceParameter& params);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Binds and starts both threads. Throws std::runtime_error when the socket cannot be bound or the
    /// calibration cannot scan its own view field. Call once.
    void Start();
    /// Stops streaming and both threads; idempotent.
    void Stop();

    /// The bound port (useful after binding port 0).
    uint16_t LocalPort() const;
    /// Replaces the fault settings; takes effect with the next datagram.
    void SetFaults(const FaultOptions& faults);
    FaultOptions Faults() const;
    ServerStats Stats() const;
    /// Current content of a register; 0 for an address outside the map.
    uint32_t Register(uint16_t address) const;
    /// The datagrams received from the host so far, oldest first (the latest 10000), for checking what a
    /// host sent.
    std::vector<std::vector<uint8_t>> Requests() const;
    /// With ServerOptions::keep_sent: every measurement datagram sent so far, as sent (faults included).
    std::vector<std::vector<uint8_t>> SentMeasurements() const;
    /// True while both the motor-run and the laser-on bit are set.
    bool Streaming() const;
    /// True while the sender thread waits for the streaming bits: nothing more is streamed until they are
    /// set again.
    bool SenderIdle() const;
    /// Sends the answers held back by FaultOptions::hold_answers, in the order they were held.
    void ReleaseHeldAnswers();
    /// With ServerOptions::metered_stream: lets the stream send `datagrams` more measurement datagrams
    /// (dropped ones do not count), at its pace and only while streaming.
    void GrantDatagrams(uint64_t datagrams);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velkasim
