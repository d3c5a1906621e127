/*
 * Forwards the public interface of a live scanner to one Impl object that the device shares with
 * its threads. Construction builds the Impl and gives it a pointer back to the device; destruction
 * resets it and then lets go of the handling thread. In between, the methods hold no logic of
 * their own: they call into the Impl or read one of its fields. Callback registration is a
 * template compiled here for two point types.
 */
#include "LiveScanner.h"

#include "detail/LiveScannerImpl.h"

namespace tovan::lidar {

// When the Impl throws, for example for a port above 65535, no device comes to exist and ~Rangix
// does not run.
Rangix::Rangix(const std::string& ip_addr, uint32_t port_num, uint32_t local_port)
    : m_impl(std::make_shared<Impl>(ip_addr, port_num, local_port)) {
    // Set once the Impl stands, since its constructor is not given the device.
    m_impl->m_owner = this;
}

// Destroyed from its own frame callback, the device cannot wait for the thread it runs on: that thread
// keeps the state alive until the callback has returned, and is joined elsewhere.
Rangix::~Rangix() {
    m_impl->Reset();
    m_impl->ReleaseHandlingThreadFromItself();
}

bool Rangix::IsStarted() const { return m_impl->m_started.load(); }
bool Rangix::Init() { return m_impl->Init(); }
bool Rangix::Start() { return m_impl->Start(); }
bool Rangix::Stop() { return m_impl->Stop(); }
void Rangix::Reset() { m_impl->Reset(); }

uint32_t Rangix::GetPortNum() const { return m_impl->m_port_num; }
// The reference points into the Impl, so a caller that may outlive the device must copy the
// string.
const std::string& Rangix::GetIPAddress() const { return m_impl->m_ip_addr; }
uint16_t Rangix::GetLocalPort() const { return m_impl->LocalPort(); }
void Rangix::SetReceiveBufferSize(uint32_t bytes) { m_impl->SetReceiveBufferSize(bytes); }
uint32_t Rangix::GetReceiveBufferSize() const { return m_impl->m_receive_buffer_granted.load(); }
LidarParameter Rangix::GetLidarParameter() const { return m_impl->GetLidarParameter(); }
bool Rangix::SaveParameters() { return m_impl->SaveParameters(); }

void Rangix::SetViewSpeed(const ViewParameter& param) { m_impl->SetViewSpeed(param); }
void Rangix::SetLaser(const LaserParameter& param) { m_impl->SetLaser(param); }
void Rangix::SetScanMode(ScanMode mode) { m_impl->SetScanMode(mode); }
void Rangix::SetRawDataType(RawDataType type) { m_impl->SetRawDataType(type); }
void Rangix::SetEchoNumber(int32_t echo_number) { m_impl->SetEchoNumber(echo_number); }
void Rangix::SetTemprature(uint32_t temprature) { m_impl->SetTemprature(temprature); }
void Rangix::SetDAC(uint32_t dac) { m_impl->SetDAC(dac); }
void Rangix::SetRegisterParameter(VelkaRegisterAddress addr, RegisterData data) {
    m_impl->SetRegisterParameter(addr, data);
}
uint32_t Rangix::GetRegisterParameter(VelkaRegisterAddress addr) {
    return m_impl->GetRegisterParameter(addr);
}

std::vector<std::shared_ptr<RawDataBase>> Rangix::GetRawData() { return m_impl->GetRawData(); }
bool Rangix::StartSaveRawData() { return m_impl->StartSaveRawData(); }
bool Rangix::StopSaveRawData() { return m_impl->StopSaveRawData(); }
void Rangix::SetRawDataSavingConfig(const RawDataSavingConfig& config) {
    m_impl->SetRawDataSavingConfig(config);
}
RawDataSavingConfig Rangix::GetRawDataSavingConfig() const { return m_impl->GetRawDataSavingConfig(); }

// The body is visible only in this source, so a T other than the two instantiated below compiles
// at the call but fails to link. The header's overload for plain callables also ends here, after
// wrapping its argument in a std::function.
template <class T>
void Rangix::RegisterPointCloudCallback(const std::function<void(unsigned int, PointCloud<T>&)>& f) {
    m_impl->RegisterCallback(f);
}

template RANGIX_API void Rangix::RegisterPointCloudCallback<PointXYZI>(
    const std::function<void(unsigned int, PointCloud<PointXYZI>&)>&);
template RANGIX_API void Rangix::RegisterPointCloudCallback<PointRawData>(
    const std::function<void(unsigned int, PointCloud<PointRawData>&)>&);

HealthCounters Rangix::GetHealthCounters() const { return m_impl->HealthSnapshot(); }
RecordingStatus Rangix::GetRecordingStatus() const { return m_impl->GetRecordingStatus(); }
FrameStatus Rangix::GetFrameStatus() const { return m_impl->GetFrameStatus(); }

}  // namespace tovan::lidar
