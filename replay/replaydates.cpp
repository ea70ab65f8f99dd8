// The dates of the files: a log's short dates read by one locale, local times on the UTC axis.
#include "replay/replayrun.h"

#include "log/recordformat.h"
#include "replay/replaydetail.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <limits>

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

// A CSV row's place on the time axis: its own UTC time, or, for a time written without an
// offset, the zone's local time (the repeated hour read in row order, as a log's).
qint64 csvTimeNs(const CsvLine &csv, const QTimeZone &zone, qint64 prevNs, qint32 &offsetS)
{
    if (!csv.localTime) {
        offsetS = csv.utcOffsetS;
        return csv.utcMs * 1'000'000;
    }
    return localToUtcMs(zone, csv.utcMs, prevNs / 1'000'000, offsetS) * 1'000'000;
}

} // namespace replaydetail

using namespace replaydetail;

// Each minute of a log on the UTC axis, in record order: the file's dates read by one locale,
// the local times by the zone, each minute's start (ms) left in its `startNs` for the spreading.
// False when the dates do not read (file.dates says why); the minutes are then left as they were.
bool ReplayRun::dateMinutes(ReplayFile &file) const
{
    auto &minutes = file.minutes;
    // The dates, each distinct text once, read by one locale for the whole file.
    QStringList texts;
    for (const std::string &date : file.dateTexts)
        texts << (file.utf8 ? QString::fromStdString(date) : fromGbk(QByteArray::fromStdString(date)));
    // A log keeps a date a day: thousands of them are no log's (and would cost the reading).
    if (texts.size() > kMaxDates) {
        file.dates = {};
        file.dates.why = QStringLiteral("有 %1 个以上不同的日期，不像记录文件").arg(kMaxDates);
        return false;
    }
    const QString nameDate = archiveNameDate(QFileInfo(file.path).fileName());
    file.dates = readDates(texts, m_options.localeName, nameDate, QFileInfo(file.path).lastModified().date());
    if (file.dates.localeName.isEmpty())
        return false;

    // Each minute on the UTC axis, in record order.
    file.undated = 0;
    file.firstUndatedLine = 0;
    std::size_t firstDated = minutes.size();
    qint64 notBefore = std::numeric_limits<qint64>::min();
    for (std::size_t i = 0; i < minutes.size(); ++i) {
        ReplayFile::Minute &m = minutes[i];
        m.startNs = 0;
        const QDate date = file.dates.dates[m.date];
        if (!date.isValid()) {
            // A date none of the file's reading takes: the minute goes on after the last one.
            if (file.undated == 0)
                file.firstUndatedLine = lineOf(file, m.first);
            file.undated += file.minuteCount(i);
            if (i > 0) {
                m.startNs = notBefore;
                m.utcOffsetS = minutes[i - 1].utcOffsetS;
                notBefore = m.startNs + 60'000;
            }
            continue;
        }
        const qint64 naive = (QDate(1970, 1, 1).daysTo(date) * 86400 + m.hour * 3600 + m.minute * 60) * 1000;
        m.startNs = localToUtcMs(m_options.zone, naive, notBefore, m.utcOffsetS);
        notBefore = m.startNs + 60'000;
        firstDated = std::min(firstDated, i);
    }
    // Undated minutes before the first dated one go just before it.
    if (const std::size_t k = firstDated; k < minutes.size()) {
        for (std::size_t j = 0; j < k; ++j) {
            minutes[j].startNs = minutes[k].startNs - qint64(k - j) * 60'000;
            minutes[j].utcOffsetS = minutes[k].utcOffsetS;
        }
    }
    return true;
}

} // namespace tilt
