// A log keeps the minute only: its readings spread over the part of each minute the run covered.
// Only a minute that a checkpoint falls in is kept placed; read-back places the others again from
// the records, the same way.
#include "replay/replayrun.h"

#include "replay/linescanner.h"
#include "replay/replaydetail.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace tilt {

namespace replaydetail {

bool sameMinute(const ReplayFile &file, const ReplayFile::MinuteKey &key, const LogLine &log)
{
    return key.hour == log.hour && key.minute == log.minute && file.dateTexts[key.date] == log.date;
}

ReplayFile::MinuteKey minuteOf(const ReplayFile &file, const LogLine &log, qint64 ordinal)
{
    ReplayFile::MinuteKey key;
    key.first = ordinal;
    const auto it = file.dateIndex.find(log.date);
    // A date the scan never met: the file changed since; it reads as the last one met.
    key.date = it != file.dateIndex.end() ? it->second : std::uint16_t(file.dateTexts.size() - 1);
    key.hour = std::uint8_t(log.hour);
    key.minute = std::uint8_t(log.minute);
    return key;
}

MinutePlacer::MinutePlacer(const ReplayFile &file, const QTimeZone &zone)
    : m_file(file), m_clock(zone), m_stepNs(60e9 / double(std::max<qint64>(1, file.perMinute)))
{
}

namespace {

bool dated(const ReplayFile &file, const ReplayFile::MinuteKey &key)
{
    return key.date < file.dates.dates.size() && file.dates.dates[key.date].isValid();
}

qint64 naiveMs(const ReplayFile &file, const ReplayFile::MinuteKey &key)
{
    return (QDate(1970, 1, 1).daysTo(file.dates.dates[key.date]) * 86400 + key.hour * 3600 + key.minute * 60) * 1000;
}

} // namespace

void MinutePlacer::dateFirst(const Key &key, Placed &m)
{
    m.first = key.first;
    m.datedMs = m_clock.toUtcMs(naiveMs(m_file, key), std::numeric_limits<qint64>::min(), m.utcOffsetS);
}

void MinutePlacer::date(const Placed &prev, const Key &key, Placed &m)
{
    m.first = key.first;
    if (dated(m_file, key)) {
        m.datedMs = m_clock.toUtcMs(naiveMs(m_file, key), prev.datedMs + 60'000, m.utcOffsetS);
    } else {
        m.datedMs = prev.datedMs + 60'000;
        m.utcOffsetS = prev.utcOffsetS;
    }
}

void MinutePlacer::spread(Placed &m, const Placed *prev, const qint64 *nextDatedMs) const
{
    const qint64 start = m.datedMs * 1'000'000;
    const bool before = prev && m.datedMs - prev->datedMs == 60'000;
    const bool after = nextDatedMs && *nextDatedMs - m.datedMs == 60'000;
    // The file was last written when its last record was: a last minute that holds that time
    // ends there (a run that ended at 16:32:40 is not drawn to 16:32:59).
    const qint64 written = m_file.writtenNs;
    const bool endsWritten = !nextDatedMs && written > start && written < start + 60'000'000'000;
    if (before && after) {
        m.startNs = start;
        m.coveredNs = 60'000'000'000;
    } else if (endsWritten) {
        // Going on from the minute before it began at the minute's start; alone, it took
        // its readings' worth of the line's rate, at most back to the minute's start.
        m.startNs = before ? start : std::max(start, written - qint64(m_stepNs * double(m.count)));
        m.coveredNs = std::max<qint64>(1, written - m.startNs);
    } else {
        // The part of the minute the run covered, at the line's rate: the end of the first
        // minute, the start of the last.
        m.coveredNs = std::min<qint64>(60'000'000'000, qint64(m_stepNs * double(m.count)));
        m.startNs = !before && after ? start + 60'000'000'000 - m.coveredNs : start;
    }
    // A clock set back is no reason to fold the run: the minute goes on after the last.
    if (prev)
        m.startNs = std::max(m.startNs, prev->startNs + prev->coveredNs);
}

} // namespace replaydetail

using namespace replaydetail;

const ReplayFile::PlacedMinute *ReplayRun::placedAt(const ReplayFile &file, qint64 ordinal)
{
    const auto it = std::upper_bound(file.placed.begin(), file.placed.end(), ordinal,
                                     [](qint64 o, const ReplayFile::PlacedMinute &m) { return o < m.first; });
    if (it == file.placed.begin() || ordinal >= (it - 1)->first + (it - 1)->count)
        return nullptr;
    return &*(it - 1);
}

bool ReplayRun::forEachMinute(const ReplayFile &file, qint64 from, const MinuteTaker &take, QString *error) const
{
    if (!file.minutesInFile) {
        const std::vector<ReplayFile::MinuteKey> &keys = file.minuteKeys;
        auto it = std::lower_bound(keys.begin(), keys.end(), from,
                                   [](const ReplayFile::MinuteKey &k, qint64 o) { return k.first < o; });
        for (; it != keys.end(); ++it)
            take(*it, (it + 1 != keys.end() ? (it + 1)->first : file.records) - it->first);
        return true;
    }
    ReplayFile::MinuteKey cur;
    bool any = false;
    const bool read = walkRecords(file, from, [&](qint64 ordinal, qint64, const Parsed &p) {
        if (ordinal < from)
            return true;
        if (!any || !sameMinute(file, cur, p.log)) {
            if (any)
                take(cur, ordinal - cur.first);
            cur = minuteOf(file, p.log, ordinal);
            any = true;
        }
        return true;
    }, error);
    if (read && any)
        take(cur, file.records - cur.first);
    return read;
}

void ReplayRun::placeMinutes(ReplayFile &file, bool grown)
{
    // Grown at the same line's rate, the minutes before the last one stay where they were.
    const qint64 perMinute = file.perMinute;
    bool goOn = grown;
    if (file.minutes > 0 && dateMinutes(file, goOn))
        spreadMinutes(file, goOn && file.placedWhole && file.perMinute == perMinute);
}

// Each minute placed in order, from its neighbours: those a checkpoint falls in are kept, and the
// finest level's buckets get the times of their first and last readings. `goOn`: from the last
// minute placed before.
void ReplayRun::spreadMinutes(ReplayFile &file, bool goOn)
{
    file.writtenNs = QFileInfo(file.path).lastModified().toMSecsSinceEpoch() * 1'000'000;
    MinutePlacer placer(file, m_options.zone);
    std::vector<ReplayFile::PlacedMinute> &placed = file.placed;
    ReplayFile::MinuteSpreading s = goOn ? file.spreading : ReplayFile::MinuteSpreading{};
    placed.resize(s.placed);
    placed.reserve(std::size_t(std::min(file.minutes, (file.records + kCheckpointEvery - 1) / kCheckpointEvery)));
    // The times of the lowest level's buckets from the first one not timed whole before: its
    // first reading's and its last's.
    const std::size_t buckets = file.levels.items(0);
    const std::size_t from = std::min(s.lastOf, buckets);
    std::vector<qint64> times(2 * (buckets - from));
    for (std::size_t i = from; i < std::min(s.firstOf, buckets); ++i)
        times[2 * (i - from)] = file.levels.item(0, i).firstNs;
    auto finish = [&](ReplayFile::PlacedMinute &m, const ReplayFile::PlacedMinute *prev, const qint64 *nextDatedMs) {
        placer.spread(m, prev, nextDatedMs);
        const qint64 end = m.first + m.count;
        if (s.checkpoint < end) {
            placed.push_back(m);
            s.checkpoint = (end + kCheckpointEvery - 1) / kCheckpointEvery * kCheckpointEvery;
        }
        for (; s.firstOf < buckets && qint64(s.firstOf) * kBucketSize < end; ++s.firstOf)
            times[2 * (s.firstOf - from)] = timeIn(m, qint64(s.firstOf) * kBucketSize);
        for (; s.lastOf < buckets; ++s.lastOf) {
            const qint64 last = std::min(file.records, qint64(s.lastOf + 1) * kBucketSize) - 1;
            if (last >= end)
                break;
            times[2 * (s.lastOf - from) + 1] = timeIn(m, last);
        }
    };
    bool any = goOn;
    const bool read = forEachMinute(file, goOn ? s.last.first : 0, [&](const ReplayFile::MinuteKey &key, qint64 count) {
        if (goOn && key.first == s.last.first) {
            s.last.count = count;
            return;
        }
        ReplayFile::PlacedMinute m;
        if (!any) {
            m = file.dating.first;
            m.first = key.first;
        } else {
            placer.date(s.last, key, m);
        }
        m.count = count;
        if (any) {
            finish(s.last, s.hasPrev ? &s.prev : nullptr, &m.datedMs);
            s.prev = s.last;
            s.hasPrev = true;
        }
        s.last = m;
        any = true;
    }, nullptr);
    if (!read || !any) {
        file.placedWhole = false;
        return;
    }
    // The last minute is spread as the file's last; the file may go on in it.
    s.placed = placed.size();
    file.spreading = s;
    finish(s.last, s.hasPrev ? &s.prev : nullptr, nullptr);
    file.placedWhole = true;
    // Every bucket of every level begins and ends where one of the lowest does.
    file.levels.retime([&](qint64 ordinal) {
        const std::size_t i = std::size_t(ordinal / kBucketSize);
        const bool first = ordinal % kBucketSize == 0;
        if (i < from)
            return first ? file.levels.item(0, i).firstNs : file.levels.item(0, i).lastNs;
        return times[2 * (i - from) + (first ? 0 : 1)];
    });
    if (file.records > 0)
        file.csvLastNs = times.empty() ? file.levels.item(0, buckets - 1).lastNs : times.back();
}

} // namespace tilt
