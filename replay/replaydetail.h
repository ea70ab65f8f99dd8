#pragma once

#include "replay/replayformat.h"
#include "replay/replayrun.h"

#include <QByteArray>
#include <QString>
#include <QTimeZone>

#include <algorithm>
#include <limits>
#include <string_view>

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

// The same for one local time after another: the stretch between two changes of the zone's
// offset that the last one fell in is kept, and a time well inside it is read without asking
// the zone. The result is localToUtcMs()'s.
class LocalClock {
public:
    explicit LocalClock(const QTimeZone &zone) : m_zone(zone) {}
    qint64 toUtcMs(qint64 naiveMs, qint64 notBeforeMs, qint32 &offsetS);
    const QTimeZone &zone() const { return m_zone; }

private:
    QTimeZone m_zone;
    qint64 m_from = 0; // [m_from, m_to): UTC ms at one offset; empty at first
    qint64 m_to = 0;
    qint32 m_offsetS = 0;
};

// A CSV row's place on the time axis: its own UTC time, or, for a time written without an
// offset, the zone's local time (the repeated hour read in row order, as a log's).
qint64 csvTimeNs(const CsvLine &csv, LocalClock &clock, qint64 prevNs, qint32 &offsetS);

// Placing a log's minutes one after the other, the same way at the load and at every read-back.
class MinutePlacer {
public:
    using Key = ReplayFile::MinuteKey;
    using Placed = ReplayFile::PlacedMinute;

    MinutePlacer(const ReplayFile &file, const QTimeZone &zone);

    // The start as dated (UTC) and the offset of the minute `key` that follows `prev`: its date
    // and time read in the zone, not before the minute after `prev`; a minute whose date no
    // reading took goes on right after it.
    void date(const Placed &prev, const Key &key, Placed &m);
    // The first minute of the file, which has none before it.
    void dateFirst(const Key &key, Placed &m);
    // Where `m`'s readings are spread, from its neighbours: `prev` (null: the file's first) and
    // the next one's dated start (null: the file's last minute).
    void spread(Placed &m, const Placed *prev, const qint64 *nextDatedMs) const;

private:
    const ReplayFile &m_file;
    LocalClock m_clock;
    double m_stepNs = 0;
};

// The minute a log's record is in: whether it goes on `key`'s, and its own key (the date looked
// up among the file's, as the scan met them).
bool sameMinute(const ReplayFile &file, const ReplayFile::MinuteKey &key, const LogLine &log);
ReplayFile::MinuteKey minuteOf(const ReplayFile &file, const LogLine &log, qint64 ordinal);

// The time of reading `ordinal` of the placed minute `m`.
inline qint64 timeIn(const ReplayFile::PlacedMinute &m, qint64 ordinal)
{
    const double i = double(ordinal - m.first);
    return m.startNs + qint64((i + 0.5) * double(m.coveredNs) / double(std::max<qint64>(1, m.count)));
}

} // namespace tilt::replaydetail
