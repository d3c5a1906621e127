// Captures (.pcap, .pcapng): libpcap's file reader and our link, IPv4 and UDP parsing behind it, from an
// in-memory stream; then the whole frame reader on the same bytes as a file.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <rangix/Exceptions.h>
#include <rangix/io/CaptureFile.h>
#include <rangix/processing/Calibration.h>
#include <velkasim/Calibration.h>

#include "support/FuzzSupport.h"

using namespace tovan::lidar;

namespace {

/// The simulator's calibration with its tables derived once; the capture reader only reads it.
const VelkaDeviceParameter& Calibrated() {
    static const std::shared_ptr<VelkaDeviceParameter> param = [] {
        auto p = velkasim::BuiltInDeviceParameter();
        processing::InitDeviceParams(p.get());
        return p;
    }();
    return *param;
}

void CheckCounts(const CaptureReadStatus& status) {
    FUZZ_CHECK(status.measurements + status.Skipped() == status.packets,
               "every packet is read or skipped under one reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // fmemopen cannot open an empty buffer; the file form below reads that case.
    uint64_t packets = 0;
    if (size > 0) {
        std::vector<uint8_t> copy(data, data + size);
        std::FILE* stream = fmemopen(copy.data(), copy.size(), "rb");
        FUZZ_CHECK(stream != nullptr, "fmemopen of the input");
        CaptureReadStatus status;
        try {
            ForEachCapturePacket(
                stream, "input",
                [&](const VelkaFPGAData& packet, uint64_t) {
                    FUZZ_CHECK(IsVelkaFPGAPacket(&packet, sizeof packet),
                               "only measurement packets are passed");
                    ++packets;
                    return true;
                },
                status);
            FUZZ_CHECK(status.measurements == packets, "every measurement counted is passed");
            CheckCounts(status);
        } catch (const BadFile&) {
            FUZZ_CHECK(packets == 0, "a capture libpcap cannot open yields nothing");
        } catch (const UnsupportedFile&) {
            FUZZ_CHECK(packets == 0, "a link type without IPv4 yields nothing");
        }
    }

    const std::string path = rangix::fuzz::WriteScratchFile("input.pcap", data, size);
    std::vector<PointCloud<PointXYZI>> frames;
    CaptureReadStatus status;
    try {
        ReadPointCloudsFromCapture<PointXYZI>(path, Calibrated(), frames, {}, status);
        // The file is searched for its port; a stream is read on the default one.
        if (status.udp_port == kDefaultCapturePort)
            FUZZ_CHECK(status.measurements == packets, "the file and the stream read the same packets");
        FUZZ_CHECK(status.measurement_ports.count(status.udp_port) > 0 || status.measurements == 0,
                   "the port read is one that measurement packets went to");
        FUZZ_CHECK(!frames.empty(), "the frame under construction is always returned");
        std::size_t points = 0;
        for (const auto& frame : frames) points += frame.size();
        FUZZ_CHECK(points <= packets * POINTS_NUMBER_PER_PFGA_PACKET, "no more points than the packets hold");
        CheckCounts(status);
    } catch (const BadFile&) {
    } catch (const UnsupportedFile&) {
    }
    return 0;
}
