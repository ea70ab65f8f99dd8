#pragma once

#include "modbus/rtu.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tilt::modbus {

enum class ValueType : std::uint8_t { Int16, Uint16, Int32, Uint32, Float32 };
// The order of a 32-bit value's bytes on the wire, A its highest: abcd is the high word first,
// cdab the low word first, badc and dcba the same with the bytes of each word swapped.
enum class WordOrder : std::uint8_t { Abcd, Cdab, Badc, Dcba };

// Where one value lives and how it is read: `address` as on the wire (0-based).
struct RegisterField {
    Function kind = Function::ReadInput;
    std::uint16_t address = 0;
    ValueType type = ValueType::Int16;
    WordOrder order = WordOrder::Abcd;
    double scale = 1;
    double offset = 0;

    int registers() const { return type == ValueType::Int16 || type == ValueType::Uint16 ? 1 : 2; }
};

// The value from the registers it spans (first register first), scaled: register value ×
// scale + offset. Not finite for a float32 NaN or infinity.
double decodeValue(const RegisterField &field, std::span<const std::uint16_t> registers);
// The registers that hold `value` (before scale) as `field` lays it out, for the simulated sensor.
std::vector<std::uint16_t> encodeValue(const RegisterField &field, double raw);

// The angles a value can give, in degrees: what its registers can hold × scale + offset, within
// what a reading carries (millionths of a degree in 32 bits).
struct AngleSpan {
    double lo = 0;
    double hi = 0;
};
inline constexpr double kReadingLimitDeg = 2147.483647;
AngleSpan fieldSpan(const RegisterField &field);

// One read of a turn: `count` registers of one kind from `start`.
struct Read {
    Function kind = Function::ReadInput;
    std::uint16_t start = 0;
    std::uint16_t count = 0;
};

struct SensorMap {
    std::uint8_t address = 1;
    RegisterField x;
    RegisterField y;
    std::optional<RegisterField> temperature;
    // What the sensor reports on each axis: its registers' reach, or the narrower `range` its
    // section gives (a float32 angle holds far more than the sensor's ±90°).
    AngleSpan xSpan;
    AngleSpan ySpan;
    // The reads that take every value in as few requests as their layout allows: the values of
    // one kind share a read while their span stays within one read's 125 registers.
    std::vector<Read> reads;
    int line = 0; // of its section in the file
};

struct LineMap {
    LineTiming timing;
    int turnaroundMs = 0; // the silence kept after a reply before the next request, past the gap
    std::vector<SensorMap> sensors; // in the file's order
};

std::vector<Read> planReads(const SensorMap &sensor);

// The map file: "[line]" with baud, parity, stop and turnaround-ms; a "[sensor N]" section per
// address N (1..247) with x, y, scale, offset, range, temperature and temperature.scale. Blank lines and
// lines starting with # or ; are comments. The error names the line: "line 7: ...".
struct ParsedMap {
    LineMap map;
    std::string error;
};
ParsedMap parseLineMap(std::string_view text);

} // namespace tilt::modbus
