#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <rangix/DeviceParams.h>
#include <rangix/io/CaptureFile.h>
#include <rangix/io/CaptureWriter.h>
#include <rangix/io/LasFile.h>
#include <rangix/io/PCDFile.h>

#include "FileReport.h"
#include "OutputOrder.h"
#include "OutputPlan.h"
#include "Progress.h"

namespace cloudconv {

/// What the conversions of one run share.
struct ConversionSettings {
    std::string output_format;
    std::string output_dir;
    bool velka1 = false;                       ///< the files need rewriting with `new_header`
    tovan::lidar::VelkaFileHeader new_header;  ///< from the operating parameters of -p
    std::vector<std::string> inputs;           ///< every source file of the run, in order
    std::vector<PlannedOutput> outputs;        ///< where each input's outputs go
    std::string topic = "/velka/points";       ///< MCAP output: the channel of the frames
    std::string frame_id = "velka";            ///< MCAP output: the frame id in each message
    tovan::lidar::CaptureOptions capture;      ///< which datagrams of a capture are the scanner's
    tovan::lidar::PCDLayout pcd_layout = tovan::lidar::PCD_LAYOUT_INTENSITY;  ///< PCD output: intensity field
    tovan::lidar::LasVersion las_version = tovan::lidar::LasVersion::V1_4;    ///< LAS output
    std::optional<tovan::lidar::LasCoordinateSystem> crs;                     ///< LAS output: of the points
    uint16_t pcap_port = tovan::lidar::CaptureWriter::kHostPort;  ///< -f pcap: the datagrams' port
    bool writer_thread = false;  ///< each file's frames are written on a thread of their own
};

/// Converts source file `inputs[index]`: rewrites a Velka 1 recording, streams its frames into the
/// output files as soon as each is complete and returns what it has to say. `dev_param` is this
/// conversion's own parameter set (the reader copies each file's header settings into it). Writes its
/// first output only when `order` lets it.
FileReport ConvertSourceFile(const ConversionSettings& settings, std::size_t index,
                             tovan::lidar::VelkaDeviceParameter& dev_param, OutputOrder& order,
                             Progress& progress);

}  // namespace cloudconv
