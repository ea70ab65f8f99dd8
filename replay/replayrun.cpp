// The run as a whole: its extent, its zone, its notes. Its jobs are files of their own: the
// scan (replayscan.cpp), the dates (replaydates.cpp), spreading a minute's readings
// (minutespread.cpp), the levels (replaylevels.cpp), read-back (readback.cpp), the CSV export
// (replaycsv.cpp) and following a growing file (replayfollow.cpp).
#include "replay/replayrun.h"

#include "replay/replaydetail.h"
#include "replay/sharedread.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace tilt {

namespace replaydetail {

// Gives an empty array both for a file that cannot be opened and for one with no bytes yet, so a
// caller cannot tell the two apart from the result.
QByteArray headOf(const QString &path)
{
    QFile f(path);
    if (!openSharedForReading(f))
        return {};
    return f.read(kHeadBytes);
}

QString fileLabel(const QString &path)
{
    return QFileInfo(path).fileName();
}

} // namespace replaydetail

using namespace replaydetail;

// The sample's `addressKnown`, `rawKnown` and `minuteOnly` have no counterpart set here: whoever
// needs to know whether the file held the address or the raw words must ask the sample, not the
// reading.
Reading toReading(const ReplaySample &s)
{
    Reading r;
    r.recordNo = s.recordNo;
    r.monotonicNs = s.ns;
    r.time = QDateTime::fromMSecsSinceEpoch(s.wallMs, QTimeZone(s.utcOffsetS));
    r.address = s.address;
    r.xMicroDeg = s.xMicroDeg;
    r.yMicroDeg = s.yMicroDeg;
    r.temperatureMilliC = s.temperatureMilliC;
    r.xRaw = s.xRaw;
    r.yRaw = s.yRaw;
    r.checksumOk = s.checksumOk;
    return r;
}

qint64 ReplayRun::records() const
{
    qint64 n = 0;
    for (const ReplayFile &f : m_files)
        n += f.records;
    return n;
}

// Relies on the files being in time order. Files without readings are passed over, since their
// `firstNs` of 0 is no time; 0 comes back only as a fallback when no file has readings.
qint64 ReplayRun::firstNs() const
{
    for (const ReplayFile &f : m_files)
        if (f.records > 0)
            return f.firstNs;
    return 0;
}

qint64 ReplayRun::lastNs() const
{
    qint64 last = 0;
    // The last file need not end last: an earlier one may overlap it and run on longer, so the
    // ends are compared.
    for (const ReplayFile &f : m_files)
        if (f.records > 0)
            last = std::max(last, f.lastNs);
    return last;
}

QTimeZone ReplayRun::zone() const
{
    std::optional<qint32> one;
    for (const ReplayFile &f : m_files) {
        if (f.records == 0)
            continue;
        // One file that breaks the agreement settles it for the run: a log, mixed offsets, times
        // without an offset, or another offset than the files before. Two CSVs at 28800 s give
        // UTC+8; one at 28800 and one at 0 give the options' zone.
        if (f.format != ReplayFormat::Csv || f.csvOffsets != 1 || f.localTimes > 0 || (one && *one != f.csvOffsetS))
            return m_options.zone;
        one = f.csvOffsetS;
    }
    return one ? QTimeZone(*one) : m_options.zone;
}

void ReplayRun::placeInTime(ReplayFile &file, bool grown)
{
    // A log's minutes come first, because the span below is read from the times of the level 0
    // buckets.
    if (file.format == ReplayFormat::Log)
        placeMinutes(file, grown);
    rebuildLevels(file);
    const std::size_t buckets = file.levels.items(0);
    file.firstNs = buckets == 0 ? 0 : file.levels.item(0, 0).firstNs;
    file.lastNs = buckets == 0 ? 0 : file.levels.item(0, buckets - 1).lastNs;
}

QStringList ReplayRun::notes() const
{
    QStringList out;
    for (const ReplayFile &f : m_files) {
        const QString name = fileLabel(f.path);
        if (f.skipped > 0 || f.tailLine > 0)
            out << QStringLiteral("%1: 跳过 %2 行（第一行是第 %3 行%4）")
                       .arg(name)
                       .arg(f.skipped + (f.tailLine > 0 ? 1 : 0))
                       .arg(f.skipped > 0 ? f.firstSkippedLine : f.tailLine)
                       .arg(f.tailLine > 0 ? QStringLiteral("；最后一行不完整") : QString());
        // In a reversed file going back is the normal step, so the count of backward rows is left
        // out.
        if (f.reversed)
            out << QStringLiteral("%1: 各行按时间倒序，已按时间排好").arg(name);
        else if (f.backwards > 0)
            out << QStringLiteral("%1: %2 行的时间早于前一行（第一行是第 %3 行），画在前一行的时刻")
                       .arg(name).arg(f.backwards).arg(f.firstBackwardsLine);
        if (f.localTimes > 0)
            out << QStringLiteral("%1: %2 行的时间没有 UTC 偏移，按本机时区（%3）的当地时间读")
                       .arg(name).arg(f.localTimes).arg(QString::fromUtf8(m_options.zone.id()));
        if (f.undated > 0)
            out << QStringLiteral("%1: %2 条记录的日期读不出（第一条在第 %3 行），接在前一分钟之后")
                       .arg(name).arg(f.undated).arg(f.firstUndatedLine);
        if (!f.dates.otherReadings.isEmpty())
            out << QStringLiteral("%1: 日期按 %2 的格式读；也可按 %3 读（用 --locale 指定）")
                       .arg(name, f.dates.localeName, f.dates.otherReadings.join(QStringLiteral("、")));
        if (!f.problem.isEmpty())
            out << QStringLiteral("%1: %2").arg(name, f.problem);
    }
    return out;
}

} // namespace tilt
