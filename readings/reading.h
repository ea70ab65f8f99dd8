#pragma once

#include "protocol/measurement.h"

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>

namespace tilt {

// What a reading was read from. This sensor's 15-byte reply carries raw words and an XOR
// checksum whose verdict a reading keeps (a damaged frame is still a reading); a Modbus
// register read has neither: a reply whose CRC fails gives no reading at all.
enum class ReadingSource : std::uint8_t { Frame, Modbus };

// One decoded reply as everything after the decode sees it: the trend window, its CSV export
// and the recorder. The log record it went into carries the same number.
struct Reading {
    qint64 recordNo = 0;
    // The run's count of readings, from 1, over every address and file: a gap in it is a
    // reading an output lost.
    qint64 seq = 0;
    // A steady clock for ordering and spacing readings, which a change of the wall clock (NTP,
    // daylight saving) does not fold; `time` is the wall time shown and exported.
    qint64 monotonicNs = 0;
    QDateTime time;
    std::uint8_t address = 0;
    // The angles in millionths of a degree: ±2147°, finer than any tilt sensor resolves. This
    // sensor's frames give thousandths (±32.767°), a Modbus sensor whatever its registers hold.
    std::int32_t xMicroDeg = 0;
    std::int32_t yMicroDeg = 0;
    // Thousandths of a degree Celsius, from a sensor that reports its temperature.
    std::optional<std::int32_t> temperatureMilliC;
    ReadingSource source = ReadingSource::Frame;
    // The frame's raw words (0 from a Modbus sensor).
    std::uint16_t xRaw = 0;
    std::uint16_t yRaw = 0;
    // The frame's checksum held; always true from a Modbus sensor.
    bool checksumOk = false;

    double xDegrees() const { return xMicroDeg / 1e6; }
    double yDegrees() const { return yMicroDeg / 1e6; }
    bool hasRawWords() const { return source == ReadingSource::Frame; }
};

// Degrees at full precision, with a point: at least three decimals, up to six ("0.123",
// "-1.250", "12.345678"); for this sensor's readings exactly the log's three.
std::string degreesText(std::int32_t microDegrees);
// °C with a point: at least one decimal, up to three ("21.5", "-3.125").
std::string celsiusText(std::int32_t milliCelsius);
// Thousandths of a degree, rounded half away from zero: the log's resolution.
std::int32_t milliDegrees(std::int32_t microDegrees);

Reading makeReading(const Measurement &m, qint64 recordNo, qint64 monotonicNs, const QDateTime &time);

// Local wall time in ISO 8601 with milliseconds and the offset from UTC, always as +hh:mm or
// -hh:mm (never "Z"), e.g. "2026-12-22T14:05:01.123+01:00".
QString isoTimeWithOffset(const QDateTime &time);

} // namespace tilt
