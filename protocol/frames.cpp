/*
 * Builds the byte frames for both directions, each with its XOR checksum computed last, once the
 * bytes it covers are in place.
 */
#include "protocol/frames.h"

#include "protocol/checksum.h"
#include "protocol/commandtable.h"

namespace tilt {

CommandFrame commandFrame(std::uint8_t address, std::uint8_t code)
{
    CommandFrame f{};
    f[0] = 0xAA;
    f[1] = 0xAA;
    f[2] = 0x04;
    f[3] = address;
    f[4] = code;
    // Covers bytes 0 to 4; byte 6 keeps the zero that f{} gave it.
    f[5] = xorCheck(std::span(f).first(5));
    return f;
}

AddressFrame writeAddressFrame(std::uint8_t newAddress)
{
    AddressFrame f{};
    f[0] = 0xAA;
    f[1] = 0xAA;
    f[2] = 0x05;
    f[3] = newAddress;
    f[4] = kWriteAddressCode;
    f[5] = newAddress;
    f[6] = xorCheck(std::span(f).first(6));
    return f;
}

MeasurementFrame measurementFrame(const MeasurementValues &v)
{
    const auto hi = [](unsigned w) { return static_cast<std::uint8_t>((w >> 8) & 0xFF); };
    const auto lo = [](unsigned w) { return static_cast<std::uint8_t>(w & 0xFF); };
    // The unsigned cast keeps the two's complement bits: -1500 becomes 0xFA24, sent as FA 24.
    const auto xa = static_cast<std::uint16_t>(v.xMilliDeg);
    const auto ya = static_cast<std::uint16_t>(v.yMilliDeg);
    MeasurementFrame f{kReplySync, kReplySync, kReplyLength, v.address, v.command,
                       hi(v.xRaw), lo(v.xRaw), hi(v.yRaw), lo(v.yRaw),
                       hi(xa), lo(xa), hi(ya), lo(ya), v.status, 0};
    // Replaces the placeholder 0, making all 15 bytes XOR to 0.
    f[14] = xorCheck(std::span(f).first(14));
    return f;
}

} // namespace tilt
