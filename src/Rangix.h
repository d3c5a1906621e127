#pragma once

// The whole public interface of libRangix.

#include "devices/Device.h"
#include "devices/DeviceManager.h"
#include "DeviceParams.h"
#include "Exceptions.h"
#include "devices/FrameCallback.h"
#include "devices/LiveScanner.h"
#include "devices/PlaybackDevice.h"
#include "PointCloud.h"
#include "Types.h"
#include "config/ParameterFiles.h"
#include "io/BinFile.h"
#include "io/PCDFile.h"
#include "io/RawDataIO.h"
#include "io/SourceFile.h"
#include "protocol/packetgen.h"
#include "processing/Calibration.h"
#include "processing/Decoding.h"
#include "processing/Geometry.h"
