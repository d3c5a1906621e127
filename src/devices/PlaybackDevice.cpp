#include "PlaybackDevice.h"

#include "detail/PlaybackImpl.h"

namespace tovan::lidar {

PlaybackDevice::PlaybackDevice(const std::vector<std::string>& file_list, uint32_t padding)
    : m_impl(std::make_shared<Impl>(*this, file_list, padding)) {}

// The Impl is released before the signals: its destruction joins the threads that emit them. Destroyed
// from its own frame callback, the device cannot wait for the player it runs on: the player keeps the
// state alive until the callback has returned, emits no more signals, and is joined elsewhere.
PlaybackDevice::~PlaybackDevice() {
    m_impl->DetachFromDevice();
    Pause(false);
    Stop();
    m_impl.reset();
}

bool PlaybackDevice::IsStarted() const { return m_impl->IsStarted(); }

FrameStatus PlaybackDevice::GetFrameStatus() const { return m_impl->GetFrameStatus(); }

const std::vector<std::string>& PlaybackDevice::GetFileList() const { return m_impl->FileList(); }

bool PlaybackDevice::Init() { return m_impl->Init(); }

bool PlaybackDevice::Start() { return m_impl->Start(); }

bool PlaybackDevice::Stop() { return m_impl->Stop(); }

void PlaybackDevice::Pause(bool is_paused) { m_impl->Pause(is_paused); }

void PlaybackDevice::SetParameter(std::shared_ptr<VelkaDeviceParameter> param) {
    m_impl->SetParameter(std::move(param));
}

const VelkaDeviceParameter* PlaybackDevice::GetParameter() const { return m_impl->GetParameter(); }

void PlaybackDevice::SetCaptureOptions(const CaptureOptions& options) { m_impl->SetCaptureOptions(options); }

CaptureOptions PlaybackDevice::GetCaptureOptions() const { return m_impl->GetCaptureOptions(); }

uint32_t PlaybackDevice::GetFPS() const { return m_impl->GetFPS(); }

void PlaybackDevice::SetFPS(uint32_t fps) { m_impl->SetFPS(fps); }

template <class POINT_T>
void PlaybackDevice::RegisterPointCloudCallback(
    const std::function<void(unsigned int, PointCloud<POINT_T>&)>& f) {
    m_impl->SetCallback<POINT_T>(f);
}

template RANGIX_API void PlaybackDevice::RegisterPointCloudCallback<PointXYZI>(
    const std::function<void(unsigned int, PointCloud<PointXYZI>&)>&);
template RANGIX_API void PlaybackDevice::RegisterPointCloudCallback<PointRawData>(
    const std::function<void(unsigned int, PointCloud<PointRawData>&)>&);

}  // namespace tovan::lidar
