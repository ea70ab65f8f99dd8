// The dates of the files: a log's short dates read by one locale, local times on the UTC axis.
#include "replay/replayrun.h"

#include "log/recordformat.h"
#include "replay/replaydetail.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <map>

namespace tilt {

namespace replaydetail {

// A local time as the logs write it (no offset) on the UTC axis, not before `notBeforeMs`
// where the zone allows: the hour that repeats when summer time ends is read as the second
// one once the first has passed, so record order never folds back.
qint64 localToUtcMs(const QTimeZone &zone, qint64 naiveMs, qint64 notBeforeMs, qint32 &offsetS)
{
    const qint32 a = zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(naiveMs - 43'200'000, QTimeZone::utc()));
    const qint32 b = zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(naiveMs + 43'200'000, QTimeZone::utc()));
    qint64 best = 0;
    qint32 bestOffset = a;
    bool found = false;
    for (const qint32 o : {a, b}) {
        const qint64 utc = naiveMs - qint64(o) * 1000;
        if (zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utc, QTimeZone::utc())) != o)
            continue;
        // The earliest reading not before `notBeforeMs`; else the latest there is.
        const bool better = !found || (best < notBeforeMs ? utc > best : (utc >= notBeforeMs && utc < best));
        if (better) {
            best = utc;
            bestOffset = o;
            found = true;
        }
    }
    if (!found)
        best = naiveMs - qint64(a) * 1000; // a time the zone skips: taken with the offset before
    offsetS = bestOffset;
    return best;
}

qint64 LocalClock::toUtcMs(qint64 naiveMs, qint64 notBeforeMs, qint32 &offsetS)
{
    // Both looks of localToUtcMs (half a day either side) and the time itself inside the stretch:
    // one offset, one reading.
    const qint64 utc = naiveMs - qint64(m_offsetS) * 1000;
    if (naiveMs - 43'200'000 >= m_from && naiveMs + 43'200'000 < m_to && utc >= m_from && utc < m_to) {
        offsetS = m_offsetS;
        return utc;
    }
    const qint64 out = localToUtcMs(m_zone, naiveMs, notBeforeMs, offsetS);
    if (out < m_from || out >= m_to) {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(out, QTimeZone::utc());
        m_offsetS = m_zone.offsetFromUtc(at);
        m_from = std::numeric_limits<qint64>::min();
        m_to = std::numeric_limits<qint64>::max();
        if (m_zone.hasTransitions()) {
            const QTimeZone::OffsetData before = m_zone.previousTransition(at.addMSecs(1));
            const QTimeZone::OffsetData after = m_zone.nextTransition(at);
            if (before.atUtc.isValid())
                m_from = before.atUtc.toMSecsSinceEpoch();
            if (after.atUtc.isValid())
                m_to = after.atUtc.toMSecsSinceEpoch();
        }
    }
    return out;
}

// A CSV row's place on the time axis: its own UTC time, or, for a time written without an
// offset, the zone's local time (the repeated hour read in row order, as a log's).
qint64 csvTimeNs(const CsvLine &csv, LocalClock &clock, qint64 prevNs, qint32 &offsetS)
{
    if (!csv.localTime) {
        offsetS = csv.utcOffsetS;
        return csv.utcMs * 1'000'000;
    }
    return clock.toUtcMs(csv.utcMs, prevNs / 1'000'000, offsetS) * 1'000'000;
}

} // namespace replaydetail

using namespace replaydetail;

// The dates of a log read by one locale, and what placing its minutes needs from all of them:
// the line's rate (the median count of the minutes the run covered whole, both neighbours a
// minute away; with none, the fullest minute) and the first minute's start as dated. The
// minutes are read in order, without holding them; `goOn`: from the last one placed before,
// when the dates read as they did (else false: from the first). False when the dates do not
// read (file.dates says why).
bool ReplayRun::dateMinutes(ReplayFile &file, bool &goOn) const
{
    // A log keeps a date a day: thousands of them are no log's (and would cost the reading).
    if (qsizetype(file.dateTexts.size()) > kMaxDates) {
        file.dates = {};
        file.dates.why = QStringLiteral("有 %1 个以上不同的日期，不像记录文件").arg(kMaxDates);
        return false;
    }
    // The dates, each distinct text once, read by one locale for the whole file: again only when
    // what they are read from changed (a new date, the file's name or the day it was written).
    const DateReading before = file.dates;
    const ReplayFile::DatesRead from{file.dateTexts.size(), archiveNameDate(QFileInfo(file.path).fileName()),
                                     QFileInfo(file.path).lastModified().date()};
    if (file.dates.localeName.isEmpty() || from.texts != file.datesRead.texts || from.nameDate != file.datesRead.nameDate
        || from.fileDate != file.datesRead.fileDate) {
        QStringList texts;
        for (const std::string &date : file.dateTexts)
            texts << (file.utf8 ? QString::fromStdString(date) : fromGbk(QByteArray::fromStdString(date)));
        file.dates = readDates(texts, m_options.localeName, from.nameDate, from.fileDate);
        file.datesRead = from;
    }
    if (file.dates.localeName.isEmpty())
        return false;
    goOn = goOn && file.placedWhole && before.localeName == file.dates.localeName
        && before.dates.size() <= file.dates.dates.size()
        && std::equal(before.dates.begin(), before.dates.end(), file.dates.dates.begin());

    // Each minute on the UTC axis, in record order. A minute whose date no reading took goes
    // on after the one before; those before the first dated one go just before it, a minute
    // apart, so each of them but the file's first has both neighbours a minute away.
    MinutePlacer placer(file, m_options.zone);
    ReplayFile::MinuteDating d = goOn ? file.dating : ReplayFile::MinuteDating{};
    if (!goOn) {
        file.undated = 0;
        file.firstUndatedLine = 0;
    }
    auto dated = [&](const ReplayFile::MinuteKey &key) {
        return key.date < file.dates.dates.size() && file.dates.dates[key.date].isValid();
    };
    const bool read = forEachMinute(file, goOn ? d.last.first : 0, [&](const ReplayFile::MinuteKey &key, qint64 count) {
        d.most = std::max(d.most, count);
        const bool valid = dated(key);
        if (goOn && key.first == d.last.first) {
            // The last minute placed before, with the readings added to it since.
            if (!valid)
                file.undated += count - d.last.count;
            d.last.count = count;
            return;
        }
        if (!valid) {
            if (file.undated == 0)
                d.firstUndated = key.first;
            file.undated += count;
        }
        if (!d.dated) {
            if (!valid) {
                if (d.leading++ > 0) {
                    ++d.full[count];
                    ++d.fullMinutes;
                }
                return;
            }
            d.dated = true;
            placer.dateFirst(key, d.last);
            d.last.count = count;
            d.lastBefore = d.leading > 0;
            d.first = d.last;
            d.first.datedMs -= d.leading * 60'000;
            return;
        }
        ReplayFile::PlacedMinute m;
        placer.date(d.last, key, m);
        m.count = count;
        const bool minuteOn = m.datedMs - d.last.datedMs == 60'000;
        if (d.lastBefore && minuteOn) {
            ++d.full[d.last.count];
            ++d.fullMinutes;
        }
        d.last = m;
        d.lastBefore = minuteOn;
    }, nullptr);
    if (!read || !d.dated) {
        file.dates.localeName.clear();
        file.dates.why = QStringLiteral("读的时候文件变了");
        file.placedWhole = false;
        return false;
    }
    if (file.undated > 0 && file.firstUndatedLine == 0)
        file.firstUndatedLine = lineOf(file, d.firstUndated);
    file.perMinute = d.most;
    if (d.fullMinutes > 0) {
        qint64 below = 0;
        for (const auto &[count, times] : d.full) {
            if (below + times > d.fullMinutes / 2) {
                file.perMinute = count;
                break;
            }
            below += times;
        }
    }
    const double stepNs = 60e9 / double(std::max<qint64>(1, file.perMinute));
    file.gapNs = std::clamp<qint64>(qint64(stepNs * 10), 2'000'000'000, kGapNs);
    file.dating = std::move(d);
    return true;
}

} // namespace tilt
