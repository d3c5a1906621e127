// The block kernels of the group loop and the choice between them.
#include "detail/DecodeKernels.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "detail/DerivedState.h"

#if defined(__x86_64__)
// Only the code defined in this region is compiled for AVX2. FMA stays off: fusing a product into a sum
// would change the points.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#include "detail/Avx2Lanes.h"
namespace tovan::lidar::processing::detail {
namespace {
namespace avx2 {
using Lanes = Avx2Lanes;
#include "detail/GroupBlocks.inc"
}  // namespace avx2
}  // namespace
}  // namespace tovan::lidar::processing::detail
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace tovan::lidar::processing::detail {
namespace {

#if defined(__x86_64__)

bool Supports(DecodeKernel kernel) {
    switch (kernel) {
        case DecodeKernel::SCALAR:
            return true;
        case DecodeKernel::AVX2:
            // Fills the processor data that the next call reads, in case this runs before the
            // runtime's own start-up code has done so; repeating it does no harm.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
    }
    return false;
}

#else

bool Supports(DecodeKernel kernel) { return kernel == DecodeKernel::SCALAR; }

#endif

// Ordered from slowest to fastest, since FastestKernel keeps the last supported entry.
constexpr DecodeKernel kAllKernels[] = {DecodeKernel::SCALAR, DecodeKernel::AVX2};

DecodeKernel FastestKernel() {
    DecodeKernel fastest = DecodeKernel::SCALAR;
    for (const DecodeKernel kernel : kAllKernels) {
        if (Supports(kernel)) fastest = kernel;
    }
    return fastest;
}

// The function-local static is set up on first use, once even with several threads, so static
// initialisers elsewhere can already decode.
std::atomic<DecodeKernel>& Active() {
    static std::atomic<DecodeKernel> active{FastestKernel()};
    return active;
}

}  // namespace

// Returns how many groups were consumed and how many points were written to the front of `out`.
// DecodePacket continues at that group and behind those points, so {0, 0} leaves it the whole
// packet.
template <class T>
BlockRun DecodeLeadingBlocks(const Channel& ch, const uint8_t* azimuth_info, const VelkaFPGAData& data,
                             T* out) {
#if defined(__x86_64__)
    // Read once per packet, so a switch never splits one. Relaxed order suffices because no other
    // data is published with the value.
    if (Active().load(std::memory_order_relaxed) == DecodeKernel::AVX2)
        return avx2::DecodeBlocks(ch, azimuth_info, data, out);
#else
    (void)ch, (void)azimuth_info, (void)data, (void)out;
#endif
    return {0, 0};
}

// The template body is visible only here, so each further point type needs its own instantiation.
template BlockRun DecodeLeadingBlocks<PointXYZI>(const Channel&, const uint8_t*, const VelkaFPGAData&,
                                                 PointXYZI*);
template BlockRun DecodeLeadingBlocks<PointRawData>(const Channel&, const uint8_t*, const VelkaFPGAData&,
                                                    PointRawData*);

std::vector<DecodeKernel> AvailableDecodeKernels() {
    std::vector<DecodeKernel> kernels;
    for (const DecodeKernel kernel : kAllKernels) {
        if (Supports(kernel)) kernels.push_back(kernel);
    }
    return kernels;
}

DecodeKernel ActiveDecodeKernel() { return Active().load(std::memory_order_relaxed); }

// Switches the whole process, not one decoder. An unsupported kernel is refused and the active one
// stays, which keeps AVX2 instructions off processors without them.
bool UseDecodeKernel(DecodeKernel kernel) {
    if (!Supports(kernel)) return false;
    Active().store(kernel, std::memory_order_relaxed);
    return true;
}

}  // namespace tovan::lidar::processing::detail
