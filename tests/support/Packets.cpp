/*
 * Builds scanner packets and whole source files for tests. MakePacket sets the markers and repeats
 * one group through SetGroup; tests may then change single groups or the last flag before
 * RecordBytes or SourceFileBytes copies the structs' memory into strings.
 */
#include "support/Packets.h"

#include <cstring>

namespace rangix::test {

using tovan::lidar::VelkaFPGAData;

void SetGroup(VelkaFPGAData& packet, int g, const GroupFields& group) {
    // Groups are five words apart, so group 2 starts at word 10.
    uint16_t* w = &packet.angle_data[5 * g];
    w[0] = group.azimuth;
    w[1] = static_cast<uint16_t>((group.raw_elevation & 0x7FFF) | (group.direction ? 0x8000 : 0));
    w[2] = static_cast<uint16_t>(group.distance & 0xFFFF);
    // Distance 0x12345 is split into 0x2345 here and 1 in bits 4 to 7 of the next word, which with
    // reflectivity 0x80 and echo 2 becomes 0x8012.
    w[3] = static_cast<uint16_t>((group.reflectivity << 8) | (((group.distance >> 16) & 0xF) << 4) |
                                 (group.echo & 0xF));
    w[4] = group.pulse_width;
}

void SetDirection(VelkaFPGAData& packet, bool flag) {
    // Word 711 is 5 * 142 + 1, the elevation word of the last group.
    uint16_t& word = packet.angle_data[711];
    word = static_cast<uint16_t>(flag ? (word | 0x8000) : (word & 0x7FFF));
}

VelkaFPGAData MakePacket(uint16_t channel, const GroupFields& group) {
    VelkaFPGAData packet;
    packet.packet_header = tovan::lidar::VELKA_FPGA_RAW_DATA_HEADER;
    packet.packet_info[0] = channel;
    packet.packet_end[0] = 0x5555;
    packet.packet_end[1] = 0x5555;
    for (int g = 0; g < 143; ++g) SetGroup(packet, g, group);
    return packet;
}

std::string RecordBytes(const VelkaFPGAData& packet, uint32_t capture_len) {
    tovan::lidar::VelkaPacketHeader header;
    header.capture_len = capture_len;
    header.len = capture_len;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    // The whole packet follows whatever `capture_len` claims.
    bytes.append(reinterpret_cast<const char*>(&packet), sizeof packet);
    return bytes;
}

std::string SourceFileBytes(const tovan::lidar::VelkaFileHeader& header,
                            const std::vector<VelkaFPGAData>& packets) {
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    for (const auto& p : packets) bytes += RecordBytes(p);
    return bytes;
}

}  // namespace rangix::test
