#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../DeviceParams.h"
#include "../Export.h"
#include "../PointCloud.h"
#include "../Types.h"
#include "../io/RawDataIO.h"
#include "../protocol/packetgen.h"
#include "Device.h"
#include "FrameCallback.h"
#include "FrameStatus.h"

namespace tovan::lidar {

constexpr uint32_t TIME_OUT = 100;                  ///< how long a command waits for its answer, ms
constexpr uint16_t VELKA_UDP_DATA_PORT = 2368;      ///< local UDP port of a live scanner's socket
constexpr char DEFAULT_DATA_FOLDER[] = "raw_data";  ///< recording root under the working directory

/// Form of the recording folder names made by GetDateTimeString.
enum DateType : int32_t { DATE = 0, DATE_WITH_TIME = 1 };

/// The current local date ("2026-12-13") or date and time ("2026-12-13_14-05-09"), usable as one folder
/// name.
RANGIX_API std::string GetDateTimeString(DateType type);

/// True for an absolute path whose every name neither begins nor ends with a dot and holds none of
/// \ / : * ? " < > |; a one-character name may only be the last one; one trailing slash is allowed.
RANGIX_API bool IsPathValid(const std::string& path);

/// What the data path of a live scanner has seen since the device was created. Counters only grow.
struct HealthCounters {
    uint64_t datagrams_received = 0;   ///< every datagram taken from the socket
    uint64_t packets_queued = 0;       ///< measurement packets queued for decoding or GetRawData
    uint64_t packets_discarded = 0;    ///< queued packets dropped unread because more than 1025 waited
    uint64_t bad_markers = 0;          ///< measurement-sized datagrams with a wrong start or end marker
    uint64_t unexpected_length = 0;    ///< datagrams of neither the measurement nor an awaited reply length
    uint64_t stray_replies = 0;        ///< replies of an awaited length that answer no packet in flight (a
                                       ///< late echo of a command that timed out, or a garbled one)
    uint64_t not_started = 0;          ///< measurement packets dropped because the device was not started
    uint64_t kernel_drops = 0;         ///< datagrams the kernel dropped for a full receive buffer
    uint64_t receive_errors = 0;       ///< failed receive calls
    uint64_t packets_decoded = 0;      ///< packets decoded into frames
    uint64_t frames_delivered = 0;     ///< frames handed to a callback
    uint64_t callback_exceptions = 0;  ///< exceptions that escaped a frame callback
    uint64_t command_replies = 0;      ///< datagrams taken as the answer to a command
    uint64_t packets_recorded = 0;     ///< measurement packets handed to the recorder
    uint64_t recording_lost_records = 0;    ///< recorded packets that could not be written to a file
    uint64_t recording_lost_bytes = 0;      ///< their bytes, capture headers included
    uint64_t discarded_before_connect = 0;  ///< datagrams that reached the port before Init connected it
                                            ///< to the scanner (from any sender): discarded unread
    uint64_t receive_time_fallbacks = 0;    ///< packets without the kernel's receive time, stamped on arrival
};

/// A live scanner, addressed by IP address and UDP port. Its one socket is bound to a local UDP data port
/// at construction (2368 unless another is given) and stays on it for the device's life, through every
/// Reset and Init. Several scanners in one process each need a port of their own, and each scanner must be
/// set to stream to its device's port.
///
/// Init loads the three parameter files from the configuration directory, derives the calibration,
/// starts the receive thread and configures the scanner; Start begins decoding into frames, delivered to
/// the registered callback on the device's handling thread (and recording the raw stream when enabled);
/// Stop ends both; Reset (and destruction) also ends the receive thread. Settings and register access
/// throw NetworkIssue or DeviceIssue exceptions carrying the logged message.
class RANGIX_API Rangix final : public Device {
  public:
    class Impl;  ///< the device's state, shared with its threads

    /// `port_num` is the scanner's UDP port; `local_port` the host's data port that the scanner sends to
    /// (0: any free port, see GetLocalPort). Throws std::invalid_argument for a port above 65535, and
    /// std::system_error (in the system category) naming the port when it cannot be bound, for example
    /// because another program or device holds it. Nothing is sent.
    Rangix(const std::string& ip_addr, uint32_t port_num, uint32_t local_port = VELKA_UDP_DATA_PORT);
    /// Stops the device and ends its threads; from the device's own callback the threads end after it
    /// returns, joined by a clean-up thread.
    ~Rangix();

    /// True from a successful Start() until Stop().
    bool IsStarted() const override;
    /// Loads the parameter files from ./config, connects, starts the receive thread and configures the
    /// scanner (every command acknowledged within 100 ms); false after logging why.
    bool Init() override;
    /// Starts recording (when enabled) and the handling thread that decodes packets into frames and calls
    /// the callback; false after logging why. Refused (false) from the device's own callback.
    bool Start() override;
    /// Sends the stop commands and ends decoding and recording. From an application thread it returns only
    /// when no callback of the device is running or will run; from the callback, at once. True when the
    /// scanner acknowledged the stop.
    bool Stop() override;
    /// Stops everything and forgets the initialisation; Init may be called again.
    void Reset();

    /// The scanner's UDP port given at construction.
    uint32_t GetPortNum() const;
    /// The scanner's IPv4 address given at construction.
    const std::string& GetIPAddress() const;
    /// The local UDP data port the device's socket is bound to.
    uint16_t GetLocalPort() const;
    /// The receive buffer asked of the kernel for the data socket at the next Init, in bytes: 1 MiB unless
    /// set. It holds what arrives while the receive thread does not run; at the nominal packet rate 1 MiB
    /// is some 140 ms of stream, at ten times that rate 14 ms. A larger one rides out longer pauses of the
    /// receive thread (a loaded or virtual machine). Beyond the system's net.core.rmem_max it needs
    /// CAP_NET_ADMIN; a smaller grant is logged once. Throws std::invalid_argument for 0 or above 2^31-1.
    void SetReceiveBufferSize(uint32_t bytes);
    /// The receive buffer the kernel granted at the last Init, in bytes; 0 before the first Init.
    uint32_t GetReceiveBufferSize() const;
    /// A copy of the operating parameters in force, taken whole under their lock (a setting stored
    /// meanwhile is in it entirely or not at all).
    LidarParameter GetLidarParameter() const;
    /// Writes the operating parameters to "LidarParameter.xml" in the configuration directory.
    bool SaveParameters();

    /// Sets the vertical scan field; its angles (degrees) must lie in the reachable range
    /// (`zero_range_view` of the parameter set).
    ///
    /// Settings need a successful Init (InvalidOperation otherwise) and send their command packets, each
    /// acknowledged within 100 ms (NetworkIssue otherwise); a refused value throws InvalidParameter and
    /// sends nothing. Call them from an application thread or the device's frame callback.
    void SetViewSpeed(const ViewParameter& param);
    /// Sets level (0 to 19), factor (1 to 10) and pulse width (0 to 15) of the laser. Rules as
    /// SetViewSpeed.
    void SetLaser(const LaserParameter& param);
    /// Sets one-way or two-way scanning. Rules as SetViewSpeed.
    void SetScanMode(ScanMode mode);
    /// Sets the raw-data mode; a running recording is stopped and started again around the exchange. Rules
    /// as SetViewSpeed.
    void SetRawDataType(RawDataType type);
    /// Sets the number of echoes, within the limit file's echo range. Rules as SetViewSpeed.
    void SetEchoNumber(int32_t echo_number);
    /// Sets the temperature setting. Rules as SetViewSpeed.
    void SetTemprature(uint32_t temprature);
    /// Sets the seed DAC. Rules as SetViewSpeed.
    void SetDAC(uint32_t dac);
    /// Writes one register. Rules as SetViewSpeed.
    void SetRegisterParameter(VelkaRegisterAddress addr, RegisterData data);
    /// Reads one register and returns its value. Rules as SetViewSpeed.
    uint32_t GetRegisterParameter(VelkaRegisterAddress addr);

    /// Started: every packet queued at this moment, oldest first (at most 1025). Not started: none.
    std::vector<std::shared_ptr<RawDataBase>> GetRawData();
    /// Starts recording as the saving configuration says; true when disabled or started.
    bool StartSaveRawData();
    /// Ends the recording, writing out what is cached. True when the recording lost nothing and its files
    /// were closed cleanly; false (after logging why) otherwise; GetRecordingStatus tells what happened.
    /// From the device's own frame callback it returns at once and the writer finishes on its own thread.
    bool StopSaveRawData();
    /// Takes effect at the next Start.
    void SetRawDataSavingConfig(const RawDataSavingConfig& config);
    /// The saving configuration; after a recording started, `path` holds the folder used.
    RawDataSavingConfig GetRawDataSavingConfig() const;

    /// Frames of this point type go to `f` (a copy is kept), on the handling thread. With callbacks of
    /// both types, only the PointRawData one receives frames. A new callback of the type being delivered
    /// is used from the next frame on; one of the other type from the next Start. The callback may move
    /// the points out of the cloud; when it leaves them, their memory is reused for the next frame.
    template <class T>
    void RegisterPointCloudCallback(const std::function<void(unsigned int, PointCloud<T>&)>& f);
    /// Any callable taking (unsigned int, PointCloud<PointXYZI>&) or (unsigned int,
    /// PointCloud<PointRawData>&), a lambda as it stands: the point type is the one it takes. A callable
    /// taking both (a generic lambda) names the type: `RegisterPointCloudCallback<PointXYZI>(f)`.
    template <class CALLBACK_T, std::enable_if_t<detail::IsFrameCallback<CALLBACK_T>, int> = 0>
    void RegisterPointCloudCallback(CALLBACK_T&& f) {
        using Point = detail::FrameCallbackPoint<CALLBACK_T>;
        static_assert(
            !std::is_void_v<Point>,
            "this callback takes frames of both point types: name one, "
            "RegisterPointCloudCallback<PointXYZI>(f) or RegisterPointCloudCallback<PointRawData>(f)");
        RegisterPointCloudCallback<Point>(PointCloudCallback<Point>(std::forward<CALLBACK_T>(f)));
    }

    /// A snapshot of the data path's counters.
    HealthCounters GetHealthCounters() const;
    /// What became of the recording that runs or ran last: records written and lost, and why.
    RecordingStatus GetRecordingStatus() const;
    /// Inside a frame callback: the frame being delivered. Elsewhere: the last frame delivered.
    FrameStatus GetFrameStatus() const;

  private:
    std::shared_ptr<Impl> m_impl;
};

/// \cond
extern template RANGIX_API void Rangix::RegisterPointCloudCallback<PointXYZI>(
    const std::function<void(unsigned int, PointCloud<PointXYZI>&)>&);
extern template RANGIX_API void Rangix::RegisterPointCloudCallback<PointRawData>(
    const std::function<void(unsigned int, PointCloud<PointRawData>&)>&);
/// \endcond

}  // namespace tovan::lidar
