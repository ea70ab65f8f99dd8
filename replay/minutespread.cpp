// A log keeps the minute only: its readings spread over the part of each minute the run covered.
#include "replay/replayrun.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace tilt {

void ReplayRun::settleMinutes(ReplayFile &file)
{
    std::vector<qint64> utcMinute;
    if (!file.minutes.empty() && dateMinutes(file, utcMinute))
        spreadMinutes(file, utcMinute);
}

void ReplayRun::spreadMinutes(ReplayFile &file, const std::vector<qint64> &utcMinute) const
{
    std::vector<ReplayFile::Minute> &minutes = file.minutes;
    auto contiguous = [&](std::size_t i, std::size_t j) { return utcMinute[j] - utcMinute[i] == 60'000; };
    // The line's rate from the minutes the run covered whole (both neighbours there): the
    // median count; with none, the fullest minute.
    std::vector<qint64> full;
    for (std::size_t i = 1; i + 1 < minutes.size(); ++i)
        if (contiguous(i - 1, i) && contiguous(i, i + 1))
            full.push_back(minutes[i].count);
    qint64 perMinute = 0;
    if (!full.empty()) {
        std::nth_element(full.begin(), full.begin() + full.size() / 2, full.end());
        perMinute = full[full.size() / 2];
    } else {
        for (const ReplayFile::Minute &m : minutes)
            perMinute = std::max(perMinute, m.count);
    }
    const double stepNs = 60e9 / double(std::max<qint64>(1, perMinute));
    file.gapNs = std::clamp<qint64>(qint64(stepNs * 10), 2'000'000'000, kGapNs);
    // The file was last written when its last record was: a last minute that holds that time
    // ends there (a run that ended at 16:32:40 is not drawn to 16:32:59).
    const qint64 writtenNs = QFileInfo(file.path).lastModified().toMSecsSinceEpoch() * 1'000'000;
    qint64 prevEnd = std::numeric_limits<qint64>::min();
    for (std::size_t i = 0; i < minutes.size(); ++i) {
        ReplayFile::Minute &m = minutes[i];
        const bool before = i > 0 && contiguous(i - 1, i);
        const bool after = i + 1 < minutes.size() && contiguous(i, i + 1);
        const qint64 start = utcMinute[i] * 1'000'000;
        const bool endsWritten = i + 1 == minutes.size() && writtenNs > start && writtenNs < start + 60'000'000'000;
        if (before && after) {
            m.startNs = start;
            m.coveredNs = 60'000'000'000;
        } else if (endsWritten) {
            // Going on from the minute before it began at the minute's start; alone, it took
            // its readings' worth of the line's rate, at most back to the minute's start.
            m.startNs = before ? start : std::max(start, writtenNs - qint64(stepNs * double(m.count)));
            m.coveredNs = std::max<qint64>(1, writtenNs - m.startNs);
        } else {
            // The part of the minute the run covered, at the line's rate: the end of the first
            // minute, the start of the last.
            m.coveredNs = std::min<qint64>(60'000'000'000, qint64(stepNs * double(m.count)));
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
    const ReplayFile::Minute &m = *(it == file.minutes.begin() ? it : it - 1);
    if (minute)
        *minute = &m;
    const double i = double(ordinal - m.first);
    return m.startNs + qint64((i + 0.5) * double(m.coveredNs) / double(std::max<qint64>(1, m.count)));
}

} // namespace tilt
