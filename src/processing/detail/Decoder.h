#pragma once

#include <cstdint>
#include <memory>

#include "../../DeviceParams.h"
#include "../../PointCloud.h"
#include "DerivedState.h"

namespace tovan::lidar::processing::detail {

/// Decodes packets of one parameter set. It keeps the set's derived state between packets and fetches it
/// again only when the set's calibration has changed.
class Decoder {
  public:
    explicit Decoder(const VelkaDeviceParameter& dev_param);

    template <class T>
    void Decode(const VelkaFPGAData& data, uint32_t& point_idx, PointCloud<T>& cloud) const;

  private:
    const VelkaDeviceParameter& m_param;
    mutable std::shared_ptr<const DerivedState> m_state;
};

extern template void Decoder::Decode<PointXYZI>(const VelkaFPGAData&, uint32_t&,
                                                PointCloud<PointXYZI>&) const;
extern template void Decoder::Decode<PointRawData>(const VelkaFPGAData&, uint32_t&,
                                                   PointCloud<PointRawData>&) const;

}  // namespace tovan::lidar::processing::detail
