#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace velvora {

// Rounds to the nearest integer with halves away from zero (2.5 -> 3, -2.5 -> -3) and converts
// to a signed 64-bit integer. Values from outside (tags, databases, analysis output) may be NaN,
// infinite or beyond the 64-bit range, where a plain llround or cast is undefined; those give
// nullopt, and the caller decides on its degenerate result.
[[nodiscard]] inline std::optional<std::int64_t> roundedToInt64(double value) noexcept
{
    const double rounded = std::round(value);
    // 2^63 is exact as a double; every finite double below it and at or above -2^63 fits.
    constexpr double limit = 9223372036854775808.0;
    if (!(rounded >= -limit && rounded < limit))
        return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

// Rounds to two decimals with halves away from zero, as BPM values are shown and stored.
[[nodiscard]] inline double roundedToHundredths(double value) noexcept
{
    return std::round(value * 100.0) / 100.0;
}

// The value of a hexadecimal digit, either case; -1 for any other character.
[[nodiscard]] constexpr int hexDigitValue(char16_t c) noexcept
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace velvora
