#pragma once

// The state and threads of a live scanner. Private to the library; exported only so that the tests and
// fuzz targets can drive the receive path without a scanner.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quarn/common/BlockingQueue.h>
#include <quarn/logging/Logging.h>

#include "../../Export.h"
#include "../LiveScanner.h"
#include "PacketPool.h"

namespace quarn {
class UdpClient;
}

namespace tovan::lidar {

namespace detail {

/// A measurement packet as it travels from the receive thread to the handling thread: the scanner's
/// packet, plus how many measurement packets were lost just before it in the stream.
struct QueuedPacket : VelkaFPGAData {
    uint32_t losses_before = 0;
    uint64_t receive_time_ns = 0;  ///< the kernel's receive time, system clock; 0 when unknown
};

/// Counters of the data path; written by the device's threads, read by any thread.
struct RANGIX_API AtomicHealth {
    std::atomic<uint64_t> datagrams_received{0};
    std::atomic<uint64_t> packets_queued{0};
    std::atomic<uint64_t> packets_discarded{0};
    std::atomic<uint64_t> bad_markers{0};
    std::atomic<uint64_t> unexpected_length{0};
    std::atomic<uint64_t> stray_replies{0};
    std::atomic<uint64_t> not_started{0};
    std::atomic<uint64_t> kernel_drops{0};
    std::atomic<uint64_t> receive_errors{0};
    std::atomic<uint64_t> packets_decoded{0};
    std::atomic<uint64_t> frames_delivered{0};
    std::atomic<uint64_t> callback_exceptions{0};
    std::atomic<uint64_t> command_replies{0};
    std::atomic<uint64_t> packets_recorded{0};
    std::atomic<uint64_t> discarded_before_connect{0};
    std::atomic<uint64_t> receive_time_fallbacks{0};

    HealthCounters Snapshot() const;
};

}  // namespace detail

class RANGIX_API Rangix::Impl : public std::enable_shared_from_this<Rangix::Impl> {
  public:
    using XyziCallback = std::function<void(unsigned int, PointCloud<PointXYZI>&)>;
    using RawCallback = std::function<void(unsigned int, PointCloud<PointRawData>&)>;

    static constexpr uint32_t kReceiveBufferSize = 2048;  ///< longest datagram taken; longer ones are cut
    static constexpr std::size_t kQueueThreshold = 1024;  ///< above this many queued, the oldest goes
    /// The longest a full queue holds the receive thread back while a handling thread decodes.
    static constexpr std::chrono::milliseconds kLongestHoldBack{100};
    static constexpr uint32_t kSocketBufferSize = 1048576;  ///< receive buffer asked of the kernel by default
    static constexpr uint32_t kReadReplyLength = 14;
    static constexpr uint32_t kNoLength = 9999;  ///< matches no datagram

    /// Binds the socket to `local_port` (0: any free port). Throws std::invalid_argument for a port above
    /// 65535, and std::system_error naming the port when it cannot be bound.
    Impl(const std::string& ip_addr, uint32_t port_num, uint32_t local_port = VELKA_UDP_DATA_PORT);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // --- control (initialisation, settings, register access)
    bool Init();
    bool SaveParameters();
    void SetViewSpeed(const ViewParameter& param);
    void SetDcAndThreshold(uint32_t dc_q, uint32_t dc_i, uint32_t threshold);
    void SetTimeWin(uint32_t min_time, uint32_t max_time);
    void SetLaser(const LaserParameter& param);
    void SetScanMode(ScanMode mode);
    void SetRawDataType(RawDataType type);
    void SetEchoNumber(int32_t echo_number);
    void SetTemprature(uint32_t temprature);
    void SetDAC(uint32_t dac);
    void StopDevice();
    void SetRegisterParameter(VelkaRegisterAddress addr, RegisterData data);
    uint32_t GetRegisterParameter(VelkaRegisterAddress addr);

    // --- the command exchange
    /// `command` names the exchange in the failure's message ("SetDAC, packet 1 of 2").
    void Send(const std::vector<uint8_t>& packet, const std::string& command = "a write packet");
    void Read(VelkaRegisterAddress addr, const std::vector<uint8_t>& packet, uint32_t& data);

    // --- the receive thread
    void StartRecv();
    void StopRecv();
    /// Takes one received datagram: queues a measurement packet, stores an awaited reply, or logs and
    /// drops anything else. `kernel_drops` is the socket's running count of datagrams the kernel dropped.
    /// `time_ns` is the kernel's receive time (system clock, ns; 0 when unknown).
    void HandleDatagram(uint8_t* buf, uint32_t len, uint32_t kernel_drops = 0, uint64_t time_ns = 0);
    /// Takes the datagrams of one receive call (the socket's datagram records), in order, as
    /// HandleDatagram would one by one. Defined beside the socket, the only module that knows the record.
    template <class Datagram>
    void HandleDatagrams(const Datagram* datagrams, uint32_t count);
    /// Counts a datagram and charges the drops the kernel reported since the last one.
    void CountKernelDrops(uint32_t kernel_drops);
    /// With the accept lock held: checks a measurement packet's markers, records it while recording and
    /// keeps it in m_taken_in for QueueTakenIn.
    void TakeIn(const uint8_t* buf, uint64_t time_ns);
    /// With the accept lock held: hands m_taken_in to the handling thread's queue.
    void QueueTakenIn();
    /// A datagram that is not a measurement: an awaited reply, a stray one, or one of unexpected length.
    void HandleOtherDatagram(const uint8_t* buf, uint32_t len);
    /// Receive thread, before a burst of `incoming` packets is taken in: while the queue lacks room for it
    /// and a handling thread decodes, waits for room (the backlog stays in the socket's buffer) for at
    /// most m_longest_hold_back from the moment the queue filled, and not while a command awaits its
    /// answer or once the run ends.
    void AwaitRoomInQueue(std::size_t incoming);

    // --- the data path
    bool Start();
    bool Stop();
    void Reset();
    void StopParse();
    std::vector<std::shared_ptr<RawDataBase>> GetRawData();
    bool StartSaveRawData();
    bool StopSaveRawData();
    void SetRawDataSavingConfig(const RawDataSavingConfig& config);
    RawDataSavingConfig GetRawDataSavingConfig() const;
    RecordingStatus GetRecordingStatus() const;
    LidarParameter GetLidarParameter() const;
    void RegisterCallback(const XyziCallback& f);
    void RegisterCallback(const RawCallback& f);
    template <class T>
    void ProcessPointCloudData();

    FrameStatus GetFrameStatus() const;
    /// The data path's counters with the recorder's losses.
    HealthCounters HealthSnapshot() const;

    // The device's fields, in the order the device defines them.
    const std::string m_ip_addr;
    const uint32_t m_port_num;
    std::shared_ptr<VelkaDeviceParameter> m_dev_param;
    std::unique_ptr<quarn::UdpClient> m_udp_client;
    std::mutex m_mutex;       ///< the reply buffers and expected lengths; the mutex of m_signal
    std::mutex m_send_mutex;  ///< one packet exchange at a time; taken before m_mutex
    std::thread m_recv_thread;
    std::thread m_pointcloud_handling_thread;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_recv_started{false};
    std::condition_variable m_signal;
    quarn::BlockingQueue<std::shared_ptr<RawDataBase>> m_raw_data_queue;
    RawDataSavingConfig m_saving_config;
    std::shared_ptr<RawDataIO> m_raw_data_writer;
    uint32_t m_setting_len = kNoLength;
    uint32_t m_read_len = kNoLength;
    std::array<uint8_t, kReceiveBufferSize> m_checking_buf{};
    std::array<uint8_t, kReceiveBufferSize> m_read_buf{};
    std::atomic<bool> m_read{false};

    // --- internals, public for the tests and fuzz targets
    /// Waits for the reply to the packet just sent, with m_mutex held by `lock`; true when a reply
    /// arrived in time. A reply counts only if it was stored after the packet was sent.
    bool AwaitReply(std::unique_lock<std::mutex>& lock, uint64_t replies_before);
    /// Step 1 of every setting.
    void RequireInitialized();
    /// Logs `message` and throws it as an E.
    template <class E>
    [[noreturn]] static void Fail(const std::string& message) {
        quarn::logging::GetLoggerForCurrentModule()->error("{}", message);
        throw E(message);
    }
    /// Sends every packet of a setting, each acknowledged before the next; `command` names the setting
    /// in a failure's message.
    void SendAll(const DataPackets& packets, const char* command = "a write packet");
    /// With m_mutex held: true when a datagram of an awaited length can answer the exchange in flight
    /// (the echo of the packet sent, or a well-formed read reply while reading).
    bool AnswersExchange(const uint8_t* buf, uint32_t len) const;
    /// " from ADDR:PORT", for the failures of an exchange.
    std::string PeerText() const;
    /// Stores a setting into the parameter set under the parameter lock; with `notify_recorder`, a
    /// running recorder starts a new file whose header carries it.
    void Store(const std::function<void(LidarParameter&)>& store, bool notify_recorder);
    bool LoadParameterFiles();
    /// The local port the socket is bound to, kept through every reconnection.
    uint16_t LocalPort() const;
    void SetReceiveBufferSize(uint32_t bytes);
    bool ConnectSocket();
    void DisconnectSocket();
    void SizeReceiveBuffer();
    void ReceiveLoop();
    /// Sleeps after a failed receive, longer after each failure in a row; returns at once on StopRecv.
    void BackOff(uint32_t failures);
    /// Sleeps on the receive thread; StopRecv ends the sleep, and with `until_reply_awaited` so does a
    /// command that starts waiting for its answer.
    void Pause(std::chrono::milliseconds time, bool until_reply_awaited);
    /// Stop on an application thread, with the lifecycle lock held: the local side always stops, and
    /// the handling thread has ended when it returns.
    bool StopLocked();
    /// Stop from a frame callback: ends the run without waiting for the thread the callback runs on.
    bool StopFromCallback();
    /// Sends the stop command; false after logging when the scanner did not acknowledge it.
    bool SendStopCommand();
    /// The callbacks now registered.
    std::pair<std::shared_ptr<const RawCallback>, std::shared_ptr<const XyziCallback>> Callbacks() const;
    /// Waits until a callback is registered or the run ends; true for a callback.
    bool AwaitCallback();
    /// Hands the handling thread to be joined elsewhere: the device is being destroyed by its own callback.
    void ReleaseHandlingThreadFromItself();
    /// The handling thread: decodes with the callback type registered when it starts.
    void RunHandlingThread();
    /// True on the handling thread, where the device is stopped from a frame callback.
    bool OnHandlingThread() const;
    /// Switches the motor and the laser on again after a Stop switched them off.
    bool RestartScanner();
    /// Ends the run: the receive thread stops queueing and the handling thread wakes up to end.
    void EndRun();
    template <class T>
    void RunHandling();
    /// Handling thread: whether it takes packets from the queue now (see AwaitRoomInQueue).
    void SetDecoding(bool decoding);
    /// Points to reserve for a new frame, from the scan parameters now in force.
    std::size_t FrameCapacity();
    /// Hands a finished frame to the callback; an exception escaping it is counted, and reported once
    /// per run.
    template <class T>
    void Deliver(uint32_t frame_id, PointCloud<T>& cloud, const FrameStatus& status,
                 bool& exception_reported);

    // --- beyond the device's own fields
    mutable std::mutex m_param_mutex;            ///< operating parameters: stores against the threads' reads
    std::atomic<int32_t> m_raw_data_type{FPGA};  ///< lidar_param.type, for the handling thread
    std::condition_variable m_type_changed;      ///< with m_param_mutex: wakes a handling thread that waits
    uint64_t m_replies = 0;                      ///< replies stored so far (under m_mutex)
    uint32_t m_reply_len = 0;                    ///< length of the last reply stored (under m_mutex)
    uint32_t m_buffer_warned_for = 0;            ///< the size asked whose short grant was reported (Init)
    std::atomic<uint32_t> m_receive_buffer_asked{kSocketBufferSize};  ///< for the next Init
    std::atomic<uint32_t> m_receive_buffer_granted{0};                ///< at the last Init
    std::mutex m_lifecycle_mutex;  ///< Init, Start, Stop and Reset, one at a time
    std::atomic<std::thread::id> m_handling_thread_id{};
    std::atomic<bool> m_scanner_stopped{false};  ///< Stop sent the stop command; Init or Start undo it
    std::mutex m_recv_wake_mutex;
    std::condition_variable m_recv_wake;  ///< ends a receive back-off at StopRecv
    uint32_t m_pending_losses = 0;        ///< receive thread: losses not yet charged to a queued packet
    uint32_t m_last_kernel_drops = 0;     ///< receive thread: the socket's drop count last seen
    std::vector<std::shared_ptr<RawDataBase>> m_taken_in;        ///< receive thread: taken in, not yet queued
    std::chrono::steady_clock::time_point m_queue_full_since{};  ///< receive thread: the queue filled then
    std::chrono::milliseconds m_longest_hold_back{kLongestHoldBack};  ///< set before the receive thread runs
    std::atomic<bool> m_decoding{false};        ///< a handling thread takes packets from the queue
    std::atomic<bool> m_awaiting_reply{false};  ///< a command waits for an answer the receive thread reads
    std::shared_ptr<detail::PacketPool> m_packet_pool;
    mutable std::mutex m_callback_mutex;  ///< the two callbacks
    std::shared_ptr<const XyziCallback> m_point_xyzi_callback;
    std::shared_ptr<const RawCallback> m_point_rawdata_callback;
    std::atomic<RawDataIO*> m_recorder{nullptr};  ///< m_raw_data_writer, published to the handling thread
    mutable std::mutex m_frame_status_mutex;      ///< a frame's status is read whole, never half of two
    FrameStatus m_frame_status;
    std::condition_variable m_callback_changed;  ///< with m_callback_mutex: a callback was registered
    std::mutex m_accept_mutex;        ///< taking a packet in (queue and recorder) against the end of a run
    const Device* m_owner = nullptr;  ///< the Rangix this is the state of; marks its handling thread
    detail::AtomicHealth m_health;
    std::vector<uint8_t> m_awaited_packet;  ///< the write packet in flight, whose echo is awaited (m_mutex)
    uint64_t m_stray_replies = 0;           ///< replies that answered no exchange in flight (m_mutex)
    uint64_t m_stray_reports = 0;           ///< stray replies logged so far (m_mutex)
};

extern template RANGIX_API void Rangix::Impl::ProcessPointCloudData<PointXYZI>();
extern template RANGIX_API void Rangix::Impl::ProcessPointCloudData<PointRawData>();

}  // namespace tovan::lidar
