#pragma once

// The whole public interface of libRangix.

#include "Device.h"
#include "DeviceManager.h"
#include "DeviceParams.h"
#include "Exceptions.h"
#include "FrameCallback.h"
#include "LiveScanner.h"
#include "PlaybackDevice.h"
#include "PointCloud.h"
#include "Types.h"
#include "config/ParameterFiles.h"
#include "io/BinFile.h"
#include "io/PCDFile.h"
#include "io/RawDataIO.h"
#include "io/SourceFile.h"
#include "packetgen.h"
#include "processing/Calibration.h"
#include "processing/Decoding.h"
#include "processing/Geometry.h"
