/*
 * Decodes a measurement frame into numbers and a hex dump, and formats angles as text using
 * integers only, so no rounding occurs. A failed checksum does not stop the decode; it only clears
 * checksumOk.
 */
#include "protocol/measurement.h"

#include <cstdlib>

#include "protocol/checksum.h"

namespace tilt {

namespace {

std::uint16_t word(std::uint8_t high, std::uint8_t low)
{
    return static_cast<std::uint16_t>((high << 8) | low);
}

} // namespace

std::string hexDump(std::span<const std::uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        // Bytes below 0x10 get a single digit: 0x0A gives "A ", not "0A ".
        if (b >= 0x10)
            out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
        out += ' ';
    }
    return out;
}

std::string angleText(std::int16_t milliDegrees, std::string_view decimalSeparator)
{
    // Widened to int so that the magnitude of -32768 fits.
    const int value = milliDegrees;
    const int magnitude = std::abs(value);
    std::string out;
    // The sign is written separately because -500 / 1000 is 0 and would lose it; the result is
    // "-0.500".
    if (value < 0)
        out += '-';
    out += std::to_string(magnitude / 1000);
    out += decimalSeparator;
    const int frac = magnitude % 1000;
    // Digit by digit keeps leading zeros: 45 gives "045".
    out += static_cast<char>('0' + frac / 100);
    out += static_cast<char>('0' + frac / 10 % 10);
    out += static_cast<char>('0' + frac % 10);
    return out;
}

Measurement decodeMeasurement(std::span<const std::uint8_t, kMeasurementFrameSize> f)
{
    Measurement m;
    m.hexDump = hexDump(f);
    m.address = f[3];
    m.xRaw = word(f[5], f[6]);
    m.yRaw = word(f[7], f[8]);
    m.xMilliDeg = static_cast<std::int16_t>(word(f[9], f[10]));
    m.yMilliDeg = static_cast<std::int16_t>(word(f[11], f[12]));
    m.checksumOk = xorCheck(f) == 0;
    return m;
}

} // namespace tilt
