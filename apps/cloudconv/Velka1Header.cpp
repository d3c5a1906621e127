#include "Velka1Header.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace cloudconv {
namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

uint32_t Code(uint32_t meta_data, int index) { return (meta_data >> (4 * index)) & 0xFu; }

}  // namespace

tovan::lidar::VelkaFileHeader FileHeader::GetNewHeader() const {
    tovan::lidar::VelkaFileHeader header;
    if (meta_data == 0) return header;
    header.file_type = Code(meta_data, 0);
    header.lazer_type = Code(meta_data, 1);
    header.factor_number = Code(meta_data, 2);
    header.pulse_width = Code(meta_data, 3);
    header.echo_number = Code(meta_data, 4);
    header.frame_number = Code(meta_data, 5);
    header.step1 = steps[0];
    header.step2 = steps[1];
    header.step3 = steps[2];
    header.step4 = steps[3];
    header.angle1 = angles[0];
    header.angle2 = angles[1];
    header.angle3 = angles[2];
    header.angle4 = angles[3];
    header.angle5 = angles[4];
    return header;
}

RewriteOutcome RewriteVelka1Recording(const std::string& source, const std::string& target,
                                      const tovan::lidar::VelkaFileHeader& header) {
    std::ifstream ifs(source, std::ios::binary);
    FileHeader old_header;
    ifs.read(reinterpret_cast<char*>(&old_header), sizeof old_header);
    if (ifs.gcount() != static_cast<std::streamsize>(sizeof old_header)) {
        return {RewriteOutcome::Failed, "the file is shorter than a Velka 1 header"};
    }
    if (!(old_header.GetNewHeader() == header)) {
        return {RewriteOutcome::Failed, "its header differs from the operating parameters given with -p"};
    }
    std::ofstream ofs(target, std::ios::binary | std::ios::trunc);
    if (!ofs.is_open()) return {RewriteOutcome::CannotCreate, "the new source file cannot be created"};
    ofs.write(reinterpret_cast<const char*>(&header), sizeof header);
    // Not zero-filled: only what was read is written, and a short recording touches little of it.
    const std::unique_ptr<char[]> block(new char[kCopyBlock]);
    while (ifs && ofs) {
        ifs.read(block.get(), static_cast<std::streamsize>(kCopyBlock));
        ofs.write(block.get(), ifs.gcount());
    }
    const bool read_all = ifs.eof() && !ifs.bad();
    ofs.close();
    if (read_all && !ofs.fail()) return {};
    std::error_code ec;
    std::filesystem::remove(target, ec);
    return {RewriteOutcome::Failed,
            read_all ? "the new source file cannot be written completely" : "the source file cannot be read"};
}

}  // namespace cloudconv

namespace tovan::lidar {

bool operator==(const VelkaFileHeader& a, const VelkaFileHeader& b) {
    return a.file_type == b.file_type && a.frame_number == b.frame_number && a.echo_number == b.echo_number &&
           a.lazer_type == b.lazer_type && a.factor_number == b.factor_number &&
           a.pulse_width == b.pulse_width && a.step1 == b.step1 && a.step2 == b.step2 && a.step3 == b.step3 &&
           a.step4 == b.step4 && a.angle1 == b.angle1 && a.angle2 == b.angle2 && a.angle3 == b.angle3 &&
           a.angle4 == b.angle4 && a.angle5 == b.angle5;
}

}  // namespace tovan::lidar
