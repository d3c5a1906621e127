#pragma once

#include <cstdint>
#include <string>

#include "../../Types.h"

// Text <-> number conversions of the parameter files. Numbers are read and written with the full stop as
// decimal point whatever locale the application has installed.
namespace tovan::lidar::config::detail {

/// The leading number of `text` as atof reads it in the classic locale: leading white space skipped,
/// parsing stops at the first character that cannot continue the number, 0 without a number.
double ParseDouble(const char* text);
/// The leading decimal integer of `text` as atoi reads it in the classic locale.
int32_t ParseInteger(const char* text);

/// The parsed double rounded to single precision.
float ToFloat(const char* text);
/// Single-precision value truncated toward zero into 64 bits, low 32 bits kept: "-1" gives 4294967295.
uint32_t ToUintViaFloat(const char* text);
/// Single-precision value truncated toward zero; saturates outside the int32 range.
int32_t ToIntViaFloat(const char* text);
/// The decimal integer stored as the enumerator's number, without a range check.
RawDataType ToRawDataType(const char* text);

/// Fixed notation with six decimals ("%f"): 1.5 gives "1.500000".
std::string FormatFloat(float value);
/// Unsigned decimal ("%u").
std::string FormatUnsigned(uint32_t value);

}  // namespace tovan::lidar::config::detail
