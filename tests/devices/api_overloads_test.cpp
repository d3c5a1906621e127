// Overload choices of the device API, checked where they are made: at compile time. A braced list of file
// names must reach the file-list overload of CreateDevice, whatever the type of the count; a lambda of a
// frame callback's signature must be accepted as it stands; GetDevice<T> must hand out a T*.
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <rangix/Rangix.h>

namespace tovan::lidar {
namespace {

// Tells which CreateDevice a call resolves to. The probe redeclares the address and the file-list
// overloads with return types of their own; the braced-list overload, reached through the using
// declaration, returns the manager's uuid. The redeclarations follow the manager's signatures.
struct AddressOverload {};
struct FileListOverload {};
struct ManagerProbe : DeviceManager {
    using DeviceManager::CreateDevice;
    AddressOverload CreateDevice(const std::string& ip_addr, uint32_t port_num,
                                 uint32_t local_port = VELKA_UDP_DATA_PORT);
    FileListOverload CreateDevice(const std::vector<std::string>& file_list, int field_count);
};

template <class T>
constexpr bool IsPlayback = std::is_same_v<T, FileListOverload> || std::is_same_v<T, uuids::uuid>;

#define CREATE_DEVICE(...) decltype(std::declval<ManagerProbe&>().CreateDevice(__VA_ARGS__))

// The probe itself tells the overloads apart.
static_assert(std::is_same_v<CREATE_DEVICE("192.168.1.200", 2369u), AddressOverload>);
static_assert(std::is_same_v<CREATE_DEVICE(std::string("192.168.1.200"), 2369), AddressOverload>);
static_assert(std::is_same_v<CREATE_DEVICE(std::vector<std::string>{"a.vk"}, 0), FileListOverload>);

// Braced lists of file names: a list of two literals also makes a std::string from a pair of pointers,
// which an unsigned count used to prefer.
static_assert(IsPlayback<CREATE_DEVICE({"a.vk", "b.vk"}, 0u)>, "two names, unsigned count");
static_assert(IsPlayback<CREATE_DEVICE({"a.vk", "b.vk"}, 0)>, "two names, int count");
static_assert(IsPlayback<CREATE_DEVICE({"a.vk", "b.vk"}, uint32_t{2})>, "two names, uint32_t count");
static_assert(IsPlayback<CREATE_DEVICE({"a.vk", "b.vk"}, std::size_t{0})>, "two names, size_t count");
static_assert(IsPlayback<CREATE_DEVICE({"a.vk", "b.vk", "c.vk"}, 0u)>, "three names");
static_assert(IsPlayback<CREATE_DEVICE({"a.vk"}, 0u)>, "one name");
static_assert(IsPlayback<CREATE_DEVICE({std::string("a.vk"), std::string("b.vk")}, 0u)>, "strings");

#undef CREATE_DEVICE

static_assert(
    std::is_same_v<decltype(std::declval<DeviceManager&>().GetDevice<PlaybackDevice>({})), PlaybackDevice*>);
static_assert(std::is_same_v<decltype(std::declval<DeviceManager&>().GetDevice<Rangix>({})), Rangix*>);
static_assert(std::is_same_v<decltype(std::declval<DeviceManager&>().GetDevice({})), Device*>);

// Frame callbacks.
template <class DEVICE_T, class CALLBACK_T, class = void>
struct Accepts : std::false_type {};
template <class DEVICE_T, class CALLBACK_T>
struct Accepts<
    DEVICE_T, CALLBACK_T,
    std::void_t<decltype(std::declval<DEVICE_T&>().RegisterPointCloudCallback(std::declval<CALLBACK_T>()))>>
    : std::true_type {};

template <class DEVICE_T, class POINT_T, class CALLBACK_T, class = void>
struct AcceptsNamed : std::false_type {};
template <class DEVICE_T, class POINT_T, class CALLBACK_T>
struct AcceptsNamed<
    DEVICE_T, POINT_T, CALLBACK_T,
    std::void_t<decltype(std::declval<DEVICE_T&>().template RegisterPointCloudCallback<POINT_T>(
        std::declval<CALLBACK_T>()))>> : std::true_type {};

auto xyzi_lambda = [](unsigned int, PointCloud<PointXYZI>&) {};
auto raw_lambda = [](unsigned int, PointCloud<PointRawData>&) {};
auto const_lambda = [](unsigned int, const PointCloud<PointXYZI>&) {};
auto generic_lambda = [](unsigned int, auto&) {};
auto wrong_lambda = [](const std::string&) {};
void FreeCallback(unsigned int, PointCloud<PointRawData>&) {}

template <class DEVICE_T>
constexpr bool CallbacksResolve() {
    static_assert(Accepts<DEVICE_T, decltype(xyzi_lambda)>::value, "a lambda taking PointXYZI frames");
    static_assert(Accepts<DEVICE_T, decltype(raw_lambda)&>::value, "an lvalue lambda of PointRawData");
    static_assert(Accepts<DEVICE_T, decltype(const_lambda)>::value, "a lambda taking a const cloud");
    static_assert(Accepts<DEVICE_T, decltype(&FreeCallback)>::value, "a function pointer");
    static_assert(Accepts<DEVICE_T, PointCloudCallback<PointXYZI>&>::value, "a std::function");
    static_assert(!Accepts<DEVICE_T, decltype(wrong_lambda)>::value, "another signature");
    static_assert(!Accepts<DEVICE_T, int>::value, "not a callable");
    static_assert(AcceptsNamed<DEVICE_T, PointXYZI, decltype(xyzi_lambda)>::value, "named type");
    static_assert(AcceptsNamed<DEVICE_T, PointXYZI, decltype(generic_lambda)>::value, "generic, named");
    static_assert(AcceptsNamed<DEVICE_T, PointRawData, decltype(generic_lambda)>::value, "generic, named");
    static_assert(!AcceptsNamed<DEVICE_T, PointRawData, decltype(xyzi_lambda)>::value, "named wrongly");
    return true;
}
static_assert(CallbacksResolve<Rangix>());
static_assert(CallbacksResolve<PlaybackDevice>());

// The point type a callable is registered for.
static_assert(std::is_same_v<detail::FrameCallbackPoint<decltype(xyzi_lambda)>, PointXYZI>);
static_assert(std::is_same_v<detail::FrameCallbackPoint<decltype(raw_lambda)&>, PointRawData>);
static_assert(std::is_same_v<detail::FrameCallbackPoint<decltype(const_lambda)>, PointXYZI>);
static_assert(std::is_void_v<detail::FrameCallbackPoint<decltype(generic_lambda)>>);

}  // namespace
}  // namespace tovan::lidar
