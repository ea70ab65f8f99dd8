// A log keeps the minute only: its readings spread over the part of each minute the run covered.
#include "replay/replayrun.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <map>

namespace tilt {

void ReplayRun::settleMinutes(ReplayFile &file)
{
    if (!file.minutes.empty() && dateMinutes(file))
        spreadMinutes(file);
}

// Each minute's start (ms, as dated) in its `startNs` becomes the part of it its readings are
// spread over.
void ReplayRun::spreadMinutes(ReplayFile &file) const
{
    auto &minutes = file.minutes;
    // The line's rate from the minutes the run covered whole (both neighbours there): the
    // median count (counted by value: a file of n readings has fewer than sqrt(2n) distinct
    // counts); with none, the fullest minute.
    std::map<qint64, qint64> full;
    qint64 fullMinutes = 0;
    for (std::size_t i = 1; i + 1 < minutes.size(); ++i) {
        if (minutes[i].startNs - minutes[i - 1].startNs == 60'000 && minutes[i + 1].startNs - minutes[i].startNs == 60'000) {
            ++full[file.minuteCount(i)];
            ++fullMinutes;
        }
    }
    qint64 perMinute = 0;
    if (fullMinutes > 0) {
        qint64 below = 0;
        for (const auto &[count, times] : full) {
            if (below + times > fullMinutes / 2) {
                perMinute = count;
                break;
            }
            below += times;
        }
    } else {
        for (std::size_t i = 0; i < minutes.size(); ++i)
            perMinute = std::max(perMinute, file.minuteCount(i));
    }
    const double stepNs = 60e9 / double(std::max<qint64>(1, perMinute));
    file.gapNs = std::clamp<qint64>(qint64(stepNs * 10), 2'000'000'000, kGapNs);
    // The file was last written when its last record was: a last minute that holds that time
    // ends there (a run that ended at 16:32:40 is not drawn to 16:32:59).
    const qint64 writtenNs = QFileInfo(file.path).lastModified().toMSecsSinceEpoch() * 1'000'000;
    qint64 prevEnd = std::numeric_limits<qint64>::min();
    qint64 prevMinute = 0; // the minute before's start as dated, its `startNs` already spread
    for (std::size_t i = 0; i < minutes.size(); ++i) {
        ReplayFile::Minute &m = minutes[i];
        const qint64 count = file.minuteCount(i);
        const qint64 utcMinute = m.startNs;
        const bool before = i > 0 && utcMinute - prevMinute == 60'000;
        const bool after = i + 1 < minutes.size() && minutes[i + 1].startNs - utcMinute == 60'000;
        prevMinute = utcMinute;
        const qint64 start = utcMinute * 1'000'000;
        const bool endsWritten = i + 1 == minutes.size() && writtenNs > start && writtenNs < start + 60'000'000'000;
        if (before && after) {
            m.startNs = start;
            m.coveredNs = 60'000'000'000;
        } else if (endsWritten) {
            // Going on from the minute before it began at the minute's start; alone, it took
            // its readings' worth of the line's rate, at most back to the minute's start.
            m.startNs = before ? start : std::max(start, writtenNs - qint64(stepNs * double(count)));
            m.coveredNs = std::max<qint64>(1, writtenNs - m.startNs);
        } else {
            // The part of the minute the run covered, at the line's rate: the end of the first
            // minute, the start of the last.
            m.coveredNs = std::min<qint64>(60'000'000'000, qint64(stepNs * double(count)));
            m.startNs = !before && after ? start + 60'000'000'000 - m.coveredNs : start;
        }
        // A clock set back is no reason to fold the run: the minute goes on after the last.
        m.startNs = std::max(m.startNs, prevEnd);
        prevEnd = m.startNs + m.coveredNs;
    }
}

qint64 ReplayRun::logTimeNs(const ReplayFile &file, qint64 ordinal, const ReplayFile::Minute **minute) const
{
    const auto it = std::upper_bound(file.minutes.begin(), file.minutes.end(), ordinal,
                                     [](qint64 o, const ReplayFile::Minute &m) { return o < m.first; });
    const auto at = it == file.minutes.begin() ? it : it - 1;
    const ReplayFile::Minute &m = *at;
    if (minute)
        *minute = &m;
    const double i = double(ordinal - m.first);
    const qint64 count = file.minuteCount(std::size_t(at - file.minutes.begin()));
    return m.startNs + qint64((i + 0.5) * double(m.coveredNs) / double(std::max<qint64>(1, count)));
}

} // namespace tilt
