#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <rangix/DeviceParams.h>

namespace rangix::test {

/// One measurement group as the scanner encodes it.
struct GroupFields {
    uint16_t azimuth = 0;        ///< azimuth code
    uint16_t raw_elevation = 0;  ///< 5000 - elevation index
    bool direction = false;      ///< scan-direction flag
    uint32_t distance = 0;       ///< 20-bit distance code
    uint8_t echo = 0;
    uint8_t reflectivity = 0;
    uint16_t pulse_width = 0;
};

/// A packet with valid markers on `channel` whose groups are all `group`.
tovan::lidar::VelkaFPGAData MakePacket(uint16_t channel, const GroupFields& group);
/// Writes `group` into group g of `packet`.
void SetGroup(tovan::lidar::VelkaFPGAData& packet, int g, const GroupFields& group);
/// Sets the scan-direction flag of the packet's last group, the one that marks frames.
void SetDirection(tovan::lidar::VelkaFPGAData& packet, bool flag);

/// Bytes of a source file: header, then one record per packet.
std::string SourceFileBytes(const tovan::lidar::VelkaFileHeader& header,
                            const std::vector<tovan::lidar::VelkaFPGAData>& packets);
/// Bytes of one record (capture header with capture_len and len of `capture_len`, then the packet).
std::string RecordBytes(const tovan::lidar::VelkaFPGAData& packet, uint32_t capture_len = 1468);

}  // namespace rangix::test
