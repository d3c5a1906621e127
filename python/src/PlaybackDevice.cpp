// The playback device as the Python class PlaybackDevice.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <rangix/devices/PlaybackDevice.h>
#include <boost/uuid/uuid_io.hpp>

#include "Bindings.h"
#include "DeviceHandle.h"
#include "Parameters.h"
#include "PathText.h"
#include "Records.h"
#include "UdpPort.h"

namespace rangix::python {
namespace {

using namespace pybind11::literals;
namespace lidar = tovan::lidar;

// Keeps the order of the paths, and thereby the order in which the device is given them.
std::vector<std::string> ToStrings(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> files;
    for (const auto& p : paths) files.push_back(p.string());
    return files;
}

// Connects the library's player to Python. The constructor does all the wiring: frames go to
// m_dispatch, which passes them to the on_frame callback or queues them for frames(), while the
// two signals go to a PythonCallback each. Init, Start and Stop go through the helpers of
// DeviceHandle, and the bindings reach the remaining settings through Player().
class Playback : public DeviceHandle<lidar::PlaybackDevice> {
  public:
    // params is null when Python passes None; the device is then left without a set from here. The
    // pointer is used only during construction, because the device receives a leased copy.
    Playback(const std::vector<std::filesystem::path>& files, uint32_t padding, bool raw,
             std::size_t queue_size, const Parameters* params)
        : DeviceHandle(queue_size, std::make_shared<lidar::PlaybackDevice>(ToStrings(files), padding),
                       "playback", [](lidar::PlaybackDevice& d) { d.Stop(); }),
          m_raw(raw) {
        lidar::PlaybackDevice& device = Get();
        // The device reads .vk files for the point type whose callback is registered when Init runs.
        if (raw) {
            // Exactly one point type is registered, so a player delivers either raw or plain
            // points for its whole life. m_raw merely reports that choice later.
            device.RegisterPointCloudCallback<lidar::PointRawData>(
                m_dispatch->DeviceCallback<lidar::PointRawData>());
        } else {
            device.RegisterPointCloudCallback<lidar::PointXYZI>(
                m_dispatch->DeviceCallback<lidar::PointXYZI>());
        }
        // The device decodes with a set of its own: its reader writes each recording's header into it.
        if (params != nullptr) device.SetParameter(params->LeaseDecodingCopy());
        // The handlers hold shared_ptr copies rather than this, so what they use stays valid even
        // if a signal fires while the Playback object is going away.
        const auto dispatch = m_dispatch;
        const auto completed = m_completed;
        const auto frame_completed = m_frame_completed;
        // The run is ended before the callback is called, so that ending it doesn't have to wait
        // for Python code of unknown duration.
        device.TotalCompleteSignal.connect([dispatch, completed] {
            dispatch->EndRun();
            // Covers the Python call below: while it runs, init(), start() and stop() have to
            // raise RuntimeError, as they would otherwise wait for this very thread.
            const DeviceThreadScope scope(dispatch.get());
            // The arguments are passed as a function and not as a finished tuple, because creating
            // a Python object needs the GIL, which a device thread doesn't hold by itself.
            completed->Call([] { return py::make_tuple(); });
        });
        device.FrameCompleteSignal.connect(
            [dispatch, frame_completed](unsigned int id, const std::string& file) {
                const DeviceThreadScope scope(dispatch.get());
                // Capturing by reference relies on Call running the function before it returns,
                // since id and file are gone once this handler ends. DecodePath belongs inside for
                // the same reason as the tuple: it creates a Python string.
                frame_completed->Call([&] { return py::make_tuple(id, DecodePath(file)); });
            });
    }

    void Init() { InitDevice(); }
    void Start() { StartDevice(); }
    void Stop() {
        // Returns the result of Stop() to HaltDevice, unlike the function given to the base class
        // in the constructor, which drops it.
        HaltDevice("stop", "stopping the playback", [](lidar::PlaybackDevice& d) { return d.Stop(); });
    }

    void Pause(bool paused) {
        // Should Pause have to wait for a device thread that is inside a Python callback, keeping
        // the GIL here would leave both threads waiting for each other.
        py::gil_scoped_release unlocked;
        Get().Pause(paused);
    }

    // Meant for settings and status. Starting and stopping belong to the methods above, which add
    // the handling of DeviceHandle.
    lidar::PlaybackDevice& Player() { return Get(); }
    bool Raw() const { return m_raw; }
    PythonCallback& Completed() { return *m_completed; }
    PythonCallback& FrameCompleted() { return *m_frame_completed; }

    py::dict Health() const {
        const FrameDispatch& d = *m_dispatch;
        // The exception count is the sum over all three kinds of callback: two from on_frame, one
        // from on_complete and none from on_frame_complete give 3. The counters are read one after
        // another, so during playback they may differ by a frame or so.
        return py::dict("frames_delivered"_a = d.FramesDelivered(), "frames_dropped"_a = d.FramesDropped(),
                        "callback_exceptions"_a = d.CallbackExceptions() + m_completed->Exceptions() +
                                                  m_frame_completed->Exceptions());
    }

  private:
    bool m_raw;
    // These initializers run after the base class is built and before the constructor body, so
    // both callbacks exist by the time the body copies them into the signal handlers.
    std::shared_ptr<PythonCallback> m_completed = AddSignal();
    std::shared_ptr<PythonCallback> m_frame_completed = AddSignal();
};

// Shared by the constructor and the fps property, so both report a bad rate alike. The range is
// checked by SetFPS: 0 or 101 ends as ValueError, while a negative number never gets here, since
// pybind11 can't convert it to uint32_t and raises TypeError.
void SetFps(Playback& p, uint32_t fps) {
    try {
        p.Player().SetFPS(fps);
    } catch (const std::runtime_error& e) {
        throw py::value_error(e.what());  // a value out of range, in Python's terms
    }
}

constexpr const char* kPlaybackDoc =
    R"doc(Replays recordings (.vk), captures (.pcap, .pcapng), .bin and PCD files as if a scanner sent them.

The files are read ahead on a thread of the device from init() on; start() delivers their frames at
``fps`` frames per second (1 to 100, 10 by default) on a second thread, pause(True) holds them, stop()
ends the playback. Recordings are decoded with a private copy of ``params`` (without it, init() loads
./config/LidarCheckParameter.xml); .bin files are read with ``padding`` floats after each point. A
capture's measurement datagrams are those to ``udp_port``; None finds, in each capture, the port they go
to (2368 among several) and logs it.

Frames arrive at a callback set with on_frame(callback), called as callback(frame_id, frame) on the
device's thread, or, without a callback, through frames(timeout), a blocking iterator that ends when the
playback is complete. The frame id is the frame's place in the device's buffer: it starts again at 0
when the buffer (512 frames, or a whole recording) has been played. on_frame_complete(callback) is
called (frame_id, file) after each frame, on_complete(callback) once at the end. Exceptions raised by
callbacks are reported through sys.unraisablehook and counted in health()["callback_exceptions"].
Inside a callback or signal of the device, init(), start() and stop() raise RuntimeError (they would
wait for the thread the callback runs on); signal the thread that owns the device instead.

    with rangix.PlaybackDevice(["Source000000.vk"], params=params, fps=20) as player:
        player.init()
        player.start()
        for frame in player.frames(timeout=5.0):
            print(len(frame))
)doc";

}  // namespace

void BindPlaybackDevice(py::module_& m) {
    py::class_<Playback> player(m, "PlaybackDevice", kPlaybackDoc, CollectedDevice<Playback>());
    // Uses the same Stop() as the stop method, so both ways of ending a playback behave alike.
    DefContextManager(player, [](Playback& p) { p.Stop(); });
    player
        .def(py::init([](const std::vector<std::filesystem::path>& files, uint32_t padding,
                         const Parameters* params, uint32_t fps, bool raw, std::size_t queue_size,
                         std::optional<int> udp_port) {
                 lidar::CaptureOptions capture;
                 // Comes before the player is created, so a rejected port leaves nothing to clean
                 // up.
                 capture.udp_port = CheckedUdpPort(udp_port);
                 auto device = std::make_unique<Playback>(files, padding, raw, queue_size, params);
                 // If this or the next call throws, the unique_ptr destroys the player and Python
                 // gets just the exception.
                 SetFps(*device, fps);
                 // The options have to be in place before init(), because that is when the device
                 // starts reading the files ahead.
                 device->Player().SetCaptureOptions(capture);
                 return device;
             }),
             "files"_a, "padding"_a = 0, py::kw_only(), "params"_a = py::none(), "fps"_a = 10,
             "raw"_a = false, "queue_size"_a = 8, "udp_port"_a = py::none())
        .def("init", &Playback::Init,
             "Checks that every file exists and starts reading ahead; raises DeviceIssue with the reason.")
        .def("start", &Playback::Start, "Plays from the first frame held in the buffer.")
        .def("stop", &Playback::Stop, "Stops the playback; the reading ahead goes on.")
        .def("pause", &Playback::Pause, "paused"_a = true,
             "Holds the frames (True) or lets them go on (False).")
        .def(
            "on_frame",
            [](Playback& p, py::object callback) { p.Dispatch().Callback().Set(std::move(callback)); },
            "callback"_a, "Frames go to callback(frame_id, frame) on the device's thread; None: to frames().")
        .def(
            "on_frame_complete",
            [](Playback& p, py::object callback) { p.FrameCompleted().Set(std::move(callback)); },
            "callback"_a, "callback(frame_id, file) after each frame, on the device's thread.")
        .def(
            "on_complete", [](Playback& p, py::object callback) { p.Completed().Set(std::move(callback)); },
            "callback"_a, "callback() when the playback ends, on the device's thread.")
        .def(
            "frames",
            [](Playback& p, std::optional<double> timeout, bool with_ids) {
                // The iterator is given the shared dispatch and not the player, as everything it
                // waits for passes through there.
                return FrameIterator(p.SharedDispatch(), timeout, with_ids);
            },
            "timeout"_a = py::none(), "with_ids"_a = false,
            R"doc(Iterates over the frames as they are played (without a callback set).

Waits at most ``timeout`` seconds for each frame (TimeoutError), forever with None or inf (ValueError
when negative or NaN); Ctrl-C raises KeyboardInterrupt. Ends when the
playback is complete or stopped. With ``with_ids=True`` it yields (frame_id, frame) pairs.)doc")
        .def("health", &Playback::Health, "Frames delivered and dropped, callback exceptions, as a dict.")
        .def(
            "frame_status", [](Playback& p) { return FrameStatusDict(p.Player().GetFrameStatus()); },
            "In a callback or signal: the frame being delivered (its packets and the capture times of its "
            "first "
            "and last records in ns since 1970 UTC; 0 for .bin and PCD frames); elsewhere the last one.")
        .def_property(
            "fps", [](Playback& p) { return p.Player().GetFPS(); }, &SetFps,
            "frames per second, 1 to 100 (ValueError otherwise)")
        .def_property_readonly("started", [](Playback& p) { return p.Player().IsStarted(); })
        .def_property_readonly("raw", &Playback::Raw, "whether recordings are read with the raw fields")
        .def_property_readonly("device_id",
                               [](Playback& p) {
                                   // The id travels as text: Boost writes the usual hyphenated
                                   // form, which Python's uuid.UUID parses, so callers get a
                                   // standard UUID object.
                                   return py::module_::import("uuid").attr("UUID")(
                                       boost::uuids::to_string(p.Player().GetDeviceId()));
                               })
        .def_property_readonly(
            "files",
            [](Playback& p) {
                py::list files;
                // pybind11's own conversion of std::string expects valid UTF-8 and would raise for
                // a file name with other bytes, so each name goes through DecodePath and the list
                // is built by hand.
                for (const auto& file : p.Player().GetFileList()) files.append(DecodePath(file));
                return files;
            },
            "the files to play");
}

}  // namespace rangix::python
