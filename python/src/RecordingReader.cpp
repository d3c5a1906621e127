/*
 * Decodes a recording or a capture on a background thread and hands its frames to Python one at a
 * time. The RecordingReader constructor opens the file once to raise early errors, then starts a
 * source whose thread moves frames into a bounded queue. Next() pops them and wraps them as
 * arrays, whose storage returns through a recycler for later frames. A decoding error travels
 * through the same queue as its last element. The damage status belongs to the thread until the
 * queue reports its end; the reader then copies it and warns once.
 */
#include "RecordingReader.h"

#include <pybind11/stl.h>

#include "PathText.h"

#include <exception>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <rangix/io/RecordingSummary.h>
#include <rangix/io/SourceFile.h>

#include "Bindings.h"
#include "BoundedQueue.h"
#include "Errors.h"
#include "PointArrays.h"
#include "Records.h"
#include "UdpPort.h"

namespace rangix::python {

using tovan::lidar::PointCloud;
using tovan::lidar::PointRawData;
using tovan::lidar::PointXYZI;
using tovan::lidar::VelkaDeviceParameter;
using tovan::lidar::VelkaFileHeader;

/// The frames of one file, decoded by a thread of its own.
class FrameSource {
  public:
    virtual ~FrameSource() = default;
    /// Waits (with the GIL released) for the next frame; None at the end.
    virtual py::object Next() = 0;
    /// Stops and joins the thread; the caller may hold the GIL, the thread never takes it.
    virtual void Close() = 0;
    /// What the reading passed over; complete once Next() has returned None.
    virtual ReadDamage Damage() const = 0;
};

namespace {

// One queue element: a frame with its times, or an error with an empty cloud. It is built by
// position, so `Frame<T>{{}, error}` leaves both times at 0.
template <class T>
struct Frame {
    PointCloud<T> cloud;
    std::exception_ptr error;  ///< set on the last element when the reading failed
    uint64_t first_ns = 0;     ///< capture time of the frame's first packet (ns since 1970, UTC)
    uint64_t last_ns = 0;      ///< capture time of its last packet
};

// The thread is the only producer and Next() the consumer. The point type T is fixed here, so the
// reader above works with FrameSource alone and need not know whether frames are raw.
template <class T>
class ThreadedFrameSource : public FrameSource {
  public:
    ThreadedFrameSource(std::string path, std::shared_ptr<VelkaDeviceParameter> params,
                        const ReadingChoice& choice)
        : m_queue(choice.queue_size),
          // The frames queued, the one Python holds and the one decoded meanwhile.
          m_recycler(std::make_shared<FrameRecycler<T>>(choice.queue_size + 2)),
          m_with_times(choice.with_times) {
        // Has to be set before the thread starts: Run() picks the capture or the recording reader
        // by whether this optional holds a value, and the library writes its status into it.
        if (tovan::lidar::IsCaptureFile(path)) m_damage.capture.emplace();
        // The thread owns its path, parameters and choice, so the constructor's arguments may go
        // away. It also uses `this`, so the object must outlive it, which the join in Close()
        // ensures.
        m_thread = std::thread([this, path = std::move(path), params = std::move(params), choice] {
            Run(path, *params, choice);
        });
    }

    // Destroying a std::thread that is still joinable terminates the process, so the join has to
    // come first. After an earlier Close() this does nothing more.
    ~ThreadedFrameSource() override { Close(); }

    // Only the wait runs without the GIL; the array and the tuples are built after it is held
    // again. A stored error is rethrown here, in the Python thread, where it can become a Python
    // exception.
    py::object Next() override {
        std::optional<Frame<T>> frame;
        {
            py::gil_scoped_release unlocked;
            frame = m_queue.Pop();
        }
        if (!frame) return py::none();
        if (frame->error) std::rethrow_exception(frame->error);
        py::object points = ToArray(std::move(frame->cloud), m_recycler);
        if (!m_with_times) return points;
        return py::make_tuple(py::make_tuple(frame->first_ns, frame->last_ns), std::move(points));
    }

    // The queue is closed before the join: the thread's next Push then fails, on_frame returns
    // false and the library stops reading. Joining first could wait for a thread that is itself
    // waiting for room in the queue.
    void Close() override {
        m_queue.CloseAndClear();
        if (m_thread.joinable()) m_thread.join();
    }

    // Written by the thread before it closes the queue, read after the queue said it is closed.
    ReadDamage Damage() const override { return m_damage; }

  private:
    // The thread's body. No exception may leave it, since one escaping a std::thread ends the
    // process.
    void Run(const std::string& path, VelkaDeviceParameter& params, const ReadingChoice& choice) {
        try {
            // Each branch passes Read() the very status object that the library fills in, so the
            // capture times are seen as they stand at each callback.
            if (m_damage.capture) {
                Read(choice.open_frame, *m_damage.capture, [&](const auto& on_frame) {
                    tovan::lidar::StreamPointCloudsFromCapture<T>(path, params, on_frame, *m_damage.capture,
                                                                  choice.capture);
                });
            } else {
                Read(choice.open_frame, m_damage.source, [&](const auto& on_frame) {
                    VelkaFileHeader header;
                    tovan::lidar::StreamPointCloudsFromSource<T>(path, params, header, on_frame,
                                                                 m_damage.source);
                });
            }
        } catch (...) {
            // Queued behind the frames decoded before the failure, so Python receives those first
            // and the error after them.
            m_queue.Push(Frame<T>{{}, std::current_exception()});
        }
        // Reached after success and failure alike. Without it, Next() would wait for ever once the
        // queue is empty.
        m_queue.Close();
    }

    /// Runs `read(on_frame)`, a streaming reader whose `status` tells each frame's capture times.
    template <class Status, class Reading>
    void Read(OpenFrame open_frame, const Status& status, Reading&& read) {
        // `closed` records that the consumer has gone, `open_passed` that the last frame passed on
        // was the incomplete one. Together they decide whether an empty frame is added at the end.
        bool closed = false;
        bool open_passed = false;
        // A frame passed on is never read by the library again, so its points can be moved out; the next
        // frame is decoded into the storage of one that Python released, if there is one.
        const std::function<bool(PointCloud<T>&, bool)> on_frame = [&](PointCloud<T>& frame, bool complete) {
            // Returning true without queueing drops the incomplete frame and does not count as a
            // request to stop.
            if (!complete && open_frame == OpenFrame::kLeaveOut) return true;
            open_passed = !complete;
            // The times are copied now because `status` is shared with the library and changes as
            // reading goes on.
            Frame<T> passed{std::move(frame), nullptr, status.frame_first_capture_ns,
                            status.frame_last_capture_ns};
            // `frame` was just moved from; the library goes on decoding into whatever cloud is put
            // here.
            frame = m_recycler->Take();
            // Push waits while the queue is full, which keeps decoding from running further ahead
            // than the queue allows. It returns false once the queue is closed, and the false
            // returned from here ends the reading.
            closed = !m_queue.Push(std::move(passed));
            return !closed;
        };
        read(on_frame);
        // The reader leaves out the frame still open at the end when it is empty, as it is at the end of
        // most recordings; asked for, it comes with the times of the packets it holds (0 for none).
        if (!closed && !open_passed && open_frame == OpenFrame::kAlways) {
            // For example, a file that ends right after a complete frame leaves `open_passed`
            // false: kAlways adds one empty frame here, while kWhenItHasPoints adds nothing.
            m_queue.Push(Frame<T>{{}, nullptr, status.frame_first_capture_ns, status.frame_last_capture_ns});
        }
    }

    BoundedQueue<Frame<T>> m_queue;
    // Shared with the arrays given to Python, which may be released after this source is gone.
    const std::shared_ptr<FrameRecycler<T>> m_recycler;
    const bool m_with_times;
    // Not guarded by a lock: the thread writes it, and other threads may read it only after the
    // queue has reported its end.
    ReadDamage m_damage;
    std::thread m_thread;
};

}  // namespace

// Checks the file in the calling thread and only then starts the decoding thread, so a file that
// cannot be opened never gets a source.
RecordingReader::RecordingReader(const std::string& path, const Parameters& params,
                                 const ReadingChoice& choice)
    : m_path(path), m_raw(choice.raw) {
    // The thread decodes with this copy and not with `params`, which Python code may go on
    // changing.
    auto decoding = params.LeaseDecodingCopy();
    // The header (or the capture's opening) is read here as well, so that a missing, misnamed or
    // truncated file raises at once.
    if (tovan::lidar::IsCaptureFile(path)) {
        // The packet reader is opened only to bring out its errors and is closed again at once;
        // the decoding thread opens the file anew by its path.
        OpeningFile(path, [&] {
            tovan::lidar::CapturePacketReader opened(path, choice.capture);
            return true;
        });
    } else {
        // The stream serves the header only and closes at the end of this block. The header is
        // kept for Header(); for a capture the optional stays empty.
        std::ifstream ifs;
        m_header.emplace();
        OpeningFile(path, [&] { return tovan::lidar::ReadHeaderFromFile(path, *decoding, *m_header, ifs); });
    }
    if (choice.raw) {
        m_source = std::make_shared<ThreadedFrameSource<PointRawData>>(path, std::move(decoding), choice);
    } else {
        m_source = std::make_shared<ThreadedFrameSource<PointXYZI>>(path, std::move(decoding), choice);
    }
}

py::object RecordingReader::Header() const { return m_header ? py::cast(*m_header) : py::none(); }

// The thread never takes the GIL, so joining it while holding the GIL cannot deadlock; the destructor may
// run during interpreter shutdown, where the GIL is better left alone.
RecordingReader::~RecordingReader() { Close(false); }

// The local shared pointer keeps the source alive while this thread waits without the GIL, since
// another Python thread may call Close() in that time and reset m_source.
py::object RecordingReader::Next() {
    const auto source = m_source;
    if (!source) throw py::stop_iteration();
    py::object frame = source->Next();
    if (frame.is_none()) {
        // The end of the file, unless another thread closed the reader meanwhile: then the reading
        // thread may still be running, and what it passed over is not known.
        if (!m_finished && m_source) {
            // Set before the warning, which may throw: further calls to Next() then end the
            // iteration without warning again. The damage is copied into the reader so that it can
            // still be read after Close() has dropped the source.
            m_finished = true;
            m_damage = source->Damage();
            WarnAboutDamage();
        }
        throw py::stop_iteration();
    }
    // Counts delivered frames only; the end of the file and a rethrown error both leave before
    // this line.
    ++m_frames_read;
    return frame;
}

// Gives one warning with a line for each description from the library. Stack level 1 attributes it
// to the Python line that is iterating, because this function has no Python frame of its own.
void RecordingReader::WarnAboutDamage() const {
    const auto& capture = m_damage.capture;
    if (capture ? !capture->Damaged() : !m_damage.source.Damaged()) return;
    std::string text;
    for (const auto& line : capture ? tovan::lidar::DescribeCaptureSkips(m_path, *capture)
                                    : tovan::lidar::DescribeSourceDamage(m_path, m_damage.source)) {
        text += line + "\n";
    }
    text.pop_back();
    // A warning filter set to "error" turns this into an exception, which the iteration then raises.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

// Builds a new list on each call, so changing it in Python does not affect the reader. It is empty
// before the end is reached, and for captures, whose status is kept apart.
py::list RecordingReader::SkippedRegions() const {
    py::list regions;
    for (const auto& region : m_damage.source.regions)
        regions.append(py::make_tuple(region.offset, region.bytes));
    return regions;
}

// Taking the pointer out while the GIL is held makes repeated or concurrent calls harmless: the
// second one finds null and returns. A Next() still waiting holds its own reference and wakes when
// the queue closes.
void RecordingReader::Close(bool release_gil) {
    const auto source = std::move(m_source);
    m_source.reset();
    if (!source) return;
    if (release_gil) {
        // Joining may take as long as the decoding of the current frame, so other Python threads
        // are let run. The block ends before `source` is released, so that happens with the GIL
        // held again.
        py::gil_scoped_release unlocked;
        source->Close();
    } else {
        source->Close();
    }
}

namespace {

using namespace pybind11::literals;

VelkaFileHeader ReadHeader(const std::filesystem::path& path) {
    // The library's function needs a parameters object to work on; this one is thrown away, so no
    // parameters of the caller are touched.
    auto scratch = std::make_unique<VelkaDeviceParameter>();
    VelkaFileHeader header;
    std::ifstream ifs;
    tovan::lidar::ReadHeaderFromFile(path.string(), *scratch, header, ifs);
    return header;
}

void BindFileHeader(py::module_& m) {
    py::class_<VelkaFileHeader>(
        m, "FileHeader", "The 60-byte header of a recording: the scanner's settings when it was opened.")
        .def_readonly("file_type", &VelkaFileHeader::file_type, "0 for FPGA measurement packets, 1 for DSP")
        .def_readonly("frame_number", &VelkaFileHeader::frame_number, "frame frequency, frames per second")
        .def_readonly("echo_number", &VelkaFileHeader::echo_number)
        .def_readonly("lazer_type", &VelkaFileHeader::lazer_type, "laser level")
        .def_readonly("factor_number", &VelkaFileHeader::factor_number, "laser factor")
        .def_readonly("pulse_width", &VelkaFileHeader::pulse_width)
        .def_property_readonly(
            "steps",
            [](const VelkaFileHeader& h) { return py::make_tuple(h.step1, h.step2, h.step3, h.step4); },
            "scan lines of the four intervals")
        .def_property_readonly(
            "angles",
            [](const VelkaFileHeader& h) {
                return py::make_tuple(h.angle1, h.angle2, h.angle3, h.angle4, h.angle5);
            },
            "boundary angles of the intervals, degrees")
        .def("__repr__", [](py::handle self) {
            return DescribeRecord(self, {"file_type", "frame_number", "echo_number", "lazer_type",
                                         "factor_number", "pulse_width", "steps", "angles"});
        });
    m.def("read_recording_header", &ReadHeader, "path"_a,
          "The header of a recording (.vk). Raises NonexistentFile, UnsupportedFile or BadFile.");
    m.def(
        "_summarize_recording",
        [](const std::filesystem::path& path, std::optional<int> udp_port) {
            tovan::lidar::CaptureOptions options;
            // The port is checked before the GIL is released. The result is converted for Python
            // after the lambda has returned, when the GIL is held again.
            options.udp_port = CheckedUdpPort(udp_port);
            py::gil_scoped_release unlocked;
            return tovan::lidar::RecordingSummaryToJson(
                tovan::lidar::SummarizeRecording(path.string(), options));
        },
        "path"_a, "udp_port"_a = py::none(), "The summary of one recording as JSON; see rangix.inspect.");
}

constexpr const char* kReadRecordingDoc =
    R"doc(Reads a recording (.vk) or a capture (.pcap, .pcapng) frame by frame.

Returns a RecordingReader: iterate it for the frames, in file order, each a one-dimensional numpy
structured array of dtype XYZI_DTYPE (x, y, z, intensity as float32), or RAW_DTYPE with ``raw=True`` (the
same followed by the raw measurement fields). The arrays own the decoded points; nothing is copied.

A frame ends where the scanner's sweep turns. With ``partial=True`` the last frame is the one still being
built when the file ended, an incomplete sweep, if it holds any points: most recordings end just after a
frame completed, with an empty one, which is left out unless ``keep_empty=True``. ``partial=False`` yields
completed frames only.

Decoding runs on a background thread with a private copy of ``params``, at most ``queue_size`` frames
ahead of the caller. Use the reader as a context manager, or call close(), to stop it early.

With ``with_times=True`` each item is ``((first_ns, last_ns), frame)``: the capture times of the frame's
first and last packets, nanoseconds since 1970 (UTC; a recording keeps milliseconds, a capture what it
was captured with); an empty frame kept with ``keep_empty=True`` without packets has (0, 0).

A capture (tcpdump, Wireshark) is read as the C++ reader reads it: the measurement datagrams sent to
UDP port ``udp_port`` (the reader's default when None, 2368), other traffic skipped. A capture holds no
settings, so ``params`` must hold those the scanner ran with; ``header`` is None. Skipped damaged
packets are told in the RuntimeWarning at the end; ``skipped_bytes`` and ``skipped_regions`` stay 0.

Errors of the file name, opening and header are raised here; errors found further into the file are
raised by the iteration (BadFile, NonexistentFile, UnsupportedFile). A file that is not a recording raises
BadFile. Damaged records in a recording are passed over and the rest is read: at the end of the iteration
a RuntimeWarning names each damaged place, and ``skipped_bytes`` and ``skipped_regions`` tell them.

    with rangix.read_recording("Source000000.vk", params) as frames:
        for frame in frames:
            print(len(frame), frame["z"].max())
)doc";

}  // namespace

void BindRecordingReader(py::module_& m) {
    // Header() casts to FileHeader, which fails unless that class has been registered.
    BindFileHeader(m);

    py::class_<RecordingReader> reader(m, "RecordingReader",
                                       "Frames of one recording; see read_recording().");
    // Leaving a `with` block early stops the decoding thread. The lambda is needed because a
    // member pointer would not carry the default for `release_gil`.
    DefContextManager(reader, [](RecordingReader& r) { r.Close(); });
    // The reader is its own iterator, so it can be gone through once: a second loop continues
    // where the first stopped.
    reader.def("__iter__", [](py::object self) { return self; })
        .def("__next__", &RecordingReader::Next)
        .def(
            "close", [](RecordingReader& r) { r.Close(); },
            "Stops reading and discards frames not yet taken; iteration then ends.")
        .def_property_readonly(
            "path", [](const RecordingReader& r) { return DecodePath(r.Path()); }, "the recording's path")
        .def_property_readonly("header", &RecordingReader::Header,
                               "the recording's header (a FileHeader); None for a capture")
        .def_property_readonly("raw", &RecordingReader::Raw,
                               "whether frames carry the raw measurement fields")
        .def_property_readonly(
            "dtype", [](const RecordingReader& r) { return r.Raw() ? RawDtype() : XYZIDtype(); },
            "dtype of the frames")
        .def_property_readonly("frames_read", &RecordingReader::FramesRead, "frames taken so far")
        .def_property_readonly("closed", &RecordingReader::Closed, "whether the reader was closed")
        .def_property_readonly("finished", &RecordingReader::Finished,
                               "whether the iteration reached the end of the file")
        .def_property_readonly("skipped_bytes", &RecordingReader::SkippedBytes,
                               "bytes of damaged records passed over (known once finished)")
        .def_property_readonly("skipped_regions", &RecordingReader::SkippedRegions,
                               "(offset, bytes) of each damaged place passed over, at most 64 listed "
                               "(known once finished)")
        .def_property_readonly("truncated_bytes", &RecordingReader::TruncatedBytes,
                               "bytes of a last record cut off by the end of the file, as a recording "
                               "stopped by a power loss ends; not damage (known once finished)");

    m.def(
        "read_recording",
        [](const std::filesystem::path& path, const Parameters& params, bool raw, bool partial,
           bool keep_empty, std::size_t queue_size, bool with_times, std::optional<int> udp_port) {
            ReadingChoice choice;
            choice.raw = raw;
            // `partial` decides first: with partial=False, keep_empty=True has no effect and the
            // open frame is left out.
            choice.open_frame = !partial     ? OpenFrame::kLeaveOut
                                : keep_empty ? OpenFrame::kAlways
                                             : OpenFrame::kWhenItHasPoints;
            choice.queue_size = queue_size;
            choice.with_times = with_times;
            if (udp_port) {
                // Checked as an int before narrowing: 65536 cast to uint16_t would become 0
                // without a word.
                if (*udp_port < 1 || *udp_port > 65535)
                    throw py::value_error("udp_port must be from 1 to 65535");
                choice.capture.udp_port = static_cast<uint16_t>(*udp_port);
            }
            return std::make_unique<RecordingReader>(path.string(), params, choice);
        },
        "path"_a, "params"_a, py::kw_only(), "raw"_a = false, "partial"_a = true, "keep_empty"_a = false,
        "queue_size"_a = 4, "with_times"_a = false, "udp_port"_a = py::none(), kReadRecordingDoc);
}

}  // namespace rangix::python
