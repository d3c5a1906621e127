// Source files (.vk): the header reader and the whole reader for both point types. Every input is read
// three ways, and the two point types must cut the same frames and place the same points.

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <rangix/Exceptions.h>
#include <rangix/io/SourceFile.h>
#include <rangix/processing/Calibration.h>
#include <velkasim/Calibration.h>

#include "support/FuzzSupport.h"

using namespace tovan::lidar;

namespace {

const std::string kIncomplete = "ReadPointCloudsFromSource: the source file is incomplete: ";
const std::string kWrongType = "ReadPointCloudsFromSource: the data type in file is incorrect: ";
const std::string kNotARecording = "ReadPointCloudsFromSource: the file is not a recording: ";

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

/// The simulator's calibration with its tables derived once; the reader overwrites only the settings
/// that a file header carries, and those are put back before every input.
struct Calibrated {
    Calibrated() : param(velkasim::BuiltInDeviceParameter()) {
        processing::InitDeviceParams(param.get());
        pristine_settings = param->lidar_param;
        pristine_echo_number = param->echo_number;
    }
    VelkaDeviceParameter& Fresh() {
        param->lidar_param = pristine_settings;
        param->echo_number = pristine_echo_number;
        return *param;
    }
    std::shared_ptr<VelkaDeviceParameter> param;
    LidarParameter pristine_settings;
    uint32_t pristine_echo_number = 0;
};

/// The outcome of one whole read: the frames' sizes and their points' coordinates, or the error text.
struct Outcome {
    std::string error;
    std::vector<std::size_t> sizes;
    std::vector<float> xyzi;
    std::size_t callbacks = 0;
    SourceReadStatus status;
};

template <class T>
Outcome ReadAll(const std::string& path, VelkaDeviceParameter& param, bool with_callback) {
    Outcome outcome;
    VelkaFileHeader header;
    std::vector<PointCloud<T>> clouds;
    std::function<bool(PointCloud<T>&)> callback;
    if (with_callback) {
        callback = [&outcome](PointCloud<T>&) {
            ++outcome.callbacks;
            return true;
        };
    }
    try {
        ReadPointCloudsFromSource<T>(path, param, header, clouds, callback, outcome.status);
    } catch (const BadFile& e) {
        outcome.error = e.what();
        return outcome;
    }
    FUZZ_CHECK(!clouds.empty(), "a successful read returns at least the frame under construction");
    for (const auto& cloud : clouds) {
        outcome.sizes.push_back(cloud.size());
        for (const auto& point : cloud) {
            for (int c = 0; c < 4; ++c) outcome.xyzi.push_back(point[c]);
        }
    }
    return outcome;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Calibrated calibrated;
    const std::string path = rangix::fuzz::WriteScratchFile("input.vk", data, size);

    VelkaFileHeader header;
    uint32_t file_type = 0;
    {
        std::ifstream ifs;
        std::string error;
        try {
            ReadHeaderFromFile(path, calibrated.Fresh(), header, ifs);
            file_type = header.file_type;
        } catch (const BadFile& e) {
            error = e.what();
        }
        const bool complete = size >= sizeof(VelkaFileHeader);
        FUZZ_CHECK(complete == error.empty(), "header read: " + error);
        FUZZ_CHECK(complete || StartsWith(error, kIncomplete), "header read: " + error);
    }

    const Outcome xyzi = ReadAll<PointXYZI>(path, calibrated.Fresh(), false);
    const Outcome raw = ReadAll<PointRawData>(path, calibrated.Fresh(), true);
    FUZZ_CHECK(xyzi.error == raw.error,
               "the point types disagree on the error: " + xyzi.error + " / " + raw.error);
    if (!xyzi.error.empty()) {
        FUZZ_CHECK(StartsWith(xyzi.error, kIncomplete) ||
                       (StartsWith(xyzi.error, kWrongType) && file_type != 0) ||
                       StartsWith(xyzi.error, kNotARecording),
                   "unexpected error: " + xyzi.error);
        return 0;
    }
    // Every byte after the header is read as a record, passed over as damage or is the cut last record.
    const uint64_t body = size >= sizeof(VelkaFileHeader) ? size - sizeof(VelkaFileHeader) : 0;
    FUZZ_CHECK(xyzi.status.skipped_bytes + xyzi.status.truncated_bytes <= body,
               "more skipped than the file has");
    FUZZ_CHECK(xyzi.status.truncated_bytes < 1484, "a cut record is shorter than a record");
    FUZZ_CHECK(xyzi.status.skipped_bytes == raw.status.skipped_bytes, "the point types skip different bytes");
    FUZZ_CHECK(xyzi.sizes == raw.sizes, "the point types cut different frames");
    FUZZ_CHECK(raw.callbacks + 1 == raw.sizes.size(), "the callback saw every completed frame once");
    FUZZ_CHECK(SameBits(xyzi.xyzi, raw.xyzi), "the point types placed different points");
    return 0;
}
