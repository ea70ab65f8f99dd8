/*
 * Turns the bytes of a measurement frame into values, and fixed-point values into text using
 * integer arithmetic alone, so no digit is lost to rounding.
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
        if (b >= 0x10)
            out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
        out += ' ';
    }
    return out;
}

std::string angleText(std::int32_t milliDegrees, std::string_view decimalSeparator)
{
    return decimalText(milliDegrees, 3, 3, decimalSeparator);
}

std::string decimalText(std::int64_t value, int digits, int minDecimals, std::string_view decimalSeparator)
{
    // 10^19 is the largest power of ten that fits, so `digits` must lie in 0 to 19.
    std::uint64_t unit = 1;
    for (int i = 0; i < digits; ++i)
        unit *= 10;
    // Negated as unsigned, because the magnitude of the smallest int64 does not fit the signed
    // type.
    const std::uint64_t magnitude = value < 0 ? std::uint64_t(0) - std::uint64_t(value) : std::uint64_t(value);
    std::string out;
    if (value < 0)
        out += '-';
    out += std::to_string(magnitude / unit);
    std::string frac(std::size_t(digits), '0');
    // Filled from the last digit back, which keeps leading zeros: 1005 with three digits gives
    // "005".
    for (std::uint64_t f = magnitude % unit, i = std::uint64_t(digits); i > 0; f /= 10, --i)
        frac[i - 1] = char('0' + f % 10);
    // For (-1500, 6, 3), "001500" is cut to "0015".
    std::size_t keep = frac.size();
    while (keep > std::size_t(minDecimals) && frac[keep - 1] == '0')
        --keep;
    if (keep > 0) {
        out += decimalSeparator;
        out.append(frac, 0, keep);
    }
    return out;
}

Measurement decodeMeasurement(std::span<const std::uint8_t, kMeasurementFrameSize> f)
{
    Measurement m;
    m.hexDump = hexDump(f);
    m.address = f[3];
    m.xRaw = word(f[5], f[6]);
    m.yRaw = word(f[7], f[8]);
    // The cast restores the sign: FF 38 is 65336 as a word and -200 as an angle.
    m.xMilliDeg = static_cast<std::int16_t>(word(f[9], f[10]));
    m.yMilliDeg = static_cast<std::int16_t>(word(f[11], f[12]));
    m.checksumOk = xorCheck(f) == 0;
    return m;
}

} // namespace tilt
