#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "../DeviceParams.h"
#include "../Export.h"
#include "../PointCloud.h"
#include "../io/CaptureFile.h"
#include "Device.h"
#include "FrameCallback.h"
#include "FrameStatus.h"

namespace tovan::lidar {

/// Replays recordings (.vk), captures of a scanner's stream (.pcap, .pcapng: the UDP datagrams to the port
/// that SetCaptureOptions names or, by default, the port found in each capture, decoded with the parameter
/// set's calibration), binary point-cloud files (.bin) and PCD files
/// (.pcd) as if they came from a scanner: a reader thread decodes the files, in list order, into a frame
/// buffer ahead of time (from Init on), and a player thread delivers the frames at the chosen rate (from
/// Start on) to the registered callback, emitting FrameCompleteSignal after every frame and
/// TotalCompleteSignal when it ends.
///
/// The frame id passed to the callback and to FrameCompleteSignal is the frame's position in the buffer:
/// the buffer holds 512 frames (more while one .vk file yields more; it grows to hold the whole file),
/// and ids start again at 0 each time it has been played through.
///
/// Register the callbacks before Init: the reader decides, when it reaches a .vk file or a capture, which
/// point type to decode it into (PointXYZI when that callback is registered, otherwise PointRawData,
/// otherwise the file is skipped). .bin and .pcd files are read only for a PointXYZI callback.
///
/// Callbacks and signal slots run on the player thread. An exception escaping them is logged and
/// playback goes on. Inside them a slot may call Pause and Stop (Stop then returns without waiting for the
/// player it runs on); Start is refused there, and the device must not be destroyed from its own thread.
class RANGIX_API PlaybackDevice final : public Device {
  public:
    class Impl;

    /// Emitted once when the player thread ends: after the last frame, or when it was stopped.
    boost::signals2::signal<void()> TotalCompleteSignal;
    /// Emitted after every delivered frame with its id and the name of the file it came from, as given
    /// in the file list.
    boost::signals2::signal<void(unsigned int, const std::string&)> FrameCompleteSignal;

    /// Keeps the list and the number of extra floats after each point record of a .bin file. Reads
    /// nothing yet.
    PlaybackDevice(const std::vector<std::string>& file_list, uint32_t padding);
    /// Ends a pause, stops playback and ends the reader; returns when every thread has ended.
    ~PlaybackDevice();
    PlaybackDevice(const PlaybackDevice&) = delete;             ///< One player per device: not copied.
    PlaybackDevice& operator=(const PlaybackDevice&) = delete;  ///< Not copied.

    /// The files given at construction, in playing order.
    const std::vector<std::string>& GetFileList() const;

    /// True from a successful Start() until Stop() or until the last frame was played (just before
    /// TotalCompleteSignal).
    bool IsStarted() const override;

    /// Inside a callback or slot: the frame being delivered (its id, the packets it was decoded from and
    /// the capture times of its first and last records, for a recording; .bin and PCD frames have no
    /// packets and no times). Elsewhere: the last frame delivered.
    FrameStatus GetFrameStatus() const;

    /// Checks that every file of the list exists (false, after logging the first missing one, if not),
    /// loads the calibration from the configuration directory unless a parameter set was given, and
    /// starts the reader. The list is read once: a second Init after a successful one is refused.
    bool Init() override;
    /// Starts playing from the first frame held in the buffer. Refused (false, logged) while started and
    /// without a parameter set.
    bool Start() override;
    /// Ends a pause and playback; returns when the player has ended. The reader goes on filling the
    /// buffer, and a later Start plays from its first frame. Always true.
    bool Stop() override;
    /// While started: holds playback before the next callback (true) or resumes it (false). The frame
    /// already taken is delivered on resumption, so none is lost.
    void Pause(bool is_paused);

    /// Replaces the parameter set used to decode .vk files; given before Init, the calibration is not
    /// loaded from the configuration directory.
    void SetParameter(std::shared_ptr<VelkaDeviceParameter> param);
    /// The parameter set in use, or null. The reader copies each .vk file's settings into it.
    const VelkaDeviceParameter* GetParameter() const;

    /// Which datagrams of a capture are the scanner's: by default (port 0) each capture is searched for
    /// the port its measurement packets go to, and the port read is logged. Takes effect for the captures
    /// the reader reaches afterwards: give it before Init.
    void SetCaptureOptions(const CaptureOptions& options);
    /// The capture options in use.
    CaptureOptions GetCaptureOptions() const;

    /// Frames played per second.
    uint32_t GetFPS() const;
    /// 1 to 100 frames per second, effective from the next frame. Throws std::runtime_error and keeps
    /// the rate otherwise.
    void SetFPS(uint32_t fps);

    /// Stores a copy of `f` as the callback for frames of POINT_T (PointXYZI or PointRawData).
    template <class POINT_T>
    void RegisterPointCloudCallback(const std::function<void(unsigned int, PointCloud<POINT_T>&)>& f);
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

  private:
    std::shared_ptr<Impl> m_impl;
};

/// \cond
extern template RANGIX_API void PlaybackDevice::RegisterPointCloudCallback<PointXYZI>(
    const std::function<void(unsigned int, PointCloud<PointXYZI>&)>&);
extern template RANGIX_API void PlaybackDevice::RegisterPointCloudCallback<PointRawData>(
    const std::function<void(unsigned int, PointCloud<PointRawData>&)>&);
/// \endcond

}  // namespace tovan::lidar
