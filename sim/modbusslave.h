#pragma once

#include "modbus/rtu.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tilt::sim {

// What a simulated Modbus sensor's registers hold at the moment of a read.
struct ModbusValues {
    double xDeg = 0;
    double yDeg = 0;
    double temperatureC = 0;
};

// The register map: input registers 0-1 X as float32 and 2-3 Y, high word first, 4 the
// temperature in 0.1 °C as int16; holding registers 0-1 X in millidegrees as int32, high word
// first, and 2-3 Y.
std::vector<std::uint16_t> inputRegisters(const ModbusValues &v);
std::vector<std::uint16_t> holdingRegisters(const ModbusValues &v);

// A slave's answer to a request addressed to it: the registers, or an exception (1 for a
// function other than 03 and 04, 3 for a count of 0 or past 125, 2 for registers past the map).
std::vector<std::uint8_t> slaveReply(const modbus::Request &request, const ModbusValues &v);

// Requests off the line as a slave takes them: a frame ends after 3.5 characters of silence, so
// bytes that follow a pause that long begin a new one; a frame of 8 bytes with a sound CRC is a
// request, anything else is dropped (and counted).
class RequestFramer {
public:
    explicit RequestFramer(std::int64_t frameGapNs) : m_gapNs(frameGapNs) {}
    std::vector<modbus::Request> feed(std::span<const std::uint8_t> bytes, std::int64_t nowNs);
    std::uint64_t droppedBytes() const { return m_dropped; }

private:
    std::int64_t m_gapNs;
    std::int64_t m_lastNs = 0;
    std::vector<std::uint8_t> m_frame;
    std::uint64_t m_dropped = 0;
};

} // namespace tilt::sim
