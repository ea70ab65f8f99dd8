#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/frames.h"

namespace tilt {

// The values of one measurement frame, decoded.
struct Measurement {
    std::string hexDump;        // every byte in upper-case hex without leading zeros, each followed by a space
    std::uint8_t address = 0;
    std::uint16_t xRaw = 0;     // a raw word reads unsigned: 0..65535
    std::uint16_t yRaw = 0;
    std::int16_t xMilliDeg = 0; // two's complement: -32768..32767
    std::int16_t yMilliDeg = 0;
    bool checksumOk = false;    // all 15 bytes XOR to 0
};

Measurement decodeMeasurement(std::span<const std::uint8_t, kMeasurementFrameSize> frame);

// "0.000": at least one digit before the separator, exactly three after, a minus sign for
// negative values. The separator is the locale's, in UTF-8.
std::string angleText(std::int32_t milliDegrees, std::string_view decimalSeparator = ".");

// A fixed-point value as text: `value` counts units of 10^-digits; written with at least
// `minDecimals` decimals and as many more, up to `digits`, as its last non-zero digit needs:
// (1250, 3, 3) "1.250", (12345678, 6, 3) "12.345678", (-1500, 6, 3) "-0.0015".
std::string decimalText(std::int64_t value, int digits, int minDecimals, std::string_view decimalSeparator = ".");

// 0x0C -> "C ", 0x00 -> "0 ", 0xAA -> "AA ".
std::string hexDump(std::span<const std::uint8_t> bytes);

} // namespace tilt
