// The live scanner as the Python class LiveScanner.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <rangix/devices/LiveScanner.h>
#include <boost/uuid/uuid_io.hpp>

#include "Bindings.h"
#include "DeviceHandle.h"
#include "PathText.h"
#include "Records.h"

namespace rangix::python {
namespace {

using namespace pybind11::literals;
namespace lidar = tovan::lidar;

// Joins one library scanner to the frame dispatch and lifecycle calls inherited from DeviceHandle.
// The methods here add two things to the base: the choice of point type, made once at
// construction, and a warning when a recording that Stop or StopSaving ends has lost records. The
// binding functions below reach the device through Unlocked, Scanner or Lifecycle.
class LiveScanner : public DeviceHandle<lidar::Rangix> {
  public:
    LiveScanner(const std::string& ip_address, uint32_t port, bool raw, std::size_t queue_size,
                uint32_t local_port)
        // The library refuses a port above 65535 (std::invalid_argument, a ValueError here).
        : DeviceHandle(queue_size, std::make_shared<lidar::Rangix>(ip_address, port, local_port), "scanner",
                       [](lidar::Rangix& d) { d.Reset(); }),
          m_raw(raw) {
        // The base is already built, so both the device and m_dispatch exist here. Just one of the
        // two callbacks is registered, and it holds a reference to the dispatch, so frames have
        // somewhere to go before init() is ever called.
        if (raw) {
            Get().RegisterPointCloudCallback<lidar::PointRawData>(
                m_dispatch->DeviceCallback<lidar::PointRawData>());
        } else {
            Get().RegisterPointCloudCallback<lidar::PointXYZI>(
                m_dispatch->DeviceCallback<lidar::PointXYZI>());
        }
    }

    /// Runs a call of the device that may wait for the scanner or a device lock, with the GIL released.
    template <class Call>
    auto Unlocked(Call call) {
        // The result is constructed before this guard is destroyed, that is, still without the
        // GIL. So neither the call nor its result may involve Python objects: callers return C++
        // values and convert them afterwards.
        py::gil_scoped_release unlocked;
        return call(Get());
    }

    void Init() { InitDevice(); }
    void Start() { StartDevice(); }
    void Stop() {
        // Read before the halt, because the status afterwards could not tell a recording that this
        // stop ended from one that had ended earlier. Without it, a second stop() could warn again
        // about the same old losses.
        const bool recording = Unlocked([](lidar::Rangix& d) { return d.GetRecordingStatus().running; });
        // If this throws, the warning below is skipped and the caller sees just the exception.
        HaltDevice("stop", "stopping the scanner", [](lidar::Rangix& d) { return d.Stop(); });
        if (recording) WarnOfRecordingLoss();
    }

    void StopSaving() {
        // The flag is read before the stop and returned past it, so it tells whether there was a
        // recording to end. Calling this with none running gives no warning, even if the previous
        // recording lost records.
        const bool recording = Unlocked([](lidar::Rangix& d) {
            const bool running = d.GetRecordingStatus().running;
            d.StopSaveRawData();
            return running;
        });
        if (recording) WarnOfRecordingLoss();
    }

    void Reset() {
        // HaltDevice expects a call that answers whether it succeeded, as Stop does; the reset
        // gives no such answer here, hence the constant true. A failure can show itself only as an
        // exception.
        HaltDevice("reset", "resetting the scanner", [](lidar::Rangix& d) {
            d.Reset();
            return true;
        });
    }

    // Access to the device without releasing the GIL. It suits short getters; a call that may wait
    // for the scanner or a device lock belongs in Unlocked, or it would hold up every other Python
    // thread meanwhile.
    lidar::Rangix& Scanner() { return Get(); }
    bool Raw() const { return m_raw; }

  private:
    /// GIL held: a RecordingLossWarning when the recording that just ended lost records or a file failed.
    /// A warning rather than an exception: the device has stopped either way, and the records written are
    /// good; an application that must not go on turns the warning into an error with the warnings filter.
    void WarnOfRecordingLoss() {
        // Fetched again after the recording has ended, rather than kept from the earlier check, so
        // that losses during the stop itself are counted too.
        const lidar::RecordingStatus s = Unlocked([](lidar::Rangix& d) { return d.GetRecordingStatus(); });
        if (s.Ok()) return;
        // The total is what was lost plus what was written: 3 lost and 997 written reads as "lost
        // 3 of 1000 records".
        const std::string message =
            "the recording in " + s.folder + " lost " + std::to_string(s.lost_records) + " of " +
            std::to_string(s.lost_records + s.records_written) + " records: " + s.last_error;
        const py::object category = py::module_::import("rangix.errors").attr("RecordingLossWarning");
        // A nonzero result means that the warnings filter turned the warning into an exception,
        // which is then already set in Python; error_already_set carries it out through the C++
        // frames. By then the device has been stopped, so the exception undoes nothing.
        if (PyErr_WarnEx(category.ptr(), message.c_str(), 2) != 0) throw py::error_already_set();
    }

    // Set once and only read afterwards, because the callback registered in the constructor fixes
    // the point type for the object's life.
    bool m_raw;
};

// Builds Python objects, so the GIL must be held; callers fetch the status without it first and
// pass the finished copy. "ok" is computed from the status at this moment and is not a field of
// its own.
py::dict RecordingStatusDict(const lidar::RecordingStatus& s) {
    return py::dict("running"_a = s.running, "folder"_a = s.folder, "file"_a = s.file, "files"_a = s.files,
                    "records_written"_a = s.records_written, "bytes_written"_a = s.bytes_written,
                    "lost_records"_a = s.lost_records, "lost_bytes"_a = s.lost_bytes,
                    "last_error"_a = s.last_error, "ok"_a = s.Ok());
}

// The library's counters come from a single call, while those of the dispatch are read afterwards,
// so under load the two groups may be a few frames apart. "frames_dropped" is counted by the
// dispatch alone, since the library knows nothing of the Python queue.
py::dict Health(LiveScanner& scanner) {
    const lidar::HealthCounters h = scanner.Scanner().GetHealthCounters();
    const FrameDispatch& d = scanner.Dispatch();
    return py::dict(
        "datagrams_received"_a = h.datagrams_received, "packets_queued"_a = h.packets_queued,
        "packets_discarded"_a = h.packets_discarded, "bad_markers"_a = h.bad_markers,
        "unexpected_length"_a = h.unexpected_length, "not_started"_a = h.not_started,
        "kernel_drops"_a = h.kernel_drops, "receive_errors"_a = h.receive_errors,
        "packets_decoded"_a = h.packets_decoded, "frames_delivered"_a = h.frames_delivered,
        "callback_exceptions"_a = h.callback_exceptions + d.CallbackExceptions(),
        "command_replies"_a = h.command_replies, "stray_replies"_a = h.stray_replies,
        "packets_recorded"_a = h.packets_recorded, "recording_lost_records"_a = h.recording_lost_records,
        "recording_lost_bytes"_a = h.recording_lost_bytes,
        "discarded_before_connect"_a = h.discarded_before_connect,
        "receive_time_fallbacks"_a = h.receive_time_fallbacks, "frames_dropped"_a = d.FramesDropped());
}

py::list RawPackets(LiveScanner& scanner) {
    // The packets are collected without the GIL and turned into Python objects only once it is
    // held again. The vector keeps them alive during the loop; with nothing queued the list is
    // empty.
    const auto packets = scanner.Unlocked([](lidar::Rangix& d) { return d.GetRawData(); });
    py::list out;
    for (const auto& packet : packets) {
        // The length is passed explicitly, so zero bytes inside a packet do not cut it short. It
        // is the same for each packet, which must therefore hold at least that many bytes. The
        // bytes object has its own copy, independent of the packet's lifetime.
        out.append(py::bytes(reinterpret_cast<const char*>(packet.get()), lidar::VELKA_FPGA_RAW_DATA_SIZE));
    }
    return out;
}

constexpr const char* kLiveScannerDoc = R"doc(A live Velka scanner, addressed by IP address and UDP port.

Its socket binds local UDP port ``local_port`` (2368 unless given; 0: any free port) on construction and
keeps it; OSError when the port is taken. Several scanners in one process each need a port of their own,
each scanner set to stream to it. init() loads the three parameter files from ./config (the working
directory's config folder), derives the calibration, connects and configures the scanner; start() begins
decoding frames; stop() ends it; reset() (also on leaving a with block) ends every thread.

Frames arrive either at a callback set with on_frame(callback), called as callback(frame_id, frame) on the
device's thread, or, without a callback, through frames(timeout), a blocking iterator. A frame is a numpy
structured array of XYZI_DTYPE, or of RAW_DTYPE with ``raw=True``. An exception raised by the callback is
reported through sys.unraisablehook and counted in health()["callback_exceptions"]; the device goes on.
When no one takes the frames, at most ``queue_size`` wait and older ones are dropped (counted in
health()["frames_dropped"]).
Inside a callback or signal of the device, init(), start(), stop() and reset() raise RuntimeError (they
would wait for the thread the callback runs on); signal the thread that owns the device instead.

    with rangix.LiveScanner("192.168.1.10", 2369) as scanner:
        scanner.init()
        scanner.start()
        for frame in scanner.frames(timeout=2.0):
            print(len(frame))
)doc";

}  // namespace

void BindLiveScanner(py::module_& m) {
    // Must be registered before SavingConfig: the default value of its "rule" argument is
    // converted to a Python object while the constructor is being defined, and that fails for an
    // enum pybind11 does not know yet.
    py::enum_<lidar::RawDataSavingConfig::FolderRule>(m, "FolderRule", "Where a live scanner records.")
        .value("DEFAULT", lidar::RawDataSavingConfig::DEFAULT, "raw_data/<date> in the working directory")
        .value("SPECIFIED", lidar::RawDataSavingConfig::SPECIFIED, "the folder given as path")
        .value("EVERY_START", lidar::RawDataSavingConfig::EVERY_START,
               "raw_data/<date and time> in the working directory");
    py::class_<lidar::RawDataSavingConfig>(m, "SavingConfig", "Whether and where a live scanner records.")
        .def(py::init([](bool saving_enabled, lidar::RawDataSavingConfig::FolderRule rule,
                         const std::filesystem::path& path) {
                 // The library keeps the folder as a string, so the path is converted on the way
                 // in here and in the setter below, and the getter decodes it again. That is why
                 // "path" is a property with two functions and not a plain field.
                 return lidar::RawDataSavingConfig(saving_enabled, rule, path.string());
             }),
             "saving_enabled"_a = false, "rule"_a = lidar::RawDataSavingConfig::DEFAULT, "path"_a = "")
        .def_readwrite("saving_enabled", &lidar::RawDataSavingConfig::saving_enabled)
        .def_readwrite("rule", &lidar::RawDataSavingConfig::rule)
        .def_property(
            "path", [](const lidar::RawDataSavingConfig& c) { return DecodePath(c.path); },
            [](lidar::RawDataSavingConfig& c, const std::filesystem::path& path) { c.path = path.string(); },
            "folder for SPECIFIED; after a recording started, the folder used (a relative SPECIFIED one as "
            "given)")
        .def_readwrite(
            "backlog_budget", &lidar::RawDataSavingConfig::backlog_budget,
            "bytes of records that may wait for a slow disk before records are dropped (and counted)")
        .def("__repr__", [](py::handle self) {
            return DescribeRecord(self, {"saving_enabled", "rule", "path"});
        });

    py::class_<LiveScanner> scanner(m, "LiveScanner", kLiveScannerDoc, CollectedDevice<LiveScanner>());
    // Leaving a with block goes through LiveScanner::Reset, the same way as an explicit reset(),
    // and not straight to the device's own Reset, so HaltDevice has its part in both.
    DefContextManager(scanner, [](LiveScanner& s) { s.Reset(); });
    scanner
        .def(py::init<const std::string&, uint32_t, bool, std::size_t, uint32_t>(), "ip_address"_a, "port"_a,
             py::kw_only(), "raw"_a = false, "queue_size"_a = 8, "local_port"_a = lidar::VELKA_UDP_DATA_PORT)
        .def("init", &LiveScanner::Init,
             "Loads ./config, connects and configures the scanner; raises DeviceIssue with the reason.")
        .def("start", &LiveScanner::Start, "Begins decoding frames (and recording, when enabled).")
        .def("stop", &LiveScanner::Stop,
             "Stops the scanner and the decoding; raises DeviceIssue when the stop command fails. Warns with "
             "rangix.errors.RecordingLossWarning when the recording it ends lost records.")
        .def("reset", &LiveScanner::Reset, "Ends every thread; init() may be called again.")
        .def(
            "on_frame",
            [](LiveScanner& s, py::object callback) { s.Dispatch().Callback().Set(std::move(callback)); },
            "callback"_a, "Frames go to callback(frame_id, frame) on the device's thread; None: to frames().")
        .def(
            "frames",
            [](LiveScanner& s, std::optional<double> timeout, bool with_ids) {
                // The iterator shares the dispatch and holds no reference to the scanner object.
                // The timeout is checked in its constructor, so a negative one raises at the call
                // of frames() and not at the first step of the loop.
                return FrameIterator(s.SharedDispatch(), timeout, with_ids);
            },
            "timeout"_a = py::none(), "with_ids"_a = false,
            R"doc(Iterates over the frames as they arrive (without a callback set).

Waits at most ``timeout`` seconds for each frame (TimeoutError), forever with None or inf (ValueError
when negative or NaN); Ctrl-C raises KeyboardInterrupt. Ends when the
scanner is stopped. With ``with_ids=True`` it yields (frame_id, frame) pairs.)doc")
        .def("health", &Health, "The data path's counters as a dict.")
        .def(
            "frame_status",
            [](LiveScanner& s) {
                // Only the inner call runs without the GIL; the dict is built after Unlocked has
                // returned and the GIL is held again. The same order is used for the recording
                // status below.
                return FrameStatusDict(s.Unlocked([](lidar::Rangix& d) { return d.GetFrameStatus(); }));
            },
            "In a frame callback: the frame being delivered (packets, packets lost, first and last packet "
            "receive times in ns since 1970 UTC); elsewhere the last one.")
        .def_property_readonly("started", [](LiveScanner& s) { return s.Scanner().IsStarted(); })
        .def_property_readonly("raw", &LiveScanner::Raw, "whether frames carry the raw measurement fields")
        .def_property_readonly("device_id",
                               [](LiveScanner& s) {
                                   // The id crosses over as text, which uuid.UUID parses, so
                                   // Python code gets a standard UUID object. A new one is made at
                                   // each access, so compare with == and not with "is".
                                   return py::module_::import("uuid").attr("UUID")(
                                       boost::uuids::to_string(s.Scanner().GetDeviceId()));
                               })
        .def_property_readonly("ip_address", [](LiveScanner& s) { return s.Scanner().GetIPAddress(); })
        .def_property_readonly("port", [](LiveScanner& s) { return s.Scanner().GetPortNum(); })
        .def_property_readonly(
            "local_port", [](LiveScanner& s) { return s.Scanner().GetLocalPort(); },
            "the local UDP data port the scanner streams to")
        .def(
            "set_receive_buffer_size",
            [](LiveScanner& s, uint32_t size) { s.Scanner().SetReceiveBufferSize(size); }, "size"_a,
            "The socket receive buffer (bytes) asked for at the next init(): 1 MiB unless set. A larger one "
            "carries the stream through longer pauses of the machine; ValueError for 0 or 2**31 and above.")
        .def_property_readonly(
            "receive_buffer_size", [](LiveScanner& s) { return s.Scanner().GetReceiveBufferSize(); },
            "the receive buffer (bytes) the kernel granted at the last init(); 0 before it")
        .def_property_readonly(
            "lidar_parameter",
            [](LiveScanner& s) {
                // Changing a field of the result leaves the scanner as it is; the set_ methods
                // below are what change its settings.
                return LidarParameter(s.Unlocked([](lidar::Rangix& d) { return d.GetLidarParameter(); }));
            },
            "a copy of the operating settings in force")
        .def(
            "save_parameters",
            [](LiveScanner& s) {
                // The result of the save is returned to Lifecycle together with a name for the
                // action. The setters below differ: their lambdas return nothing, so a failure
                // there reaches Python only as an exception.
                s.Lifecycle("saving the parameters", [&] { return s.Scanner().SaveParameters(); });
            },
            "Writes the operating settings to ./config/LidarParameter.xml; raises DeviceIssue.")
        .def(
            "set_view_speed",
            [](LiveScanner& s, const ViewParameter& v) {
                // The captured reference stays valid because Unlocked runs the lambda before it
                // returns, while the call's argument still holds the object. The same goes for the
                // other setters.
                s.Unlocked([&](lidar::Rangix& d) { d.SetViewSpeed(v); });
            },
            "view"_a)
        .def(
            "set_laser",
            [](LiveScanner& s, const LaserParameter& l) {
                s.Unlocked([&](lidar::Rangix& d) { d.SetLaser(l); });
            },
            "laser"_a)
        .def(
            "set_scan_mode",
            [](LiveScanner& s, ScanMode mode) { s.Unlocked([&](lidar::Rangix& d) { d.SetScanMode(mode); }); },
            "mode"_a)
        .def(
            "set_raw_data_type",
            [](LiveScanner& s, RawDataType type) {
                s.Unlocked([&](lidar::Rangix& d) { d.SetRawDataType(type); });
            },
            "type"_a)
        .def(
            "set_echo_number",
            [](LiveScanner& s, int32_t n) { s.Unlocked([&](lidar::Rangix& d) { d.SetEchoNumber(n); }); },
            "echo_number"_a)
        .def(
            "set_temprature",
            [](LiveScanner& s, uint32_t t) { s.Unlocked([&](lidar::Rangix& d) { d.SetTemprature(t); }); },
            "temprature"_a)
        .def(
            "set_dac",
            [](LiveScanner& s, uint32_t dac) { s.Unlocked([&](lidar::Rangix& d) { d.SetDAC(dac); }); },
            "dac"_a)
        .def(
            "set_register",
            [](LiveScanner& s, uint16_t address, const std::vector<int64_t>& parameters) {
                // Converted before the device is touched, so if the list is refused no register
                // has been written.
                const auto data = ToRegisterData(parameters);
                // The address is cast without a lookup among the enum's names, so a register can
                // be addressed by its number alone. A number that does not fit 16 bits never gets
                // here: pybind11 rejects the argument with a TypeError.
                s.Unlocked([&](lidar::Rangix& d) {
                    d.SetRegisterParameter(static_cast<lidar::VelkaRegisterAddress>(address), data);
                });
            },
            "register"_a, "parameters"_a,
            "Writes a register (fields P0..P4); raises NetworkIssue or DeviceIssue.")
        .def(
            "get_register",
            [](LiveScanner& s, uint16_t address) {
                // The reply is returned by value and becomes a Python object only after the GIL is
                // back.
                return s.Unlocked([&](lidar::Rangix& d) {
                    return d.GetRegisterParameter(static_cast<lidar::VelkaRegisterAddress>(address));
                });
            },
            "register"_a, "Reads a register; raises NetworkIssue or DeviceIssue.")
        .def("get_raw_data", &RawPackets,
             "Started: the measurement packets queued now (1468 bytes each), oldest first; otherwise none.")
        .def_property(
            "saving_config",
            [](LiveScanner& s) {
                // Returns a copy, so scanner.saving_config.path = "x" changes just that copy. To
                // change the choice, take the config, edit it and assign the whole object back,
                // which calls the setter below.
                return s.Unlocked([](lidar::Rangix& d) { return d.GetRawDataSavingConfig(); });
            },
            [](LiveScanner& s, const lidar::RawDataSavingConfig& c) {
                s.Unlocked([&](lidar::Rangix& d) { d.SetRawDataSavingConfig(c); });
            },
            "recording choice, taking effect at the next start()")
        .def(
            "start_saving",
            [](LiveScanner& s) {
                // Goes through Lifecycle, as save_parameters does, because the start can fail with
                // a result instead of an exception. Stopping has its own method, since it may have
                // to warn.
                s.Lifecycle("starting the recording", [&] { return s.Scanner().StartSaveRawData(); });
            },
            "Starts recording as saving_config says; raises DeviceIssue when the folder is unusable.")
        .def(
            "stop_saving", &LiveScanner::StopSaving,
            "Stops recording; warns with rangix.errors.RecordingLossWarning when the recording lost records.")
        .def_property_readonly(
            "recording_status",
            [](LiveScanner& s) {
                // Reading the status here never warns; the loss warning comes only from stop() and
                // stop_saving(), so a program that polls this during a recording must look at "ok"
                // or "lost_records" itself.
                return RecordingStatusDict(
                    s.Unlocked([](lidar::Rangix& d) { return d.GetRecordingStatus(); }));
            },
            "The recording that runs or ran last: running, folder, file, files, records_written, "
            "bytes_written, "
            "lost_records, lost_bytes, last_error (why records were lost; empty while none were) and ok.");
}

}  // namespace rangix::python
