#pragma once

// The whole public interface of libRangix.

#include "DeviceParams.h"
#include "Exceptions.h"
#include "PointCloud.h"
#include "Types.h"
#include "config/ParameterFiles.h"
#include "devices/Device.h"
#include "devices/DeviceManager.h"
#include "devices/FrameCallback.h"
#include "devices/LiveScanner.h"
#include "devices/PlaybackDevice.h"
#include "io/BinFile.h"
#include "io/LasFile.h"
#include "io/McapWriter.h"
#include "io/PCDFile.h"
#include "io/RawDataIO.h"
#include "io/SourceFile.h"
#include "processing/Calibration.h"
#include "processing/Decoding.h"
#include "processing/Geometry.h"
#include "protocol/packetgen.h"
