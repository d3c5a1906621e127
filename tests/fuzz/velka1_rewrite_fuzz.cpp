// cloudconv's rewrite of a Velka 1 recording (28-byte header) into a source file, then the reading of
// the rewritten file as cloudconv does it. Each input is rewritten twice: with the settings its own header
// describes and with the simulator's settings; it must succeed exactly when the headers agree.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <rangix/Exceptions.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>
#include <velkasim/Calibration.h>

#include "Velka1Header.h"
#include "support/FuzzSupport.h"

using namespace tovan::lidar;

namespace {

std::string ReadBytes(const std::string& path) {
    std::ifstream ifs(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(ifs), std::istreambuf_iterator<char>());
}

void CheckRewrite(const uint8_t* data, std::size_t size, const std::string& source,
                  const VelkaFileHeader& header, bool matches, VelkaDeviceParameter& param) {
    const std::string target = rangix::fuzz::ScratchDir() + "/rewritten.vk";
    std::error_code ec;
    std::filesystem::remove(target, ec);
    const auto outcome = cloudconv::RewriteVelka1Recording(source, target, header);
    FUZZ_CHECK(outcome.kind != cloudconv::RewriteOutcome::CannotCreate, "the scratch directory is writable");
    FUZZ_CHECK(matches == (outcome.kind == cloudconv::RewriteOutcome::Done),
               "exactly a matching header rewrites: " + outcome.reason);
    if (outcome.kind != cloudconv::RewriteOutcome::Done) {
        FUZZ_CHECK(!std::filesystem::exists(target), "a failed rewrite leaves no file");
        FUZZ_CHECK(!outcome.reason.empty(), "a failure says why");
        return;
    }
    const std::string rewritten = ReadBytes(target);
    FUZZ_CHECK(size >= sizeof(cloudconv::FileHeader), "only a whole header rewrites");
    FUZZ_CHECK(rewritten.size() == size - sizeof(cloudconv::FileHeader) + sizeof(VelkaFileHeader),
               "the new header replaces the old, nothing else changes size");
    FUZZ_CHECK(std::memcmp(rewritten.data(), &header, sizeof header) == 0, "the new header comes first");
    FUZZ_CHECK(std::memcmp(rewritten.data() + sizeof header, data + sizeof(cloudconv::FileHeader),
                           size - sizeof(cloudconv::FileHeader)) == 0,
               "the records are copied unchanged");

    VelkaFileHeader read_header;
    std::vector<PointCloud<PointXYZI>> clouds;
    try {
        ReadPointCloudsFromSource<PointXYZI>(target, param, read_header, clouds, {});
    } catch (const BadFile& e) {
        FUZZ_CHECK(header.file_type != 0, std::string("only the data type may be refused: ") + e.what());
    }
}

}  // namespace

// The reader logs every damaged place of the rewritten file, which random records are full of.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rangix::fuzz::SilenceLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const auto param = [] {
        auto p = velkasim::BuiltInDeviceParameter();
        processing::InitDeviceParams(p.get());
        return p;
    }();
    static const VelkaFileHeader simulator_header = GenerateFileHeader(param->lidar_param);

    const std::string source = rangix::fuzz::WriteScratchFile("velka1.vk", data, size);
    cloudconv::FileHeader old_header;
    const bool whole_header = size >= sizeof old_header;
    if (whole_header) std::memcpy(&old_header, data, sizeof old_header);
    const VelkaFileHeader own = old_header.GetNewHeader();

    // A NaN angle equals nothing, not even itself: such a header never matches.
    const bool own_matches = whole_header && own == own;
    // The reader overwrites only the settings a header carries; its course does not depend on them, so
    // one copy of the calibration serves every input (a fresh 434 KiB record per input would cost more).
    static VelkaDeviceParameter reading = *param;
    CheckRewrite(data, size, source, own, own_matches, reading);
    CheckRewrite(data, size, source, simulator_header, whole_header && own == simulator_header, reading);
    return 0;
}
