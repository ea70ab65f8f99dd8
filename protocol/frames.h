#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tilt {

// Command frame, seven bytes:
//   AA AA 04 <address> <code> <xor of bytes 0..4> 00
// The length byte counts the bytes after it; the trailing zero is part of the frame.
using CommandFrame = std::array<std::uint8_t, 7>;

// Address-write frame, eight bytes:
//   AA AA 05 <new address> FF <new address> <xor of bytes 0..5> 00
// The address stands twice and cancels in the XOR, so the checksum is always 0xFA.
using AddressFrame = std::array<std::uint8_t, 8>;

CommandFrame commandFrame(std::uint8_t address, std::uint8_t code);
AddressFrame writeAddressFrame(std::uint8_t newAddress);

// Measurement frame, fifteen bytes, two-byte values big-endian:
//   0..2  not interpreted        3  sensor address     4  not interpreted
//   5,6   X raw word             7,8  Y raw word
//   9,10  X angle x 1000, signed 11,12  Y angle x 1000, signed
//   13    not interpreted        14 XOR of bytes 0..13, so all 15 XOR to 0
// The console recognises it by its size alone; no byte is compared with a fixed value.
inline constexpr std::size_t kMeasurementFrameSize = 15;
using MeasurementFrame = std::array<std::uint8_t, kMeasurementFrameSize>;

// What the simulated sensor puts into the bytes the console does not interpret.
inline constexpr std::uint8_t kReplySync = 0xAA;
inline constexpr std::uint8_t kReplyLength = 0x0C;

struct MeasurementValues {
    std::uint8_t address = 0;
    std::uint8_t command = 0;   // byte 4: the command the sensor answers
    std::uint16_t xRaw = 0;
    std::uint16_t yRaw = 0;
    std::int16_t xMilliDeg = 0;
    std::int16_t yMilliDeg = 0;
    std::uint8_t status = 0;    // byte 13
};

// A sound measurement frame as a sensor sends it: AA AA 0C, the values, the checksum.
MeasurementFrame measurementFrame(const MeasurementValues &values);

} // namespace tilt
