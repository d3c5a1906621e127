// The live scanner's data path: start and stop, the handling thread that turns packets into frames,
// recording, and the raw-packet poll.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

#include <pthread.h>
#include <unistd.h>

#include <quarn/logging/Logging.h>

#include "../Exceptions.h"
#include "../processing/Decoding.h"
#include "detail/LiveScannerImpl.h"
#include "detail/Reaper.h"

namespace tovan::lidar {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

// Packets taken from the queue at once. The receive thread queues them in bursts, so the handling thread
// wakes once for a burst rather than for every packet.
constexpr std::size_t kPacketBatch = 64;

// A frame is never reserved larger than this, whatever the settings say (160 MB of PointXYZI).
constexpr uint64_t kMaxFrameReservation = 10'000'000;

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Start and stop

bool Rangix::Impl::Start() {
    if (OnHandlingThread()) {
        // The run this callback belongs to ends only when the callback returns; a new one cannot begin
        // on its thread.
        logger->error(
            "Start refused: called from the device's own frame callback. Call Start from another thread "
            "once the callback has returned");
        return false;
    }
    std::lock_guard<std::mutex> lifecycle(m_lifecycle_mutex);
    if (!m_initialized.load()) {
        logger->error("Error calling init firstly please");
        return false;
    }
    if (m_started.load()) return true;
    // A thread that stopped itself from its callback has ended, or is about to.
    if (m_pointcloud_handling_thread.joinable()) m_pointcloud_handling_thread.join();
    if (!StartSaveRawData()) {
        logger->error("Start refused: the recording that was asked for cannot start (see above)");
        return false;
    }
    if (m_scanner_stopped.load() && !RestartScanner()) {
        StopSaveRawData();
        return false;
    }
    m_raw_data_queue.Clear();
    m_started.store(true);
    try {
        // The thread keeps the state alive, so that a callback may destroy its own device.
        m_pointcloud_handling_thread = std::thread([this, self = weak_from_this().lock()] {
            (void)self;
            RunHandlingThread();
        });
    } catch (const std::system_error& e) {
        logger->error("Unable to start the point-cloud handling thread: {}", e.what());
        m_started.store(false);
        StopSaveRawData();
        return false;
    }
    pthread_setname_np(m_pointcloud_handling_thread.native_handle(), "rangix-decode");
    return true;
}

void Rangix::Impl::RunHandlingThread() {
    m_handling_thread_id.store(std::this_thread::get_id());
    detail::MarkDeviceThread(m_owner);
    // Without a callback the packets wait in the queue for GetRawData, until a callback is registered.
    if (AwaitCallback()) {
        const auto [raw, xyzi] = Callbacks();
        if (raw && *raw) {
            ProcessPointCloudData<PointRawData>();
        } else {
            ProcessPointCloudData<PointXYZI>();
        }
    }
    // The identity is given up before the thread ends, so that a later thread that happens to get the
    // same one is not taken for this one.
    detail::MarkDeviceThread(nullptr);
    m_handling_thread_id.store(std::thread::id{});
}

std::pair<std::shared_ptr<const Rangix::Impl::RawCallback>, std::shared_ptr<const Rangix::Impl::XyziCallback>>
Rangix::Impl::Callbacks() const {
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    return {m_point_rawdata_callback, m_point_xyzi_callback};
}

bool Rangix::Impl::AwaitCallback() {
    std::unique_lock<std::mutex> lock(m_callback_mutex);
    const auto registered = [this] {
        return (m_point_rawdata_callback && *m_point_rawdata_callback) ||
               (m_point_xyzi_callback && *m_point_xyzi_callback);
    };
    m_callback_changed.wait(lock, [&] { return registered() || !m_started.load(); });
    return m_started.load();
}

bool Rangix::Impl::OnHandlingThread() const {
    return m_handling_thread_id.load() == std::this_thread::get_id();
}

void Rangix::Impl::ReleaseHandlingThreadFromItself() {
    if (!OnHandlingThread() || !m_pointcloud_handling_thread.joinable()) return;
    detail::Reaper::Instance().Join(std::move(m_pointcloud_handling_thread));
}

bool Rangix::Impl::RestartScanner() {
    // Stop switched the motor and the laser off; the view and laser settings switch them on again.
    LidarParameter current;
    {
        std::lock_guard<std::mutex> lock(m_param_mutex);
        current = m_dev_param->lidar_param;
    }
    try {
        SetViewSpeed(current.view);
        SetLaser(current.laser);
    } catch (const std::exception& e) {
        logger->error("Error restarting the LiDAR: {}", e.what());
        return false;
    }
    m_scanner_stopped.store(false);
    return true;
}

bool Rangix::Impl::Stop() {
    if (OnHandlingThread()) return StopFromCallback();
    std::lock_guard<std::mutex> lifecycle(m_lifecycle_mutex);
    return StopLocked();
}

bool Rangix::Impl::SendStopCommand() {
    try {
        StopDevice();
    } catch (const std::exception& e) {
        logger->error("{}", e.what());
        return false;
    }
    m_scanner_stopped.store(true);
    return true;
}

bool Rangix::Impl::StopLocked() {
    // The local side stops whatever the scanner answers; the result reports the scanner's answer. A run
    // that its own callback ended still has a thread to wait for.
    const bool was_started = m_started.load();
    if (was_started) EndRun();
    const bool acknowledged = !was_started || SendStopCommand();
    StopParse();
    StopSaveRawData();
    return acknowledged;
}

bool Rangix::Impl::StopFromCallback() {
    // Only what is safe on this thread: the run ends once the callback returns, and whoever stops,
    // starts, resets or destroys the device next joins the thread.
    if (!m_started.load()) return true;
    EndRun();
    const bool acknowledged = SendStopCommand();
    StopSaveRawData();
    return acknowledged;
}

void Rangix::Impl::EndRun() {
    {
        // Taken in and recorded, or refused: never half of both.
        std::lock_guard<std::mutex> accept(m_accept_mutex);
        std::lock_guard<std::mutex> lock(m_param_mutex);
        m_started.store(false);  // the receive thread stops queueing
    }
    m_type_changed.notify_all();
    { std::lock_guard<std::mutex> lock(m_callback_mutex); }
    m_callback_changed.notify_all();
    m_raw_data_queue.Push(nullptr);    // wakes a handling thread waiting for a packet
    m_raw_data_queue.WakeProducers();  // and a receive thread waiting for room
}

void Rangix::Impl::StopParse() {
    if (OnHandlingThread()) {
        // Stopped from a frame callback: the thread ends on its own once the callback returns, and
        // leaves the queue empty (its thread object belongs to the application's threads).
        if (m_started.load()) EndRun();
        return;
    }
    if (m_started.load()) EndRun();
    if (m_pointcloud_handling_thread.joinable()) m_pointcloud_handling_thread.join();
    m_raw_data_queue.Clear();
}

void Rangix::Impl::Reset() {
    std::unique_lock<std::mutex> lifecycle(m_lifecycle_mutex, std::defer_lock);
    if (OnHandlingThread()) {
        // From a frame callback: an application thread inside Init, Start, Stop or Reset may be waiting
        // for this very thread, so the callback does not wait for it in turn.
        if (!lifecycle.try_lock()) {
            logger->error(
                "Reset refused: called from the device's own frame callback while another thread is "
                "starting, stopping or resetting the device");
            StopFromCallback();
            return;
        }
        StopFromCallback();
    } else {
        lifecycle.lock();
        StopLocked();
    }
    if (m_initialized.exchange(false)) {
        StopRecv();
        DisconnectSocket();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Handling thread

std::size_t Rangix::Impl::FrameCapacity() {
    LidarParameter p;
    {
        std::lock_guard<std::mutex> lock(m_param_mutex);
        p = m_dev_param->lidar_param;
    }
    // Without a laser factor or an echo count the estimate has no meaning; the frame grows as it fills.
    if (p.laser.factor == 0 || p.echo_num == 0) return 0;
    uint64_t n = uint64_t{p.view.steps[0]} + p.view.steps[1] + p.view.steps[2] + p.view.steps[3];
    if (n > 500) n = n * p.laser.factor * 5 / 14400;
    const auto a = static_cast<uint64_t>((14400 / p.laser.factor) * 0.2 * static_cast<double>(n));
    const double points = static_cast<double>(a) * (1 + 0.1 * (static_cast<double>(p.echo_num) - 1)) * 2;
    return static_cast<std::size_t>(std::min<double>(points, kMaxFrameReservation));
}

void Rangix::Impl::SetDecoding(bool decoding) {
    m_decoding.store(decoding);
    // A receive thread waiting for room that this thread will no longer make stops waiting.
    if (!decoding) m_raw_data_queue.WakeProducers();
}

template <class T>
void Rangix::Impl::ProcessPointCloudData() {
    try {
        RunHandling<T>();
    } catch (const std::exception& e) {
        logger->error("Point-cloud handling stopped: {}", e.what());
    }
    SetDecoding(false);
    // A run that its own callback stopped leaves no packets behind for the next one.
    if (!m_started.load()) m_raw_data_queue.Clear();
}

template <class T>
void Rangix::Impl::RunHandling() {
    {
        std::lock_guard<std::mutex> lock(m_param_mutex);
        const float echoes = m_dev_param->limit_param.echo_range.max;
        m_dev_param->echo_number =
            echoes >= 1.0f && echoes < 4294967296.0f ? static_cast<uint32_t>(echoes) : 0;
    }
    uint32_t frame_id = 0;
    int32_t direction = -1;
    int32_t current_channel_id = -1;
    PointCloud<T> cloud;
    cloud.reserve(FrameCapacity());
    FrameStatus status;
    bool exception_reported = false;
    std::vector<std::shared_ptr<RawDataBase>> batch;
    batch.reserve(kPacketBatch);

    while (m_started.load()) {
        if (m_raw_data_type.load() != FPGA) {
            // Nothing is decoded in this mode; the packets stay queued until FPGA data is chosen again.
            SetDecoding(false);
            std::unique_lock<std::mutex> lock(m_param_mutex);
            m_type_changed.wait(lock, [this] { return m_raw_data_type.load() == FPGA || !m_started.load(); });
            continue;
        }
        SetDecoding(true);
        m_raw_data_queue.PopBatch(batch, kPacketBatch);
        for (auto& element : batch) {
            // A callback that stopped the run has seen its last frame: the rest of the batch is not
            // decoded (it was recorded when it arrived).
            if (!element) continue;  // the stop signal
            if (!m_started.load()) break;
            const auto& packet = static_cast<const detail::QueuedPacket&>(*element);
            uint32_t point_idx = 0;
            processing::ProcessFPGARawDataEvaluation<T>(*m_dev_param, packet, point_idx, cloud);
            ++m_health.packets_decoded;
            if (status.packets == 0) status.first_packet_time_ns = packet.receive_time_ns;
            status.last_packet_time_ns = packet.receive_time_ns;
            ++status.packets;
            status.packets_lost += packet.losses_before;
            if (CheckFrame(static_cast<const VelkaFPGAData&>(packet), direction, current_channel_id)) {
                status.frame_id = frame_id;
                Deliver(frame_id, cloud, status, exception_reported);
                ++frame_id;
                status = FrameStatus{};
                // The next frame is built in this frame's memory, unless the callback took it.
                cloud.clear();
                const std::size_t wanted = FrameCapacity();
                if (cloud.capacity() < wanted) cloud.reserve(wanted);
            }
        }
        batch.clear();  // the packets' memory goes back to the pool now
    }
}

template <class T>
void Rangix::Impl::Deliver(uint32_t frame_id, PointCloud<T>& cloud, const FrameStatus& status,
                           bool& exception_reported) {
    std::shared_ptr<const std::function<void(unsigned int, PointCloud<T>&)>> callback;
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        if constexpr (std::is_same_v<T, PointRawData>) {
            callback = m_point_rawdata_callback;
        } else {
            callback = m_point_xyzi_callback;
        }
    }
    if (!callback || !*callback) return;
    {
        std::lock_guard<std::mutex> lock(m_frame_status_mutex);
        m_frame_status = status;
    }
    ++m_health.frames_delivered;
    const char* what = nullptr;
    try {
        (*callback)(frame_id, cloud);
        return;
    } catch (const std::exception& e) {
        what = e.what();
        ++m_health.callback_exceptions;
        if (!exception_reported)
            logger->error(
                "The frame callback threw: {}. The run goes on; further exceptions are only counted", what);
    } catch (...) {
        ++m_health.callback_exceptions;
        if (!exception_reported)
            logger->error(
                "The frame callback threw an exception of unknown type. The run goes on; further exceptions "
                "are only counted");
    }
    exception_reported = true;
}

template void Rangix::Impl::ProcessPointCloudData<PointXYZI>();
template void Rangix::Impl::ProcessPointCloudData<PointRawData>();

FrameStatus Rangix::Impl::GetFrameStatus() const {
    std::lock_guard<std::mutex> lock(m_frame_status_mutex);
    return m_frame_status;
}

// ---------------------------------------------------------------------------------------------------------
// Raw packets, callbacks, recording

std::vector<std::shared_ptr<RawDataBase>> Rangix::Impl::GetRawData() {
    std::vector<std::shared_ptr<RawDataBase>> packets;
    if (!m_started.load()) return packets;
    m_raw_data_queue.PopAll(packets);
    // A stop signal racing this call is not a packet, and belongs to the handling thread that waits for
    // it: it goes back, or Stop would wait for that thread forever.
    const auto signal = std::remove(packets.begin(), packets.end(), nullptr);
    if (signal != packets.end()) {
        packets.erase(signal, packets.end());
        m_raw_data_queue.Push(nullptr);
    }
    return packets;
}

void Rangix::Impl::RegisterCallback(const XyziCallback& f) {
    auto copy = std::make_shared<const XyziCallback>(f);
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        m_point_xyzi_callback = std::move(copy);
    }
    m_callback_changed.notify_all();  // a run that started without a callback begins to decode
}

void Rangix::Impl::RegisterCallback(const RawCallback& f) {
    auto copy = std::make_shared<const RawCallback>(f);
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        m_point_rawdata_callback = std::move(copy);
    }
    m_callback_changed.notify_all();  // a run that started without a callback begins to decode
}

void Rangix::Impl::SetRawDataSavingConfig(const RawDataSavingConfig& config) {
    std::lock_guard<std::mutex> lock(m_param_mutex);
    m_saving_config = config;
}

RawDataSavingConfig Rangix::Impl::GetRawDataSavingConfig() const {
    std::lock_guard<std::mutex> lock(m_param_mutex);
    return m_saving_config;
}

namespace {

namespace fs = std::filesystem;

/// The names `path` adds below the working directory `working_dir`, after lexical normalisation: a
/// relative path such as "./rec" or "../rec" is judged by the names it brings, not by those of the
/// working directory it is joined to. An absolute path is judged whole.
std::string NamesToJudge(const fs::path& path, const fs::path& working_dir, const fs::path& folder) {
    if (path.is_absolute()) return folder.string();
    auto f = folder.begin();
    for (auto w = working_dir.begin(); w != working_dir.end() && f != folder.end() && *w == *f; ++w) ++f;
    std::string names;
    for (; f != folder.end(); ++f) {
        if (f->empty()) continue;  // the trailing separator of "rec/"
        names += '/';
        names += f->string();
    }
    return names;
}

/// Why records cannot be written into `folder`, or empty when they can.
std::string UnwritableReason(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return ec ? ec.message() : "it is not a folder";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return {};
}

}  // namespace

bool Rangix::Impl::StartSaveRawData() {
    const RawDataSavingConfig config = GetRawDataSavingConfig();
    if (!config.saving_enabled) return true;
    // Recording already (StartSaveRawData, then Start): the records go on into the folder in use, which
    // the configuration names.
    if (m_raw_data_writer && m_raw_data_writer->IsRunning()) return true;
    std::error_code ec;
    const fs::path working_dir = fs::current_path(ec);
    if (ec) {
        logger->error("Failed to check path, because of {}", ec.message());
        return false;
    }
    fs::path folder;
    std::string named = config.path;  // what the configuration names after the start
    switch (config.rule) {
        case RawDataSavingConfig::DEFAULT:
            folder = working_dir / DEFAULT_DATA_FOLDER / GetDateTimeString(DATE);
            named = folder.string();
            break;
        case RawDataSavingConfig::EVERY_START:
            folder = working_dir / DEFAULT_DATA_FOLDER / GetDateTimeString(DATE_WITH_TIME);
            named = folder.string();
            break;
        case RawDataSavingConfig::SPECIFIED: {
            // An absolute path replaces the working directory. A relative one stays relative in the
            // configuration, so that the next start judges the same names again.
            folder = (working_dir / config.path).lexically_normal();
            if (folder.filename().empty()) folder = folder.parent_path();  // "rec/" names the folder rec
            if (!IsPathValid(NamesToJudge(config.path, working_dir, folder))) {
                logger->error("Illegal path: {}", config.path);
                return false;
            }
            break;
        }
        default:
            logger->error("Unrecognized rule");
            return false;
    }
    const bool exists = fs::exists(folder, ec);
    if (ec) {
        logger->error("Failed to check path, because of {} ({})", ec.message(), folder.string());
        return false;
    }
    if (!exists && !fs::create_directories(folder, ec) && ec) {
        logger->error("Failed to create directories, because of {} ({})", ec.message(), folder.string());
        return false;
    }
    if (const std::string why = UnwritableReason(folder); !why.empty()) {
        logger->error("Cannot record into {}: {}", folder.string(), why);
        return false;
    }
    if (!m_raw_data_writer) {
        // Created once and never replaced: the receive thread may see it from the next packet on.
        m_raw_data_writer = std::make_shared<RawDataIO>(m_dev_param->lidar_param);
        m_recorder.store(m_raw_data_writer.get());
    }
    m_raw_data_writer->SetBacklogBudget(config.backlog_budget);
    // The first file is written without the parameter lock, which the handling thread needs: the header
    // is made from a copy.
    const LidarParameter header = GetLidarParameter();
    if (!m_raw_data_writer->Start(folder.string(), header)) {
        logger->error("Cannot record into {}: the first file cannot be written (see above)", folder.string());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_param_mutex);
    m_saving_config.path = named;
    return true;
}

HealthCounters Rangix::Impl::HealthSnapshot() const {
    HealthCounters health = m_health.Snapshot();
    if (const RawDataIO* recorder = m_recorder.load()) {
        health.recording_lost_records = recorder->LostRecords();
        health.recording_lost_bytes = recorder->LostBytes();
    }
    return health;
}

bool Rangix::Impl::StopSaveRawData() {
    RawDataIO* recorder = m_recorder.load();
    if (recorder == nullptr) return true;
    if (OnHandlingThread()) {
        // A frame callback does not wait for the disk: the writer finishes the recording on its own
        // thread, and the next Start, Stop or Reset waits for it.
        recorder->StopWithoutWaiting();
        return recorder->Status().Ok();
    }
    const bool was_running = recorder->IsRunning();
    const bool ok = recorder->Stop();
    if (was_running && !ok) {
        const RecordingStatus s = recorder->Status();
        logger->error("The recording in {} lost {} of {} records: {}", s.folder, s.lost_records,
                      s.lost_records + s.records_written, s.last_error.empty() ? "see above" : s.last_error);
    }
    return ok;
}

RecordingStatus Rangix::Impl::GetRecordingStatus() const {
    const RawDataIO* recorder = m_recorder.load();
    return recorder != nullptr ? recorder->Status() : RecordingStatus{};
}

LidarParameter Rangix::Impl::GetLidarParameter() const {
    std::lock_guard<std::mutex> lock(m_param_mutex);
    return m_dev_param->lidar_param;
}

}  // namespace tovan::lidar
