// PCD files: the whole reader, header and data, in every encoding.

#include <algorithm>
#include <stdexcept>
#include <string>

#include <rangix/Exceptions.h>
#include <rangix/io/PCDFile.h>

#include "support/FuzzSupport.h"

using namespace tovan::lidar;

namespace {

const std::string kBadHeader = "ReadPointCloudFromPCD: unable to read header";
const std::string kBadData = "ReadPointCloudFromPCD: unable to read data";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rangix::fuzz::SilenceLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = rangix::fuzz::WriteScratchFile("input.pcd", data, size);
    PointCloud<PointXYZI> cloud;
    try {
        ReadPointCloudFromPCD(path, cloud, 0);
    } catch (const BadFile& e) {
        const std::string error = e.what();
        // Each names the file, the data error possibly followed by the reason.
        FUZZ_CHECK(error == kBadHeader + ": " + path || error.rfind(kBadData + ": " + path, 0) == 0,
                   "unexpected BadFile: " + error);
        return 0;
    } catch (const IOIssue& e) {
        FUZZ_CHECK(false, std::string("unexpected IOIssue: ") + e.what());
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(false, std::string("unexpected runtime_error: ") + e.what());
    }
    FUZZ_CHECK(!cloud.empty(), "an accepted file has at least one point");
    // Every point of a binary file needs its record, an ASCII point at least one character, and LZF
    // unpacks at most 88 bytes from one.
    FUZZ_CHECK(cloud.size() <= std::max<std::size_t>(size * 88, 1 << 16),
               "more points than the file can hold");
    return 0;
}
