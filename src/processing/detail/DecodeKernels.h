#pragma once

// The decoder's group loop exists in several instruction sets that give the same points to the bit; the
// fastest the processor supports is chosen once. Tests force each one in turn. Not installed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../../DeviceParams.h"
#include "../../Export.h"
#include "../../PointCloud.h"
#include "Channel.h"

namespace tovan::lidar::processing::detail {

enum class DecodeKernel {
    SCALAR,  ///< one group at a time
    AVX2,    ///< eight groups at a time
};

/// What a block kernel did: the leading groups it decoded and the points it made of them.
struct BlockRun {
    int groups;
    std::size_t points;
};

/// Decodes the packet's leading groups in blocks into `out`, as the scalar loop would; the caller
/// decodes the remaining groups after them. `azimuth_info` is DerivedState::azimuth_info.
template <class T>
BlockRun DecodeLeadingBlocks(const Channel& ch, const uint8_t* azimuth_info, const VelkaFPGAData& data,
                             T* out);

extern template BlockRun DecodeLeadingBlocks<PointXYZI>(const Channel&, const uint8_t*, const VelkaFPGAData&,
                                                        PointXYZI*);
extern template BlockRun DecodeLeadingBlocks<PointRawData>(const Channel&, const uint8_t*,
                                                           const VelkaFPGAData&, PointRawData*);

/// The kernels this processor runs, scalar first.
RANGIX_API std::vector<DecodeKernel> AvailableDecodeKernels();

/// The kernel in use: the last available one unless a test chose another.
RANGIX_API DecodeKernel ActiveDecodeKernel();

/// For tests: decode packets with `kernel` from now on; false (and no change) if this processor lacks it.
RANGIX_API bool UseDecodeKernel(DecodeKernel kernel);

}  // namespace tovan::lidar::processing::detail
