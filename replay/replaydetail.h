#pragma once

#include "replay/replayformat.h"

#include <QByteArray>
#include <QString>
#include <QTimeZone>

// What the parts of a run's reading share: file helpers and the placing of times.
namespace tilt::replaydetail {

inline constexpr qint64 kChunk = 1 << 20;
inline constexpr qint64 kSniffBytes = 64 * 1024;
// The first bytes of a file, which tell it again once its writer renamed it.
inline constexpr qint64 kHeadBytes = 4096;

QByteArray headOf(const QString &path);
QString fileLabel(const QString &path);

// A local time as the logs write it (no offset) on the UTC axis, not before `notBeforeMs`
// where the zone allows: the hour that repeats when summer time ends is read as the second
// one once the first has passed, so record order never folds back.
qint64 localToUtcMs(const QTimeZone &zone, qint64 naiveMs, qint64 notBeforeMs, qint32 &offsetS);

// A CSV row's place on the time axis: its own UTC time, or, for a time written without an
// offset, the zone's local time (the repeated hour read in row order, as a log's).
qint64 csvTimeNs(const CsvLine &csv, const QTimeZone &zone, qint64 prevNs, qint32 &offsetS);

} // namespace tilt::replaydetail
