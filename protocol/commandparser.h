#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tilt {

// A command as the sensor receives it.
struct SensorCommand {
    std::uint8_t address = 0;              // byte 3
    std::uint8_t code = 0;                 // byte 4
    std::optional<std::uint8_t> parameter; // byte 5 of the eight-byte address write
};

// The sensor's side of the command frames: takes the byte stream as it arrives, in pieces of
// any size, and returns each frame whose checksum holds. Bytes that do not start a frame, and
// frames whose checksum fails, are skipped one byte at a time until the stream is in step again.
class CommandParser {
public:
    std::vector<SensorCommand> feed(std::span<const std::uint8_t> bytes);

    // Bytes skipped so far because they did not belong to a sound frame.
    std::size_t skippedBytes() const { return m_skipped; }

private:
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_skipped = 0;
};

} // namespace tilt
