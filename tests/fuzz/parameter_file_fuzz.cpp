// The XML parameter files: every input is read as each of the three kinds (the kind follows the file
// name). What the reader accepts as an operating-parameter file, the writer must write back readably.

#include <memory>
#include <string>

#include <rangix/config/ParameterFiles.h>

#include "support/FuzzSupport.h"

using namespace tovan::lidar;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rangix::fuzz::SilenceLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The record is some 434 KiB; a fresh one per read would cost more than the reading. The reader's
    // course does not depend on the values a record holds, so one record serves every input.
    static auto param = std::make_shared<VelkaDeviceParameter>();
    static auto again = std::make_shared<VelkaDeviceParameter>();
    for (const char* name : {LIDAR_CHECK_FILE, LIDAR_LIMIT_FILE, LIDAR_PARAMETER_FILE}) {
        const std::string path = rangix::fuzz::WriteScratchFile(name, data, size);
        bool read = false;
        try {
            read = config::Deserialize(param, path);
        } catch (const config::ParseError&) {
            continue;
        }
        if (!read || name != LIDAR_PARAMETER_FILE) continue;

        const std::string written = rangix::fuzz::ScratchDir() + "/written-" + LIDAR_PARAMETER_FILE;
        FUZZ_CHECK(config::Serialize(param, written), "the writer writes what the reader read");
        try {
            FUZZ_CHECK(config::Deserialize(again, written), "the writer's file reads back");
        } catch (const config::ParseError& e) {
            FUZZ_CHECK(false, std::string("the writer's file does not parse: ") + e.what());
        }
    }
    return 0;
}
