#pragma once

#include "protocol/measurement.h"

#include <QDateTime>

#include <cstdint>

namespace tilt {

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
    std::int16_t xMilliDeg = 0;
    std::int16_t yMilliDeg = 0;
    std::uint16_t xRaw = 0;
    std::uint16_t yRaw = 0;
    bool checksumOk = false;
};

Reading makeReading(const Measurement &m, qint64 recordNo, qint64 monotonicNs, const QDateTime &time);

// Local wall time in ISO 8601 with milliseconds and the offset from UTC, always as +hh:mm or
// -hh:mm (never "Z"), e.g. "2026-12-22T14:05:01.123+01:00".
QString isoTimeWithOffset(const QDateTime &time);

} // namespace tilt
