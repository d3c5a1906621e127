// .bin files: the reader with the paddings callers use and with a padding larger than any file here.

#include <cstring>
#include <string>

#include <rangix/Exceptions.h>
#include <rangix/io/BinFile.h>

#include "support/FuzzSupport.h"

using namespace tovan::lidar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = rangix::fuzz::WriteScratchFile("input.bin", data, size);
    for (const uint32_t padding : {0u, 1u, 4u, 0xFFFFFFFFu}) {
        PointCloud<PointXYZI> cloud;
        try {
            ReadPointCloudFromBin(path, cloud, padding);
        } catch (const BadFile& e) {
            FUZZ_CHECK(false, std::string("a readable file is never corrupt: ") + e.what());
        }
        // Widened before the addition: in 32 bits, 4 + 0xFFFFFFFF would wrap to 3. A 40-byte file
        // gives records of 16, 20 and 32 bytes for paddings 0, 1 and 4, hence 2, 2 and 1 points.
        const std::size_t record = (std::size_t{4} + padding) * sizeof(float);
        FUZZ_CHECK(cloud.size() == size / record, "one point per whole record");
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            // Compared as bytes, because a NaN from the input would never equal itself as a float.
            FUZZ_CHECK(std::memcmp(cloud[i].data(), data + i * record, 16) == 0,
                       "a point is its record's bytes");
        }
    }
    return 0;
}
