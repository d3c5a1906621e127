// The live scanner's control side: initialisation, the settings and register access.
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <quarn/common/FileSystem.h>
#include <quarn/logging/Logging.h>

#include "../Exceptions.h"
#include "../config/ParameterFiles.h"
#include "../processing/Calibration.h"
#include "detail/LiveScannerImpl.h"

namespace tovan::lidar {

static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

namespace {

// Building the path can throw, so both callers call this inside their try block.
std::string ConfigFile(const char* name) {
    return (std::filesystem::path(quarn::filesystem::GetConfigDir()) / name).string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Initialisation

bool Rangix::Impl::LoadParameterFiles() {
    // All three files are read into the same m_dev_param, and the first failure ends the loop.
    // What was read before it stays there, but Init gives up then, and its next call reads all
    // three again.
    for (const char* name : {LIDAR_CHECK_FILE, LIDAR_LIMIT_FILE, LIDAR_PARAMETER_FILE}) {
        // Declared outside the try so that the handler can name the file; still empty when
        // ConfigFile itself threw, in which case the bare name is logged.
        std::string path;
        try {
            path = ConfigFile(name);
            std::error_code ec;
            // With an error code the check does not throw. When the lookup itself fails, say for
            // lack of permission, the file is not reported as missing: the load below is tried and
            // decides.
            if (!std::filesystem::exists(path, ec) && !ec) {
                const std::string dir = quarn::filesystem::GetConfigDir();
                logger->error(
                    "Parameter file {} does not exist. For the simulator, write its files with: velkasim "
                    "config --out {}; for a scanner, copy the parameter files that came with it into {}",
                    path, dir, dir);
                return false;
            }
            if (!config::Deserialize(m_dev_param, path)) return false;
        } catch (const std::exception& e) {
            // A file that is no XML at all is a failed load like a missing one, not a reason to throw.
            logger->error("Unable to load parameter file {}: {}", path.empty() ? name : path, e.what());
            return false;
        }
    }
    return true;
}

// Runs under the lifecycle lock from the loading of the files to the last setting. A failing step
// lowers m_initialized again and undoes what was set up before it, so a later call starts from the
// beginning.
bool Rangix::Impl::Init() {
    std::unique_lock<std::mutex> lifecycle(m_lifecycle_mutex, std::defer_lock);
    if (OnHandlingThread()) {
        // From a frame callback (after its own Reset): an application thread inside Init, Start, Stop or
        // Reset may be waiting for this very thread, so the callback does not wait for it in turn.
        if (m_initialized.load()) return true;
        if (!lifecycle.try_lock()) {
            logger->error(
                "Init refused: called from the device's own frame callback while another thread is "
                "starting, stopping or resetting the device");
            return false;
        }
    } else {
        lifecycle.lock();
    }
    // Checked again under the lock: another thread may have finished Init while this one waited,
    // and a second pass would connect and configure anew.
    if (m_initialized.load()) return true;
    if (!LoadParameterFiles()) {
        logger->error("Error missing configuration files");
        return false;
    }
    // The flag has to be up before the settings further down, because each of them begins with
    // RequireInitialized.
    m_initialized.store(processing::InitDeviceParams(m_dev_param.get()));
    if (!m_initialized.load()) {
        logger->error("Error initializing device parameters");
        return false;
    }
    m_initialized.store(ConnectSocket());
    if (!m_initialized.load()) {
        logger->error("Error connecting to LiDAR");
        return false;
    }
    try {
        // The receive thread does not run yet, so on an exception only the socket has to be undone
        // before the caller gets it.
        SizeReceiveBuffer();
    } catch (...) {
        DisconnectSocket();
        m_initialized.store(false);
        throw;
    }
    m_raw_data_type.store(m_dev_param->lidar_param.type);
    // Started before the settings, whose commands wait for answers that arrive on the device's one
    // socket.
    StartRecv();

    // The settings store what they send, so they work on a copy of what was loaded.
    const LidarParameter loaded = m_dev_param->lidar_param;
    // Each setting throws when its value is refused or a packet goes unanswered, which skips the
    // rest; Init turns that into false.
    try {
        SetViewSpeed(loaded.view);
        SetEchoNumber(static_cast<int32_t>(loaded.echo_num));
        SetScanMode(ONE_WAY);  // the parameter files hold no scan mode
        SetDAC(loaded.seed_dac);
        SetDcAndThreshold(loaded.dc_q, loaded.dc_i, loaded.threshold);
        SetTimeWin(loaded.min_time, loaded.max_time);
        SetLaser(loaded.laser);
    } catch (const std::exception&) {
        // The failing step has logged why.
        StopRecv();
        // Only after StopRecv, so that the receive thread has ended before its socket is
        // disconnected.
        DisconnectSocket();
        m_initialized.store(false);
        return false;
    }
    m_scanner_stopped.store(false);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Settings

void Rangix::Impl::RequireInitialized() {
    if (!m_initialized.load()) Fail<InvalidOperation>("the device has not been initialized");
}

// Sends the packets in order. An exception from Send leaves the remaining ones unsent and also
// skips the caller's Store, so the stored parameters change only after the whole command went
// through. The second of three packets is labelled "SetLaser, packet 2 of 3".
void Rangix::Impl::SendAll(const DataPackets& packets, const char* command) {
    for (std::size_t i = 0; i < packets.size(); ++i)
        Send(packets[i], fmt::format("{}, packet {} of {}", command, i + 1, packets.size()));
}

// Runs `store` with m_param_mutex held, so it must not take that mutex itself. It has finished
// when this returns, which is why callers may capture by reference. The recorder is told under the
// same lock, after the change, so no other Store can slip in between.
void Rangix::Impl::Store(const std::function<void(LidarParameter&)>& store, bool notify_recorder) {
    std::lock_guard<std::mutex> lock(m_param_mutex);
    store(m_dev_param->lidar_param);
    if (!notify_recorder) return;
    if (RawDataIO* recorder = m_recorder.load(); recorder != nullptr && recorder->IsRunning())
        recorder->ParameterChanged();
}

// Works on drive codes but stores the angles as given. Both checks come before SendAll, so a
// refused view leaves scanner and parameters as they were.
void Rangix::Impl::SetViewSpeed(const ViewParameter& param) {
    RequireInitialized();
    const ZeroRangeParameter& reachable = m_dev_param->zero_range_view;
    if (param.perspectives[0] < reachable.min || param.perspectives[4] > reachable.max)
        Fail<InvalidParameter>("the view parameter is illegal");
    IntervalSetParameter interval;
    // Five angles bound four intervals, hence four step counts here and five codes below.
    for (int i = 0; i < 4; ++i) interval.steps[i] = static_cast<int32_t>(param.steps[i]);
    // An angle without a drive code leaves 0, which the validity check below turns down.
    for (int i = 0; i < 5; ++i)
        processing::GetLeftSource(param.perspectives[i], interval.parameters[i], false, m_dev_param.get());
    const VelkaLimitParameter& limits = m_dev_param->limit_param;
    if (!interval.IsValid(static_cast<int32_t>(param.frame), limits.max_step, limits.max_speed,
                          limits.single_step_angle))
        Fail<InvalidParameter>("the view parameter is illegal");
    SendAll(GetViewFieldPackets(interval), "SetViewSpeed");
    Store([&](LidarParameter& p) { p.view = param; }, true);
}

void Rangix::Impl::SetDcAndThreshold(uint32_t dc_q, uint32_t dc_i, uint32_t threshold) {
    RequireInitialized();
    SendAll(GetDcAndThresholdPackets(dc_q, dc_i, threshold), "SetDcAndThreshold");
    Store(
        [&](LidarParameter& p) {
            // Changed in one Store, so a copy taken under the lock, as in StopDevice, never mixes
            // old and new values.
            p.dc_q = dc_q;
            p.dc_i = dc_i;
            p.threshold = threshold;
        },
        false);
}

void Rangix::Impl::SetTimeWin(uint32_t min_time, uint32_t max_time) {
    RequireInitialized();
    SendAll(GetTimeWinPackets(min_time, max_time), "SetTimeWin");
    Store(
        [&](LidarParameter& p) {
            p.min_time = min_time;
            p.max_time = max_time;
        },
        false);
}

void Rangix::Impl::SetLaser(const LaserParameter& param) {
    RequireInitialized();
    // The limits themselves are allowed: level 19 with factor 1 passes, while level 20 or factor 0
    // throws before anything is sent.
    if (param.level > LASER_POWER_MAX || param.factor < LASER_FACTOR_MIN || param.factor > LASER_FACTOR_MAX ||
        param.pulse_width > LASER_PULSE_WIDTH_MAX)
        Fail<InvalidParameter>("the laser parameter is illegal");
    SendAll(GetLaserPackets(param), "SetLaser");
    Store([&](LidarParameter& p) { p.laser = param; }, true);
}

// The mode is not stored, so SaveParameters does not write it and the next Init sets one-way
// scanning again.
void Rangix::Impl::SetScanMode(ScanMode mode) {
    RequireInitialized();
    SendAll(GetScanModePackets(mode), "SetScanMode");
}

void Rangix::Impl::SetRawDataType(RawDataType type) {
    RequireInitialized();
    try {
        SendAll(GetRawDataTypePackets(type), "SetRawDataType");
    } catch (const NetworkIssue& e) {
        throw NetworkIssue(e.what());  // callers of this setting catch the family, not its members
    }
    // The recording goes on without a pause: the packets from here on go to a file whose header carries
    // the new type.
    Store(
        [&](LidarParameter& p) {
            // Both copies of the type change under the lock, before Store tells the recorder.
            p.type = type;
            m_raw_data_type.store(type);
        },
        true);
    // Comes after Store, so a thread woken here finds the new type.
    m_type_changed.notify_all();
}

void Rangix::Impl::SetEchoNumber(int32_t echo_number) {
    RequireInitialized();
    const ZeroRangeParameter& range = m_dev_param->limit_param.echo_range;
    const float echoes = static_cast<float>(echo_number);
    // Both ends of the range are allowed: with limits of 1 and 3, an echo number of 3 passes and 4
    // throws.
    if (echoes < range.min || echoes > range.max) Fail<InvalidParameter>("the echo number is out of range");
    SendAll(GetEchoNumberPackets(m_dev_param->limit_param.distance, echo_number), "SetEchoNumber");
    Store([&](LidarParameter& p) { p.echo_num = static_cast<uint32_t>(echo_number); }, true);
}

void Rangix::Impl::SetTemprature(uint32_t temprature) {
    RequireInitialized();
    SendAll(GetTempraturePackets(temprature), "SetTemprature");
    Store([&](LidarParameter& p) { p.temprature = temprature; }, false);
}

void Rangix::Impl::SetDAC(uint32_t dac) {
    RequireInitialized();
    SendAll(GetDACPackets(dac), "SetDAC");
    Store([&](LidarParameter& p) { p.seed_dac = dac; }, false);
}

void Rangix::Impl::StopDevice() {
    RequireInitialized();
    LidarParameter current;
    {
        // Only the copy is made under the lock. Sending waits for acknowledgements, and holding
        // the lock meanwhile would block every Store.
        std::lock_guard<std::mutex> lock(m_param_mutex);
        current = m_dev_param->lidar_param;
    }
    SendAll(GetStopDevicePackets(current), "the stop command");
}

// The value goes to the scanner only; lidar_param keeps no trace of it, so SaveParameters does not
// include it.
void Rangix::Impl::SetRegisterParameter(VelkaRegisterAddress addr, RegisterData data) {
    RequireInitialized();
    SendAll(GetRegisterPackets(addr, data), "SetRegisterParameter");
}

uint32_t Rangix::Impl::GetRegisterParameter(VelkaRegisterAddress addr) {
    RequireInitialized();
    uint32_t data = 0;
    // Each read is given the same variable, which starts at 0; the caller gets what it holds after
    // the last one.
    for (const auto& packet : GetReadRegisterPackets(addr)) Read(addr, packet, data);
    return data;
}

// Reports failure by false, never by an exception from the path or the write. The file is the one
// LoadParameterFiles reads last, so saved values are sent again at the next Init.
bool Rangix::Impl::SaveParameters() {
    if (!m_initialized.load()) {
        logger->error("Try to save uninitialized parameters");
        return false;
    }
    bool saved = false;
    try {
        const std::string path = ConfigFile(LIDAR_PARAMETER_FILE);
        // Held during the whole write, so that no setting changes the parameters halfway through
        // the file.
        std::lock_guard<std::mutex> lock(m_param_mutex);
        saved = config::Serialize(m_dev_param, path);
    } catch (const std::exception& e) {
        logger->error("Unable to save the parameters: {}", e.what());
    }
    if (!saved) logger->error("Failed to save parameter");
    return saved;
}

}  // namespace tovan::lidar
