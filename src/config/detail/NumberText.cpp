#include "NumberText.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <locale.h>

namespace tovan::lidar::config::detail {
namespace {

// The C library's number parsing follows LC_NUMERIC, which an application may have switched to a locale
// with a decimal comma; the files always use a full stop, so parsing goes through a private C locale.
locale_t ClassicLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Converts without undefined behaviour: NaN gives 0, values beyond the target's range saturate.
template <class Int>
Int TruncateSaturating(float value) {
    if (std::isnan(value)) return 0;
    // Both bounds are powers of two, so they are exact in single precision.
    constexpr float lower = static_cast<float>(std::numeric_limits<Int>::min());
    constexpr float upper = -lower;
    if (value < lower) return std::numeric_limits<Int>::min();
    if (value >= upper) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

}  // namespace

double ParseDouble(const char* text) { return strtod_l(text, nullptr, ClassicLocale()); }

int32_t ParseInteger(const char* text) {
    // atoi is strtol narrowed to int; the narrowing keeps the low bits.
    return static_cast<int32_t>(strtol_l(text, nullptr, 10, ClassicLocale()));
}

float ToFloat(const char* text) {
    const double value = ParseDouble(text);
    // Rounding a double beyond the float range is undefined in C++; IEEE gives an infinity.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        constexpr float infinity = std::numeric_limits<float>::infinity();
        return value > 0 ? infinity : -infinity;
    }
    return static_cast<float>(value);
}

uint32_t ToUintViaFloat(const char* text) {
    return static_cast<uint32_t>(static_cast<uint64_t>(TruncateSaturating<int64_t>(ToFloat(text))));
}

int32_t ToIntViaFloat(const char* text) { return TruncateSaturating<int32_t>(ToFloat(text)); }

RawDataType ToRawDataType(const char* text) { return static_cast<RawDataType>(ParseInteger(text)); }

std::string FormatFloat(float value) { return fmt::format("{:.6f}", static_cast<double>(value)); }

std::string FormatUnsigned(uint32_t value) { return fmt::format("{}", value); }

}  // namespace tovan::lidar::config::detail
