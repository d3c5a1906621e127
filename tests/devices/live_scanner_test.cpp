// The live scanner against the simulator on 127.0.0.1. The device binds the host's data port 2368, so these
// tests hold one CTest resource lock; a second device in the same test takes a free port.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rangix/Rangix.h>
#include <velkasim/Calibration.h>
#include <velkasim/ParameterFiles.h>
#include <velkasim/Server.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace tovan::lidar {
namespace {

namespace fs = std::filesystem;
using rangix::test::ThreadsNamed;
using rangix::test::WaitFor;

/// Frames a callback received, safe to read while the device delivers more.
template <class T>
class FrameLog {
  public:
    // The returned function captures this log by pointer, so the log must outlive the last call.
    // The id and a copy of the cloud are appended under one lock, so a reader finds both vectors
    // equally long.
    std::function<void(unsigned int, PointCloud<T>&)> Callback() {
        return [this](unsigned int id, PointCloud<T>& cloud) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ids.push_back(id);
            m_frames.push_back(cloud);
        };
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids.size();
    }
    std::vector<unsigned int> Ids() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }
    // Returns a copy, so that the caller can compare frames at leisure without holding the lock
    // that the device's callback needs.
    std::vector<PointCloud<T>> Frames() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.clear();
        m_frames.clear();
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<unsigned int> m_ids;
    std::vector<PointCloud<T>> m_frames;
};

/// True when a UDP socket of this process could be bound to `port` on every local address now.
bool PortIsFree(uint16_t port) {
    // If no socket can be made, the bind on descriptor -1 fails as well and the port is reported
    // as taken.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // The answer holds for this moment only: the probe is closed before the return, and whoever
    // binds next gets the port.
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
}

/// Holds a UDP port, as another program would.
class PortHolder {
  public:
    // A failed bind does not throw. The outcome is kept in m_bound, and a test has to assert
    // Bound() before it relies on the port being taken.
    explicit PortHolder(uint16_t port) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PortHolder() { ::close(m_fd); }
    // A copy would close the same descriptor a second time in its destructor, so the holder can be
    // neither copied nor assigned.
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool Bound() const { return m_bound; }

  private:
    int m_fd;
    bool m_bound = false;
};

/// Every frame delivered equals the frame decoded from the same place of the device's own recording.
void ExpectFramesEqualTheRecording(const std::vector<PointCloud<PointXYZI>>& frames, const fs::path& folder,
                                   const VelkaDeviceParameter& params) {
    // InitDeviceParams works on a mutable object and the caller's parameters are const, so the
    // replay gets a copy of its own.
    auto replay = std::make_shared<VelkaDeviceParameter>(params);
    ASSERT_TRUE(processing::InitDeviceParams(replay.get()));
    VelkaFileHeader header;
    std::vector<PointCloud<PointXYZI>> recorded;
    // Only the first file of the recording is read, so the frames to be compared must all lie
    // within Source000000.vk.
    ReadPointCloudsFromSource<PointXYZI>((folder / "Source000000.vk").string(), *replay, header, recorded,
                                         {});
    // The recording may hold more than was delivered, so it is compared from its start for as many
    // frames as the callback received: frame f live against frame f replayed.
    ASSERT_GE(recorded.size(), frames.size()) << "the recording holds every delivered frame";
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(frames[f].size(), recorded[f].size());
        // With an empty frame the memcmp below would compare zero bytes and succeed without having
        // checked anything.
        ASSERT_FALSE(frames[f].empty());
        // Comparing bytes demands the identical result from the live and the replay decoding. The
        // slightest rounding difference fails, while a NaN with the same bits counts as equal.
        EXPECT_EQ(std::memcmp(frames[f].data(), recorded[f].data(), frames[f].size() * sizeof(PointXYZI)), 0);
    }
}

// Gives each test a temporary working directory. StartScanner then writes the parameter files,
// starts the simulator and creates the device, in that order; TearDown ends them in the reverse
// order. A test changes params or fixed_host before it calls StartScanner, because both are read
// there.
class LiveScannerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_previous_dir = fs::current_path();
        fs::current_path(dir.path());  // the device reads its parameter files from ./config
    }

    void TearDown() override {
        // The device goes first, while the simulator can still receive and answer what the device
        // sends as it shuts down.
        device.reset();
        // There is no server in a test that never calls StartScanner.
        if (server) server->Stop();
        // The process leaves the temporary directory before the member that owns it is destroyed.
        fs::current_path(m_previous_dir);
    }

    /// Writes `params` as the configuration and starts the simulator with them and a device for it.
    void StartScanner(const velkasim::FaultOptions& faults = {}, uint32_t pps = 2000) {
        // The files are written from params as they stand now, so limits changed afterwards reach
        // neither the device's configuration nor the simulator.
        velkasim::WriteParameterFiles(dir.path() / "config", *params);
        velkasim::ServerOptions options;
        // Port 0 lets the system choose a free port for the simulator. The number is known only
        // after Start, which is why the device is created last, from LocalPort().
        options.bind = {"127.0.0.1", 0};
        options.host = {"127.0.0.1", VELKA_UDP_DATA_PORT};
        options.pps = pps;
        options.faults = faults;
        options.fixed_host = fixed_host;
        server = std::make_unique<velkasim::Server>(options, *params);
        server->Start();
        // The constructor binds the data port, and the new device is built before the assignment
        // destroys an old one. A test that calls StartScanner twice must therefore reset device
        // first, or the port is still taken.
        device = std::make_unique<Rangix>("127.0.0.1", server->LocalPort());
    }

    void SetFaults(const velkasim::FaultOptions& faults) { server->SetFaults(faults); }
    std::size_t RequestCount() const { return server->Requests().size(); }

    // Only stores the configuration. A recording begins with a later Start, and one that is
    // already running stays in its folder.
    void EnableRecording(const fs::path& folder) {
        device->SetRawDataSavingConfig(
            RawDataSavingConfig(true, RawDataSavingConfig::SPECIFIED, folder.string()));
    }

    rangix::test::TempDir dir;
    bool fixed_host = false;  ///< the simulator sends to port 2368 only, as a scanner set to it does
    std::shared_ptr<VelkaDeviceParameter> params = velkasim::BuiltInDeviceParameter();
    std::unique_ptr<velkasim::Server> server;
    std::unique_ptr<Rangix> device;

  private:
    fs::path m_previous_dir;
};

// ---------------------------------------------------------------------------------------------------------
// Initialisation

TEST_F(LiveScannerTest, InitSendsTheTenConfigurationPacketsInOrderAndOnlyOnce) {
    StartScanner();
    ASSERT_TRUE(device->Init());

    // The expected packets are built from a separate copy of the parameters with its own derived
    // values, so that nothing is borrowed from the device under test.
    auto derived = std::make_shared<VelkaDeviceParameter>(*params);
    ASSERT_TRUE(processing::InitDeviceParams(derived.get()));
    const LidarParameter& p = params->lidar_param;
    IntervalSetParameter interval;
    // Four steps go with five perspectives, which is why the two loops have different bounds.
    for (int i = 0; i < 4; ++i) interval.steps[i] = static_cast<int32_t>(p.view.steps[i]);
    for (int i = 0; i < 5; ++i)
        processing::GetLeftSource(p.view.perspectives[i], interval.parameters[i], false, derived.get());
    const auto& limits = params->limit_param;
    // Guards the test's own input: packets built from an invalid interval would say nothing about
    // what Init should send.
    ASSERT_TRUE(interval.IsValid(static_cast<int32_t>(p.view.frame), limits.max_step, limits.max_speed,
                                 limits.single_step_angle));
    DataPackets expected;
    // The order of this list is the order in which Init must send the settings. Seven calls yield
    // ten packets together, since some settings need more than one.
    for (const DataPackets& set : {GetViewFieldPackets(interval),
                                   GetEchoNumberPackets(limits.distance, static_cast<int32_t>(p.echo_num)),
                                   GetScanModePackets(ONE_WAY), GetDACPackets(p.seed_dac),
                                   GetDcAndThresholdPackets(p.dc_q, p.dc_i, p.threshold),
                                   GetTimeWinPackets(p.min_time, p.max_time), GetLaserPackets(p.laser)})
        expected.insert(expected.end(), set.begin(), set.end());
    ASSERT_EQ(expected.size(), 10u);
    // The comparison covers the content, the number and the order of the packets at once.
    EXPECT_EQ(server->Requests(), expected);

    EXPECT_TRUE(device->Init());
    EXPECT_EQ(RequestCount(), 10u) << "a second Init sends nothing";
    // One receive thread, and not two, shows that the second Init did not start its work over
    // again.
    EXPECT_EQ(ThreadsNamed("rangix-recv").size(), 1u);
}

TEST_F(LiveScannerTest, InitWithAnUnusableParameterFileFailsWithoutSendingOrStartingThreads) {
    struct Case {
        const char* why;
        std::function<void(const fs::path& config)> spoil;
        const char* advice;  ///< what the log tells the user beyond the failure
    };
    const Case cases[] = {
        {"a missing limit file", [](const fs::path& config) { fs::remove(config / LIDAR_LIMIT_FILE); },
         "velkasim config --out "},
        {"an operating-parameter file that is no XML",
         [](const fs::path& config) {
             rangix::test::WriteFile(config / LIDAR_PARAMETER_FILE, "<Lidar><oops");
         },
         LIDAR_PARAMETER_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The device of the previous case still holds the data port, so it has to go before
        // StartScanner creates the next one.
        device.reset();
        if (server) server->Stop();
        StartScanner();
        // The file is spoilt after StartScanner has written a good one and before Init reads it.
        // In the other order the good file would replace the spoilt one.
        c.spoil(dir.path() / "config");
        rangix::test::LogCapture log;
        // Starts as true so that the check below also fails when Init throws and never assigns a
        // result.
        bool initialised = true;
        EXPECT_NO_THROW(initialised = device->Init());
        EXPECT_FALSE(initialised);
        EXPECT_NE(log.Text().find("Error missing configuration files"), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find(c.advice), std::string::npos) << log.Text();
        EXPECT_EQ(RequestCount(), 0u);
        // The prefix matches the receive, decode and recorder threads alike, so no thread of the
        // device may be left over from the failed Init.
        EXPECT_TRUE(ThreadsNamed("rangix-").empty());
    }
}

TEST_F(LiveScannerTest, InitAgainstASilentScannerFailsAfterItsFirstPacket) {
    velkasim::FaultOptions silent;
    silent.silent = true;
    StartScanner(silent);
    EXPECT_FALSE(device->Init());
    // Init sends one packet and waits for its answer before it sends the next. With no answer to
    // the first, the other nine are never sent.
    EXPECT_EQ(RequestCount(), 1u);
    EXPECT_TRUE(ThreadsNamed("rangix-").empty());
    // Not initialised: settings are refused.
    EXPECT_THROW(device->SetDAC(1), InvalidOperation);
}

TEST_F(LiveScannerTest, DatagramsFromAnyoneBeforeInitAreDiscardedUnreadAndCounted) {
    StartScanner();
    // A stranger reaches the bound but not yet connected port; on loopback a datagram is queued at the
    // receiver by the time sendto returns.
    const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The datagrams go to the port the device has bound since its construction, so they are
    // already waiting in its queue when Init begins.
    to.sin_port = htons(device->GetLocalPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<uint8_t> junk(100, 0xAB);
    constexpr int kStrangerDatagrams = 5;
    for (int i = 0; i < kStrangerDatagrams; ++i) {
        ASSERT_EQ(::sendto(stranger, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to),
                  static_cast<ssize_t>(junk.size()));
    }
    ::close(stranger);
    ASSERT_TRUE(device->Init());
    const HealthCounters health = device->GetHealthCounters();
    // All five must be counted, and the full set of ten requests below shows that the junk did not
    // disturb the exchange with the scanner.
    EXPECT_EQ(health.discarded_before_connect, static_cast<uint64_t>(kStrangerDatagrams));
    EXPECT_EQ(health.unexpected_length, 0u) << "a stranger's datagram was read as the scanner's";
    EXPECT_EQ(RequestCount(), 10u);
}

// ---------------------------------------------------------------------------------------------------------
// Settings

TEST_F(LiveScannerTest, EverySettingBeforeInitThrowsInvalidOperationAndSendsNothing) {
    StartScanner();
    // One call for each setting and register access, with arguments that would otherwise be
    // plausible, so that the missing Init is the reason for the refusal. The index printed on
    // failure tells which entry it was.
    const std::vector<std::function<void()>> settings = {
        [&] { device->SetViewSpeed(params->lidar_param.view); },
        [&] {
            device->SetLaser({1, 1, 1});
        },
        [&] { device->SetScanMode(TWO_WAY); },
        [&] { device->SetRawDataType(DSP); },
        [&] { device->SetEchoNumber(1); },
        [&] { device->SetTemprature(1); },
        [&] { device->SetDAC(1); },
        [&] { device->SetRegisterParameter(LASER_CTL, RegisterData{}); },
        [&] { device->GetRegisterParameter(STATUS_REG); },
    };
    for (std::size_t i = 0; i < settings.size(); ++i) EXPECT_THROW(settings[i](), InvalidOperation) << i;
    // SaveParameters reports the missing Init by its return value, whereas the settings above
    // throw.
    EXPECT_FALSE(device->SaveParameters());
    EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(LiveScannerTest, LaserAndEchoSettingsAreCheckedAgainstTheirLimitsBeforeSending) {
    // Must come before StartScanner, which writes the limits to the file that Init reads. With
    // this range 1 and 3 echoes are accepted, and 0 and 4 are the nearest refused values.
    params->limit_param.echo_range = {1.0f, 3.0f};
    StartScanner();
    ASSERT_TRUE(device->Init());
    struct LaserCase {
        LaserParameter laser;
        bool accepted;
    };
    // The accepted cases lie on the limits: 0 to 19 for the first value, 1 to 10 for the second, 0
    // to 15 for the third. Each refused case puts one value a single step outside, for example 20
    // for the first or 16 for the third.
    const LaserCase lasers[] = {{{19, 10, 15}, true}, {{0, 1, 0}, true},   {{20, 5, 5}, false},
                                {{5, 0, 5}, false},   {{5, 11, 5}, false}, {{5, 5, 16}, false}};
    for (const LaserCase& c : lasers) {
        const std::size_t before = RequestCount();
        if (c.accepted) {
            EXPECT_NO_THROW(device->SetLaser(c.laser));
            EXPECT_EQ(device->GetLidarParameter().laser.level, c.laser.level);
        } else {
            EXPECT_THROW(device->SetLaser(c.laser), InvalidParameter);
            // An unchanged request count shows that the check comes before the sending, so the
            // scanner never sees a refused value.
            EXPECT_EQ(RequestCount(), before);
        }
    }
    for (int32_t echoes : {1, 3}) {
        EXPECT_NO_THROW(device->SetEchoNumber(echoes));
        EXPECT_EQ(device->GetLidarParameter().echo_num, static_cast<uint32_t>(echoes));
    }
    // Taken anew because the accepted settings above have sent packets. From here on nothing more
    // may be sent, up to the end of the test.
    const std::size_t before = RequestCount();
    EXPECT_THROW(device->SetEchoNumber(0), InvalidParameter);
    EXPECT_THROW(device->SetEchoNumber(4), InvalidParameter);
    EXPECT_EQ(RequestCount(), before);

    ViewParameter below = params->lidar_param.view;
    // Only the first angle is moved out of range. The stored view must keep its old angle, so a
    // refused view may not be stored even in part.
    below.perspectives[0] = -90.0f;
    EXPECT_THROW(device->SetViewSpeed(below), InvalidParameter);
    EXPECT_EQ(device->GetLidarParameter().view.perspectives[0], params->lidar_param.view.perspectives[0]);
    EXPECT_EQ(RequestCount(), before);
}

TEST_F(LiveScannerTest, ASilentOrGarblingScannerFailsTheSettingAndNothingIsStored) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    device->SetDAC(5);  // a good exchange first: its echo stays in the reply buffer
    velkasim::FaultOptions faults;
    faults.silent = true;
    SetFaults(faults);
    std::size_t before = RequestCount();
    // The value is deliberately the same as in the good exchange. Its echo would be byte for byte
    // the one received before, so a device that looked at the old buffer would wrongly succeed.
    EXPECT_THROW(device->SetDAC(5), Timeout) << "an old identical echo is no acknowledgement";
    EXPECT_EQ(RequestCount(), before + 1) << "only the first packet of the setting is sent";
    EXPECT_THROW(device->SetDAC(7), Timeout);
    // Neither failed call may change the stored value: 7 was asked for and timed out, so 5, the
    // last acknowledged value, remains.
    EXPECT_EQ(device->GetLidarParameter().seed_dac, 5u);

    // Clearing the options first leaves one fault active at a time, so that each exception can be
    // traced to its cause.
    faults = {};
    faults.corrupt_echo = true;
    SetFaults(faults);
    // A garbled answer of the right length is reported at once as a receive failure. A short one,
    // further down, is ignored and the wait runs into its time-out.
    EXPECT_THROW(device->SetDAC(9), RecvFailure);
    faults = {};
    faults.short_echo = true;
    SetFaults(faults);
    EXPECT_THROW(device->SetDAC(9), Timeout) << "an echo of the wrong length is not taken as an answer";
    EXPECT_EQ(device->GetLidarParameter().seed_dac, 5u);
}

TEST_F(LiveScannerTest, RegisterReadsReturnTheScannersValueAndFailOnAnEcho) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    const uint32_t expected = server->Register(LASER_CTL);
    // A register that held zero would let a read returning a default value pass unnoticed.
    ASSERT_NE(expected, 0u);
    EXPECT_EQ(device->GetRegisterParameter(LASER_CTL), expected);

    velkasim::FaultOptions faults;
    // The simulator now sends the read request back in place of the value. The device must
    // recognise this and not return part of its own request as a register value.
    faults.echo_reads = true;
    SetFaults(faults);
    EXPECT_THROW(device->GetRegisterParameter(LASER_CTL), RecvFailure);
    faults = {};
    faults.silent = true;
    SetFaults(faults);
    try {
        device->GetRegisterParameter(LASER_CTL);
        ADD_FAILURE() << "no exception";
    } catch (const Timeout& e) {
        // rfind with position 0 can match only at the start of the text, so this is a test for the
        // prefix.
        EXPECT_EQ(std::string(e.what()).rfind("time out before reading register state", 0), 0u) << e.what();
    }
}

TEST_F(LiveScannerTest, ATimeoutNamesTheScannerAndTheUnansweredCommandAsItIsLogged) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    velkasim::FaultOptions silent;
    silent.silent = true;
    SetFaults(silent);
    // The scanner's port is chosen by the system at each run, so the expected text is put together
    // from the port actually in use.
    const std::string scanner = "from 127.0.0.1:" + std::to_string(server->LocalPort());
    struct Case {
        const char* starts_with;
        const char* command;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"time out before receiving response", "to SetDAC, packet 1 of", [&] { device->SetDAC(5); }},
        {"time out before reading register state", "to the read of register 0x",
         [&] { device->GetRegisterParameter(LASER_CTL); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.starts_with);
        // A fresh capture for each case, so that the line found below was logged by this call and
        // not by the one before.
        rangix::test::LogCapture log;
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const Timeout& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << text;
            EXPECT_NE(text.find(scanner), std::string::npos) << text;
            EXPECT_NE(text.find(c.command), std::string::npos) << text;
            // One log line must equal the whole exception text. A user who has only the log then
            // reads the same address and command as the caller.
            const auto lines = log.Lines();
            EXPECT_TRUE(
                std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.text == text; }))
                << "logged as thrown: " << log.Text();
        }
    }
}

// A command that timed out may still be answered, late, while the next one waits for its own answer.
TEST_F(LiveScannerTest, ALateAnswerToATimedOutCommandDoesNotFailTheNextOne) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    const uint32_t register_value = server->Register(LASER_CTL);
    struct Case {
        const char* name;
        velkasim::FaultOptions late;                ///< the first command's answer is held back
        std::function<void()> timed_out, answered;  ///< the command that times out; the next one
    };
    // With hold_answers the simulator takes the command but keeps its answer back until
    // ReleaseHeldAnswers, so the device runs into its time-out while a late answer is still to
    // come.
    velkasim::FaultOptions held;
    held.hold_answers = true;
    velkasim::FaultOptions held_read_echo = held;
    // A held echo of a read request covers the second case, where the stray datagram belongs to a
    // register read and not to a write.
    held_read_echo.echo_reads = true;
    const Case cases[] = {
        {"a late write echo", held, [&] { device->SetDAC(5); }, [&] { device->SetDAC(7); }},
        {"a late echo of a read request", held_read_echo, [&] { device->GetRegisterParameter(LASER_CTL); },
         [&] { EXPECT_EQ(device->GetRegisterParameter(LASER_CTL), register_value); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFaults(c.late);
        EXPECT_THROW(c.timed_out(), Timeout);
        // The next answer comes a little later than the held one, well within the time-out.
        velkasim::FaultOptions delayed;
        delayed.echo_delay = std::chrono::milliseconds(40);
        SetFaults(delayed);
        // Taken after the first command has timed out, so that the difference at the end counts
        // only what arrives during the second one.
        const uint64_t strays = device->GetHealthCounters().stray_replies;
        const std::size_t requests = RequestCount();
        // The second command blocks until it is answered, so it runs on another thread while this
        // one releases the late answer.
        auto next = std::async(std::launch::async, c.answered);
        // The release waits until the second request has reached the simulator. Released earlier,
        // the old answer might arrive before the device is waiting, and the overlap under test
        // would not occur.
        ASSERT_TRUE(WaitFor([&] { return RequestCount() > requests; }));
        server->ReleaseHeldAnswers();
        // get() passes on an exception thrown on the other thread, so a command that failed
        // because of the stray answer fails here.
        EXPECT_NO_THROW(next.get());
        // Exactly one more: the late answer was recognised as not belonging to the waiting
        // command, and the command's own answer was not counted with it.
        EXPECT_EQ(device->GetHealthCounters().stray_replies, strays + 1);
    }
    // The timed-out value 5 was never stored, and its late echo did not replace the acknowledged
    // 7.
    EXPECT_EQ(device->GetLidarParameter().seed_dac, 7u);
}

// The recording goes on through a raw-type change, also one that fails, and no change leaves a file
// without records behind.
TEST_F(LiveScannerTest, SetRawDataTypeKeepsTheRecordingGoingAlsoWhenItFails) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    const fs::path folder = dir.path() / "rec";
    EnableRecording(folder);
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(fs::exists(folder / "Source000000.vk"));

    // A change that succeeds comes first, so that the recording has already gone through one
    // change when the failing one is tried.
    device->SetRawDataType(FPGA);
    EXPECT_TRUE(device->GetRecordingStatus().running);

    velkasim::FaultOptions faults;
    faults.silent = true;
    SetFaults(faults);
    try {
        device->SetRawDataType(DSP);
        ADD_FAILURE() << "no exception";
    } catch (const NetworkIssue& e) {
        // The handler would also catch an exception derived from NetworkIssue, so the exact type
        // is compared separately.
        EXPECT_EQ(typeid(e), typeid(NetworkIssue)) << "the caller sees the base class";
        EXPECT_EQ(std::string(e.what()).rfind("time out before receiving response", 0), 0u) << e.what();
    }
    EXPECT_TRUE(device->GetRecordingStatus().running) << "the recording goes on after the failure";
    // The failed change to DSP must leave the stored type at FPGA, the last one the scanner
    // acknowledged.
    EXPECT_EQ(device->GetLidarParameter().type, FPGA);
    // The simulator answers again, since Stop below has to be acknowledged to return true.
    SetFaults({});
    const uint64_t received = device->GetHealthCounters().datagrams_received;
    // A hundred further datagrams show that the stream still arrives after the failed change, and
    // give the continued recording something to write before Stop ends it.
    ASSERT_TRUE(WaitFor([&] { return device->GetHealthCounters().datagrams_received > received + 100; }));
    ASSERT_TRUE(device->Stop());
    EXPECT_TRUE(device->GetRecordingStatus().Ok()) << device->GetRecordingStatus().last_error;
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_GT(entry.file_size(), sizeof(VelkaFileHeader)) << entry.path() << " holds no record";
}

TEST_F(LiveScannerTest, SaveParametersWritesTheOperatingParametersInForce) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    device->SetDAC(321);
    ASSERT_TRUE(device->SaveParameters());
    // Reading the file into a new object shows that the value reached the disk and not just the
    // device's memory.
    std::shared_ptr<VelkaDeviceParameter> saved;
    ASSERT_TRUE(config::Deserialize(saved, (dir.path() / "config" / LIDAR_PARAMETER_FILE).string()));
    EXPECT_EQ(saved->lidar_param.seed_dac, 321u);
}

// ---------------------------------------------------------------------------------------------------------
// Data path

TEST_F(LiveScannerTest, LiveFramesEqualTheFramesReadBackFromTheDevicesOwnRecording) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    const fs::path folder = dir.path() / "rec";
    EnableRecording(folder);
    FrameLog<PointXYZI> live;
    device->RegisterPointCloudCallback(live.Callback());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] { return live.Count() >= 3; }));
    // Stop comes before the comparison: after it no further frame is added to the log, and the
    // recording is finished and can be read.
    ASSERT_TRUE(device->Stop());
    EXPECT_EQ(device->GetRawDataSavingConfig().path, folder.string());
    ExpectFramesEqualTheRecording(live.Frames(), folder, *params);
}

TEST_F(LiveScannerTest, TwoScannersInOneProcessEachDeliverTheFramesOfTheirOwnRecording) {
    StartScanner();
    // The second scanner: another seed gives other measurements; its device takes a free local port,
    // and the simulator answers it there.
    velkasim::ServerOptions options;
    options.bind = {"127.0.0.1", 0};
    options.host = {"127.0.0.1", VELKA_UDP_DATA_PORT};
    options.seed = 2;
    velkasim::Server second_server(options, *params);
    second_server.Start();
    // The last argument is the local port. With 0 the system picks a free one, which avoids a
    // clash with the first device on the data port.
    Rangix second("127.0.0.1", second_server.LocalPort(), 0);
    EXPECT_EQ(device->GetLocalPort(), VELKA_UDP_DATA_PORT);
    EXPECT_NE(second.GetLocalPort(), 0);
    EXPECT_NE(second.GetLocalPort(), VELKA_UDP_DATA_PORT);

    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(second.Init());
    const fs::path folders[2] = {dir.path() / "rec_a", dir.path() / "rec_b"};
    EnableRecording(folders[0]);
    // EnableRecording serves the fixture's device only, so the second one is configured directly,
    // with a folder of its own.
    second.SetRawDataSavingConfig(
        RawDataSavingConfig(true, RawDataSavingConfig::SPECIFIED, folders[1].string()));
    FrameLog<PointXYZI> live[2];
    device->RegisterPointCloudCallback(live[0].Callback());
    second.RegisterPointCloudCallback(live[1].Callback());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(second.Start());
    // Both devices must deliver while the other is running, so neither is stopped before each has
    // three frames.
    ASSERT_TRUE(WaitFor([&] { return live[0].Count() >= 3 && live[1].Count() >= 3; }));
    ASSERT_TRUE(device->Stop());
    ASSERT_TRUE(second.Stop());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ExpectFramesEqualTheRecording(live[i].Frames(), folders[i], *params);
    }
    // The two streams are told apart: their first frames differ.
    const auto a = live[0].Frames().front();
    const auto b = live[1].Frames().front();
    // The sizes are compared first. When they differ, memcmp is not reached and cannot read past
    // the end of the shorter cloud.
    EXPECT_TRUE(a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size() * sizeof(PointXYZI)) != 0);
    // The second device is reset before its simulator stops, the same order that TearDown keeps
    // for the first.
    second.Reset();
    second_server.Stop();
}

// A lambda is registered as it stands, for the point type it takes; a generic one names its type.
TEST_F(LiveScannerTest, PlainLambdasReceiveFrames) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    std::atomic<int> xyzi{0};
    std::atomic<int> raw{0};
    device->RegisterPointCloudCallback([&](unsigned int, PointCloud<PointXYZI>& cloud) {
        if (!cloud.empty()) ++xyzi;
    });
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] { return xyzi.load() >= 2; }));
    ASSERT_TRUE(device->Stop());

    // An auto parameter gives the compiler no type to deduce, so the point type is named at the
    // call. Reading echo_number in the body also makes the compiler check that the cloud holds raw
    // points.
    device->RegisterPointCloudCallback<PointRawData>([&](unsigned int, auto& cloud) {
        if (!cloud.empty() && cloud[0].echo_number >= 0) ++raw;
    });
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] { return raw.load() >= 2; }));
    ASSERT_TRUE(device->Stop());
}

TEST_F(LiveScannerTest, FrameIdsStartAtZeroInEveryRunAndOnlyTheRawCallbackServesBothTypes) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    FrameLog<PointXYZI> xyzi;
    FrameLog<PointRawData> raw;
    device->RegisterPointCloudCallback(xyzi.Callback());
    device->RegisterPointCloudCallback(raw.Callback());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Empties the log between runs. The ids of the first run would otherwise stand in front of
        // those of the second and break the check for a start at zero.
        raw.Clear();
        ASSERT_TRUE(device->Start());
        ASSERT_TRUE(device->Start()) << "a second Start changes nothing";
        // The second Start returned true, so the thread count is what shows that it did not add
        // another decoding thread.
        EXPECT_EQ(ThreadsNamed("rangix-decode").size(), 1u);
        ASSERT_TRUE(WaitFor([&] { return raw.Count() >= 3; }));
        ASSERT_TRUE(device->Stop());
        ASSERT_TRUE(device->Stop());
        const auto ids = raw.Ids();
        // Each id must equal its position, 0, 1, 2 and so on, which rules out gaps and repeats as
        // well as a wrong start.
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i);
    }
    // With both callbacks registered the raw one is served and the other is never called, in
    // either run.
    EXPECT_EQ(xyzi.Count(), 0u);
    EXPECT_TRUE(ThreadsNamed("rangix-decode").empty());
}

TEST_F(LiveScannerTest, WithoutACallbackPacketsWaitForGetRawData) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    EXPECT_TRUE(device->GetRawData().empty()) << "not started";
    ASSERT_TRUE(device->Start());
    std::vector<std::shared_ptr<RawDataBase>> packets;
    ASSERT_TRUE(WaitFor([&] {
        // The packets are gathered over repeated calls, as one call need not return fifty. The
        // vector shares ownership of them, so they stay valid for the checks after the wait.
        for (auto& p : device->GetRawData()) packets.push_back(p);
        return packets.size() >= 50;
    }));
    for (const auto& p : packets) EXPECT_TRUE(IsVelkaFPGAPacket(p.get(), VELKA_FPGA_RAW_DATA_SIZE));
    ASSERT_TRUE(device->Stop());
}

TEST_F(LiveScannerTest, CallbackExceptionsAreCountedReportedOnceAndTheRunGoesOn) {
    StartScanner();
    // The capture starts before Init, so that a report made at any time in the device's life is
    // seen.
    rangix::test::LogCapture log;
    ASSERT_TRUE(device->Init());
    std::function<void(unsigned int, PointCloud<PointXYZI>&)> throwing = [](unsigned int,
                                                                            PointCloud<PointXYZI>&) {
        throw std::runtime_error("the application's own failure");
    };
    device->RegisterPointCloudCallback(throwing);
    ASSERT_TRUE(device->Start());
    // Three exceptions and not one, because a decoding thread that died or stopped at the first
    // would never get this far.
    ASSERT_TRUE(WaitFor([&] { return device->GetHealthCounters().callback_exceptions >= 3; }));
    ASSERT_TRUE(device->Stop());
    const HealthCounters h = device->GetHealthCounters();
    // The numbers are equal because every call throws, and a frame whose callback threw still
    // counts as delivered.
    EXPECT_EQ(h.callback_exceptions, h.frames_delivered);
    // Destroying the device ends its threads, so nothing it might still log can be missed when the
    // lines are counted.
    device.reset();
    // Each matching line adds 1, as a bool converts to 0 or 1. At least three exceptions were
    // thrown, yet the sum must be 1.
    int reports = 0;
    for (const auto& line : log.Lines())
        reports += line.text.find("the application's own failure") != std::string::npos;
    EXPECT_EQ(reports, 1) << log.Text();
}

TEST_F(LiveScannerTest, ACallbackSeesWhetherItsFrameLostPackets) {
    velkasim::FaultOptions faults;
    // One packet in 25 arrives broken. A frame that spans 300 packets would lose about 12 of them,
    // so a loss is certain in any frame of the usual size.
    faults.bad_marker_every = 25;
    StartScanner(faults);
    ASSERT_TRUE(device->Init());
    std::mutex mutex;
    std::vector<FrameStatus> statuses;
    std::vector<unsigned int> ids;
    std::function<void(unsigned int, PointCloud<PointXYZI>&)> record = [&](unsigned int id,
                                                                           PointCloud<PointXYZI>&) {
        std::lock_guard<std::mutex> lock(mutex);
        // The status is read inside the callback, where it describes the frame being delivered.
        // The comparison with ids[i] below confirms that the two belong together.
        statuses.push_back(device->GetFrameStatus());
        ids.push_back(id);
    };
    device->RegisterPointCloudCallback(record);
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.size() >= 3;
    }));
    ASSERT_TRUE(device->Stop());
    const HealthCounters h = device->GetHealthCounters();
    // The sum covers delivered frames only, while the counters run over the whole run and also
    // include packets outside those frames. It is therefore checked as an upper bound and not for
    // equality.
    uint64_t lost = 0;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i].frame_id, ids[i]);
        EXPECT_GT(statuses[i].packets, 0u);
        lost += statuses[i].packets_lost;
    }
    // Every frame after the first spans at least one broken packet (the scene's frames hold hundreds).
    EXPECT_GT(statuses[1].packets_lost, 0u);
    // Broken packets are lost every run; a loaded machine may add kernel drops and queue discards.
    EXPECT_LE(lost, h.bad_markers + h.kernel_drops + h.packets_discarded);
    EXPECT_EQ(h.frames_delivered, statuses.size());
}

TEST_F(LiveScannerTest, InDspModeTheHandlingThreadSleepsAndStillStopsAtOnce) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    FrameLog<PointXYZI> frames;
    device->RegisterPointCloudCallback(frames.Callback());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] { return frames.Count() >= 1; }));
    device->SetRawDataType(DSP);
    // Packets are no longer taken by the handling thread, so they pile up for GetRawData.
    ASSERT_TRUE(WaitFor([&] { return device->GetRawData().size() >= 10; }));
    // The first of two samples of the same thread. The CPU time it used while packets went by is
    // the difference between them.
    const auto decoder = ThreadsNamed("rangix-decode");
    ASSERT_EQ(decoder.size(), 1u);
    const uint64_t queued = device->GetHealthCounters().packets_queued;
    // At the simulator's 2000 packets a second, 400 more packets take 0.2 s. Measuring by packets
    // also proves that the stream was running while the thread slept.
    ASSERT_TRUE(WaitFor([&] { return device->GetHealthCounters().packets_queued >= queued + 400; }));
    const auto later = ThreadsNamed("rangix-decode");
    ASSERT_EQ(later.size(), 1u);
    // Some 200 ms of stream went by; a thread polling for the mode would have used most of it.
    EXPECT_LE(later[0].cpu_ticks - decoder[0].cpu_ticks, 3u);
    // S is the state Linux shows for a thread in interruptible sleep, that is, one waiting to be
    // woken.
    EXPECT_EQ(later[0].state, 'S');
    ASSERT_TRUE(device->Stop());
    EXPECT_TRUE(ThreadsNamed("rangix-decode").empty());
}

TEST_F(LiveScannerTest, SettingsMayChangeWhileFramesAreDecodedAndRecorded) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    EnableRecording(dir.path() / "rec");
    FrameLog<PointXYZI> frames;
    device->RegisterPointCloudCallback(frames.Callback());
    ASSERT_TRUE(device->Start());
    for (uint32_t i = 0; i < 20; ++i) {
        // The three values stay within their limits for every i: 0 to 19, 1 to 10 and 0 to 15. The
        // last round has i = 19 and sends 19, 10 and 3, which is why the level is 19 at the end.
        device->SetLaser({i % 20, 1 + i % 10, i % 16});
        device->SetEchoNumber(1);
        device->SetViewSpeed(params->lidar_param.view);
    }
    ASSERT_TRUE(WaitFor([&] { return frames.Count() >= 2; }));
    ASSERT_TRUE(device->Stop());
    EXPECT_EQ(device->GetLidarParameter().laser.level, 19u);
}

TEST_F(LiveScannerTest, AStopRequestedFromTheCallbackEndsTheRun) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    std::atomic<int> calls{0};
    std::function<void(unsigned int, PointCloud<PointXYZI>&)> stop_after_two = [&](unsigned int,
                                                                                   PointCloud<PointXYZI>&) {
        if (++calls == 2) device->Stop();
    };
    device->RegisterPointCloudCallback(stop_after_two);
    ASSERT_TRUE(device->Start());
    // Two waits are needed. The stop is requested on the decoding thread, which cannot have ended
    // before its own callback returns, so the flag may clear before the thread is gone.
    ASSERT_TRUE(WaitFor([&] { return !device->IsStarted(); }));
    ASSERT_TRUE(WaitFor([&] { return ThreadsNamed("rangix-decode").empty(); }));
    // Checked once the thread has ended, so that a third call can no longer come in after the
    // comparison.
    EXPECT_EQ(calls.load(), 2);
    ASSERT_TRUE(device->Start()) << "the device can run again";
    // The counter goes on from 2, so the third call no longer meets the condition and the new run
    // is not stopped by the callback.
    ASSERT_TRUE(WaitFor([&] { return calls.load() >= 3; }));
}

TEST_F(LiveScannerTest, DestroyingAStartedScannerEndsEveryThreadOfIt) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    EnableRecording(dir.path() / "rec");
    FrameLog<PointXYZI> frames;
    device->RegisterPointCloudCallback(frames.Callback());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] { return frames.Count() >= 1; }));
    // The count depends on both a recording and a started device. It also makes sure that there
    // are threads to end when the device is destroyed below.
    EXPECT_EQ(ThreadsNamed("rangix-").size(), 3u) << "receive, handling and recorder threads";
    device.reset();
    EXPECT_TRUE(ThreadsNamed("rangix-").empty());
    EXPECT_FALSE(server->Streaming()) << "the scanner was told to stop";
}

// The scanner streams to port 2368 whatever the host does, so a device that left the port would lose it.
TEST_F(LiveScannerTest, TheSocketStaysOnTheDataPortThroughAFailedInitAndAReset) {
    // Set before StartScanner, which passes it to the simulator. From then on the stream goes to
    // the data port even if a device were to send from another one.
    fixed_host = true;
    velkasim::FaultOptions silent;
    silent.silent = true;
    StartScanner(silent);
    ASSERT_FALSE(device->Init());
    SetFaults({});
    struct Step {
        const char* after;
        std::function<void()> prepare;
    };
    // The failed Init above is the state the first step needs, so its prepare does nothing. The
    // second step resets a device that has run and been stopped.
    const Step steps[] = {{"a failed Init", [] {}}, {"a Reset", [&] { device->Reset(); }}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.after);
        step.prepare();
        ASSERT_TRUE(device->Init());
        EXPECT_EQ(device->GetLocalPort(), VELKA_UDP_DATA_PORT);
        EXPECT_FALSE(PortIsFree(VELKA_UDP_DATA_PORT)) << "the device holds its data port";
        FrameLog<PointXYZI> frames;
        // Registered anew in each step and before Start, since the callback of the previous step
        // points to a log that no longer exists.
        device->RegisterPointCloudCallback(frames.Callback());
        ASSERT_TRUE(device->Start());
        ASSERT_TRUE(WaitFor([&] { return frames.Count() >= 1; }));
        ASSERT_TRUE(device->Stop());
    }
}

TEST_F(LiveScannerTest, InitFailsAndSaysWhyWhenAnotherProgramTookTheDataPortAfterAReset) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    device->Reset();
    {
        // The block limits how long the port is taken. The holder can bind it because Reset has
        // released it, and the end of the block frees it for the Init that must succeed.
        PortHolder other(VELKA_UDP_DATA_PORT);
        ASSERT_TRUE(other.Bound());
        rangix::test::LogCapture log;
        EXPECT_FALSE(device->Init());
        EXPECT_NE(log.Text().find("cannot bind local UDP port 2368 again"), std::string::npos) << log.Text();
        EXPECT_TRUE(ThreadsNamed("rangix-").empty());
    }
    ASSERT_TRUE(device->Init()) << "the port is free again";
    EXPECT_FALSE(PortIsFree(VELKA_UDP_DATA_PORT));
}

TEST_F(LiveScannerTest, ASecondLiveScannerOnATakenPortIsRefusedWithThePortAndHowToFindItsHolder) {
    StartScanner();
    try {
        // Without a third argument the device asks for the data port, which the fixture's device
        // holds. The refusal comes from the constructor, before any Init.
        Rangix second("127.0.0.1", server->LocalPort());
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        const std::string text = e.what();
        for (const char* part : {"local UDP data port 2368", "another program", "ss -ulnp"})
            EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
        EXPECT_NE(text.find(e.code().message()), std::string::npos) << "the system's message: " << text;
    }
}

TEST_F(LiveScannerTest, PortsAboveTheUdpRangeAreRefusedInsteadOfTruncated) {
    // Cut down to 16 bits, 65536 + 2369 would become 2369 and 65536 + 2368 would become 2368, both
    // usable ports. The device must refuse them and not silently use the remainder.
    EXPECT_THROW(Rangix("127.0.0.1", 65536 + 2369, 0), std::invalid_argument);
    EXPECT_THROW(Rangix("127.0.0.1", 2369, 65536 + VELKA_UDP_DATA_PORT), std::invalid_argument);
    // StartScanner was not called, so no device of the fixture holds the port and only a leftover
    // of the failed constructions could.
    EXPECT_TRUE(PortIsFree(VELKA_UDP_DATA_PORT)) << "nothing was bound";
}

uint32_t SystemReceiveBufferLimit() {
    // Stays 0 when the file cannot be read. The lower bound in the test below is then 0 as well
    // and demands nothing.
    uint32_t limit = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
    return limit;
}

TEST_F(LiveScannerTest, TheReceiveBufferIsTheOneAskedForAtEachInitOrAShortfallIsLogged) {
    StartScanner();
    rangix::test::LogCapture log;
    EXPECT_EQ(device->GetReceiveBufferSize(), 0u) << "nothing granted before Init";
    // Zero and the first value beyond the largest 32-bit signed integer, 2147483647, are both
    // refused.
    for (const uint32_t bytes : {0u, 0x80000000u})
        EXPECT_THROW(device->SetReceiveBufferSize(bytes), std::invalid_argument) << bytes;

    for (const uint32_t asked : {1048576u, 6u * 1048576u}) {
        SCOPED_TRACE(asked);
        if (asked != 1048576u) device->SetReceiveBufferSize(asked);  // the first round is the default
        // The size is applied by Init, so the device goes through Reset and Init for the new
        // request to take effect.
        device->Reset();
        ASSERT_TRUE(device->Init());
        // The grant may fall between the smaller of request and system limit, and the request
        // itself. With a limit of 212992 and 1048576 asked for, anything from 212992 to 1048576
        // passes, and less than the full amount must appear in the log.
        const uint32_t granted = device->GetReceiveBufferSize();
        // Without CAP_NET_ADMIN the system's limit caps the grant, and the log says so.
        EXPECT_GE(granted, std::min(asked, SystemReceiveBufferLimit()));
        EXPECT_LE(granted, asked);
        if (granted < asked) {
            EXPECT_NE(log.Text().find(std::to_string(asked)), std::string::npos) << log.Text();
        }
    }
}

}  // namespace
}  // namespace tovan::lidar

namespace tovan::lidar {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Recording folders as applications name them

TEST_F(LiveScannerTest, RelativeRecordingFoldersAreJudgedByTheNamesTheyBring) {
    // A working directory with names the folder rule would refuse on their own: one character, a dot.
    const fs::path work = dir.path() / "d" / ".ros" / "ws";
    fs::create_directories(work / "config");
    StartScanner();
    // The device looks for ./config, and StartScanner has written it under the outer directory.
    // The files are written again below work before the process changes to it.
    velkasim::WriteParameterFiles(work / "config", *params);
    fs::current_path(work);
    ASSERT_TRUE(device->Init());
    struct Case {
        const char* path;
        fs::path expected;
    };
    // The results are resolved against work. From d/.ros/ws, for example, ../rec leads to
    // d/.ros/rec, although .ros is a name that the folder rule would refuse if it were given.
    const Case cases[] = {
        {"rec", work / "rec"},
        {"./rec", work / "rec"},
        {"../rec", work.parent_path() / "rec"},
        {"rec/nested/", work / "rec" / "nested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        device->SetRawDataSavingConfig(RawDataSavingConfig(true, RawDataSavingConfig::SPECIFIED, c.path));
        // The configuration keeps the folder relative, so that a restart judges the same names again.
        for (int start = 0; start < 2; ++start) {
            ASSERT_TRUE(device->Start()) << "start " << start;
            ASSERT_TRUE(device->Stop());
            // The configuration must still hold the text as given, while the recording status
            // below names the absolute, normalised folder.
            EXPECT_EQ(device->GetRawDataSavingConfig().path, c.path);
            EXPECT_EQ(device->GetRecordingStatus().folder, c.expected.lexically_normal().string());
        }
        EXPECT_TRUE(fs::exists(c.expected / "Source000000.vk"));
    }
}

// A recording started before the device (StartSaveRawData, then Start a second later) goes on in its
// folder, and the configuration names that folder, not the one a new start would have made.
TEST_F(LiveScannerTest, TheSavingConfigurationNamesTheFolderThatHoldsTheRecords) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    device->SetRawDataSavingConfig(RawDataSavingConfig(true, RawDataSavingConfig::EVERY_START, ""));
    ASSERT_TRUE(device->StartSaveRawData());
    const std::string first = device->GetRawDataSavingConfig().path;
    const std::string second = GetDateTimeString(DATE_WITH_TIME);
    // Waits for the time text to change. Within the same second a new folder would get the same
    // name as the first, and a wrongly created one would go unnoticed.
    ASSERT_TRUE(WaitFor([&] { return GetDateTimeString(DATE_WITH_TIME) != second; }));
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(device->Stop());
    // Start came after the recording had begun, so it must neither move the recording nor replace
    // the path in the configuration.
    EXPECT_EQ(device->GetRawDataSavingConfig().path, first);
    EXPECT_EQ(device->GetRecordingStatus().folder, first);
    // Counts the entries next to the recording's folder. One entry means that Start did not create
    // another folder, even an empty one.
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(first).parent_path()))
        ++folders;
    EXPECT_EQ(folders, 1u) << "a second, empty folder";
}

TEST_F(LiveScannerTest, ARecordingThatCannotStartFailsStartAndSaysWhereAndWhy) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    std::ofstream(dir.path() / "plain-file") << "not a folder";
    struct Case {
        const char* why;
        std::string path;
        std::string logged;
    };
    // The file system under /proc lets no one create a folder, not even root, so the second case
    // fails whatever rights the tests run with.
    const Case cases[] = {
        {"a regular file", (dir.path() / "plain-file").string(), "it is not a folder"},
        {"a folder that cannot be created", "/proc/self/rec", "Failed to create directories"},
        {"an illegal name", (dir.path() / "sc:ans").string(), "Illegal path"},
    };
    FrameLog<PointXYZI> frames;
    device->RegisterPointCloudCallback(frames.Callback());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        rangix::test::LogCapture log;
        device->SetRawDataSavingConfig(RawDataSavingConfig(true, RawDataSavingConfig::SPECIFIED, c.path));
        EXPECT_FALSE(device->Start());
        EXPECT_FALSE(device->IsStarted());
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
        // For the illegal name only the reason is looked for. The other two cases must also name
        // the path in the log.
        if (c.logged != "Illegal path") {
            EXPECT_NE(log.Text().find(c.path), std::string::npos) << log.Text();
        }
    }
    // A default configuration turns the recording off. The start that follows shows that the
    // failed attempts left the device usable.
    device->SetRawDataSavingConfig(RawDataSavingConfig());
    ASSERT_TRUE(device->Start()) << "without recording the device starts";
    ASSERT_TRUE(WaitFor([&] { return frames.Count() >= 1; }));
}

// ---------------------------------------------------------------------------------------------------------
// What a robot's application relies on

TEST_F(LiveScannerTest, AFrameCarriesTheReceiveTimesOfItsFirstAndLastPackets) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    std::mutex mutex;
    std::vector<FrameStatus> statuses;
    std::function<void(unsigned int, PointCloud<PointXYZI>&)> record = [&](unsigned int,
                                                                           PointCloud<PointXYZI>&) {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(device->GetFrameStatus());
    };
    device->RegisterPointCloudCallback(record);
    // Taken before Start, so that no packet of the run can be older. Its counterpart is taken
    // after Stop, when no packet of a delivered frame can be newer.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.size() >= 3;
    }));
    ASSERT_TRUE(device->Stop());
    const auto after = std::chrono::system_clock::now();
    const auto ns = [](std::chrono::system_clock::time_point t) {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(statuses[i].first_packet_time_ns, ns(before));
        EXPECT_LE(statuses[i].last_packet_time_ns, ns(after));
        // Strictly less, so a frame must have at least two packets with different receive times.
        EXPECT_LT(statuses[i].first_packet_time_ns, statuses[i].last_packet_time_ns);
        if (i > 0) {
            // Frames do not overlap in time: each begins with a packet received later than the
            // last one of the frame before.
            EXPECT_GT(statuses[i].first_packet_time_ns, statuses[i - 1].last_packet_time_ns);
        }
    }
}

TEST_F(LiveScannerTest, ACallbackRegisteredAfterStartIsCalled) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->Start());
    FrameLog<PointXYZI> frames;
    // The stream is already running here, so the device has to take up a callback in mid-run and
    // not only at Start.
    device->RegisterPointCloudCallback(frames.Callback());
    ASSERT_TRUE(WaitFor([&] { return frames.Count() >= 2; }));
    ASSERT_TRUE(device->Stop());
}

TEST_F(LiveScannerTest, StopEndsTheLocalDataPathEvenWhenTheScannerDoesNotAcknowledge) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    EnableRecording(dir.path() / "rec");
    FrameLog<PointXYZI> frames;
    device->RegisterPointCloudCallback(frames.Callback());
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(WaitFor([&] { return frames.Count() >= 1; }));
    velkasim::FaultOptions silent;
    silent.silent = true;
    // The scanner falls silent only after a frame has come through, so the decoding and recording
    // threads are running when Stop is called.
    SetFaults(silent);
    // False refers to the missing acknowledgement alone. The flag and both local threads must have
    // ended all the same by the time Stop returns.
    EXPECT_FALSE(device->Stop()) << "the scanner did not acknowledge the stop command";
    EXPECT_FALSE(device->IsStarted());
    EXPECT_TRUE(ThreadsNamed("rangix-decode").empty());
    EXPECT_TRUE(ThreadsNamed("rangix-record").empty());
}

TEST_F(LiveScannerTest, SetRawDataTypeResumesTheRecordingInTheFolderItWasIn) {
    StartScanner();
    ASSERT_TRUE(device->Init());
    EnableRecording(dir.path() / "first");
    ASSERT_TRUE(device->Start());
    // Takes effect at the next Start, not in the middle of this recording.
    EnableRecording(dir.path() / "second");
    // The recording has to resume in the folder it was in. Taking the folder from the
    // configuration again would move it to the second one.
    device->SetRawDataType(FPGA);
    ASSERT_TRUE(device->Stop());
    EXPECT_EQ(device->GetRecordingStatus().folder, (dir.path() / "first").string());
    EXPECT_TRUE(fs::exists(dir.path() / "first" / "Source000000.vk"));
    // The second folder must not even have been created, since no Start followed the change of
    // configuration.
    EXPECT_FALSE(fs::exists(dir.path() / "second"));
}

}  // namespace
}  // namespace tovan::lidar
