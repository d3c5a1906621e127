#pragma once

#include <functional>
#include <type_traits>

#include "../PointCloud.h"

namespace tovan::lidar {

/// What a device hands each finished frame to: the frame id and the cloud, lent for the call.
template <class POINT_T>
using PointCloudCallback = std::function<void(unsigned int, PointCloud<POINT_T>&)>;

namespace detail {

template <class CALLBACK_T, class POINT_T>
inline constexpr bool TakesFramesOf =
    std::is_invocable_v<std::decay_t<CALLBACK_T>&, unsigned int, PointCloud<POINT_T>&>;

/// True for a callable that a device can hand frames of one of its point types to.
template <class CALLBACK_T>
inline constexpr bool IsFrameCallback =
    TakesFramesOf<CALLBACK_T, PointXYZI> || TakesFramesOf<CALLBACK_T, PointRawData>;

/// The point type of the frames a callable takes: PointXYZI or PointRawData, void when it takes both
/// (a generic lambda), in which case the caller has to name the type.
template <class CALLBACK_T>
using FrameCallbackPoint =
    std::conditional_t<TakesFramesOf<CALLBACK_T, PointXYZI> == TakesFramesOf<CALLBACK_T, PointRawData>, void,
                       std::conditional_t<TakesFramesOf<CALLBACK_T, PointXYZI>, PointXYZI, PointRawData>>;

}  // namespace detail
}  // namespace tovan::lidar
