// The packet and file records are the wire and file formats: their layout is checked here, once, at
// compile time.
#include <cstddef>
#include <cstring>

#include "DeviceParams.h"
#include "Export.h"

namespace tovan::lidar {
namespace {

static_assert(sizeof(RawDataBase) == 32);
static_assert(offsetof(RawDataBase, packet_header) == 0);
static_assert(offsetof(RawDataBase, packet_info) == 4);
static_assert(offsetof(RawDataBase, packet_info_ext) == 16);
static_assert(offsetof(RawDataBase, reserved) == 28);

// VelkaFPGAData extends its base, so it is not standard-layout; GCC and Clang still lay out single,
// non-virtual inheritance as base-then-members, which is what offsetof reports here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(VelkaFPGAData) == VELKA_FPGA_RAW_DATA_SIZE);
static_assert(offsetof(VelkaFPGAData, angle_data) == 32);
static_assert(offsetof(VelkaFPGAData, packet_end) == 1462);
#pragma GCC diagnostic pop

static_assert(sizeof(VelkaPacketHeader) == 16);
static_assert(offsetof(VelkaPacketHeader, sec) == 0);
static_assert(offsetof(VelkaPacketHeader, msec) == 4);
static_assert(offsetof(VelkaPacketHeader, capture_len) == 8);
static_assert(offsetof(VelkaPacketHeader, len) == 12);

static_assert(sizeof(VelkaFileHeader) == 60);
static_assert(offsetof(VelkaFileHeader, file_type) == 0);
static_assert(offsetof(VelkaFileHeader, frame_number) == 4);
static_assert(offsetof(VelkaFileHeader, echo_number) == 8);
static_assert(offsetof(VelkaFileHeader, lazer_type) == 12);
static_assert(offsetof(VelkaFileHeader, factor_number) == 16);
static_assert(offsetof(VelkaFileHeader, pulse_width) == 20);
static_assert(offsetof(VelkaFileHeader, step1) == 24);
static_assert(offsetof(VelkaFileHeader, step4) == 36);
static_assert(offsetof(VelkaFileHeader, angle1) == 40);
static_assert(offsetof(VelkaFileHeader, angle5) == 56);

static_assert(sizeof(RawDataType) == 4 && sizeof(ScanMode) == 4);

// Byte images are little-endian; the records are used as such only on little-endian hosts.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "Rangix reads packets as in-memory images");

}  // namespace

RANGIX_API bool IsVelkaFPGAPacket(const void* data, std::size_t size) noexcept {
    if (data == nullptr || size != VELKA_FPGA_RAW_DATA_SIZE) return false;
    uint32_t head = 0;
    uint32_t tail = 0;
    std::memcpy(&head, data, sizeof head);
    std::memcpy(&tail, static_cast<const unsigned char*>(data) + 1462, sizeof tail);
    return head == VELKA_FPGA_RAW_DATA_HEADER && tail == VELKA_FPGA_RAW_DATA_TAIL;
}

}  // namespace tovan::lidar
