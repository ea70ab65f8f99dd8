#pragma once

#include <cstdint>
#include <span>

namespace tilt {

// XOR of every byte of a run. Both frame directions carry it as their checksum: the command
// frames over everything before the checksum byte, the measurement frame so that all 15 bytes
// XOR to 0.
constexpr std::uint8_t xorCheck(std::span<const std::uint8_t> bytes)
{
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes)
        sum ^= b;
    return sum;
}

} // namespace tilt
