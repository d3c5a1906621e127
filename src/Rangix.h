#pragma once

// The whole public interface of libRangix.

#include "DeviceParams.h"
#include "Exceptions.h"
#include "PointCloud.h"
#include "Types.h"
#include "io/BinFile.h"
#include "io/PCDFile.h"
#include "io/SourceFile.h"
#include "processing/Calibration.h"
#include "processing/Decoding.h"
