// Readings at full resolution, read back from their files by the checkpoints.
#include "replay/replayrun.h"

#include "replay/linescanner.h"
#include "replay/replaydetail.h"
#include "replay/sharedread.h"

#include <algorithm>
#include <tuple>

namespace tilt {

using namespace replaydetail;

bool ReplayRun::readSamples(int fileIndex, qint64 from, qint64 to, std::vector<ReplaySample> &out, QString *error) const
{
    out.clear();
    if (fileIndex < 0 || fileIndex >= int(m_files.size()))
        return false;
    return readBack(m_files[std::size_t(fileIndex)], fileIndex, from, to, out, error);
}

bool ReplayRun::readBack(const ReplayFile &file, int fileIndex, qint64 from, qint64 to, std::vector<ReplaySample> &out,
                         QString *error) const
{
    out.clear();
    if (file.replaced) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(fileLabel(file.path), file.problem);
        return false;
    }
    from = std::clamp<qint64>(from, 0, file.records);
    to = std::clamp<qint64>(to, from, file.records);
    if (from == to)
        return true;
    // A file read from its end: the run's readings [from, to) are its rows [records - to, records - from).
    if (file.reversed) {
        const qint64 rows = file.records;
        std::tie(from, to) = std::pair(rows - to, rows - from);
    }
    QFile f(file.path);
    if (!openSharedForReading(f)) {
        if (error)
            *error = QStringLiteral("%1: 无法再读（%2）").arg(fileLabel(file.path), f.errorString());
        return false;
    }
    const ReplayFile::Checkpoint &cp = file.checkpoints[std::size_t(from / kCheckpointEvery)];
    qint64 ordinal = from / kCheckpointEvery * kCheckpointEvery;
    qint64 lastNs = cp.prevNs;
    LineScanner scanner(f, cp.offset, cp.lineNo);
    std::string_view line;
    qint64 offset = 0;
    qint64 lineNo = 0;
    Parsed p;
    out.reserve(std::size_t(to - from));
    while (ordinal < to) {
        const LineScanner::Result r = scanner.next(line, offset, lineNo);
        if (r == LineScanner::Overlong)
            continue;
        if (r != LineScanner::Line && r != LineScanner::Tail) {
            if (error)
                *error = QStringLiteral("%1: 文件已改变，读不到第 %2 条").arg(fileLabel(file.path)).arg(ordinal + 1);
            return false;
        }
        if (!parseLine(file.format, line, p)) {
            if (r == LineScanner::Tail)
                return false;
            continue;
        }
        qint32 csvOffsetS = 0;
        if (file.format == ReplayFormat::Csv) {
            const qint64 t = csvTimeNs(p.csv, m_options.zone, lastNs, csvOffsetS);
            lastNs = ordinal == 0 || file.reversed ? t : std::max(lastNs, t);
        }
        if (ordinal >= from) {
            ReplaySample s;
            s.ordinal = file.reversed ? file.records - 1 - ordinal : ordinal;
            s.file = fileIndex;
            s.lineNo = lineNo;
            s.xMicroDeg = p.x;
            s.yMicroDeg = p.y;
            s.checksumOk = p.ok;
            if (file.format == ReplayFormat::Log) {
                const ReplayFile::Minute *m = nullptr;
                s.ns = logTimeNs(file, ordinal, &m);
                s.wallMs = s.ns / 1'000'000;
                s.utcOffsetS = m->utcOffsetS;
                s.recordNo = p.log.recordNo;
                s.rawKnown = false;
                s.address = file.address.value_or(0);
                s.addressKnown = file.address.has_value();
                s.minuteOnly = true;
                s.hour = p.log.hour;
                s.minute = p.log.minute;
            } else {
                s.ns = lastNs;
                s.wallMs = p.csv.localTime ? lastNs / 1'000'000 : p.csv.utcMs;
                s.utcOffsetS = csvOffsetS;
                s.recordNo = p.csv.recordNo;
                s.xRaw = p.csv.xRaw;
                s.yRaw = p.csv.yRaw;
                s.rawKnown = p.csv.rawKnown;
                s.temperatureMilliC = p.csv.temperatureMilliC;
                s.address = p.csv.address;
                s.addressKnown = p.csv.addressKnown;
            }
            out.push_back(s);
        }
        ++ordinal;
        if (r == LineScanner::Tail)
            break;
    }
    if (file.reversed)
        std::reverse(out.begin(), out.end());
    return true;
}

// The line a reading is on, read back from its checkpoint (0 when the file no longer reads).
qint64 ReplayRun::lineOf(const ReplayFile &file, qint64 ordinal) const
{
    std::vector<ReplaySample> one;
    if (!readBack(file, -1, ordinal, ordinal + 1, one, nullptr) || one.empty())
        return 0;
    return one.front().lineNo;
}

const std::vector<ReplaySample> *ReplayRun::cached(int file, qint64 from, qint64 to) const
{
    if (m_cacheFile == file && from >= m_cacheFrom && to <= m_cacheFrom + qint64(m_cache.size()))
        return &m_cache;
    // Half the span again on either side, so that panning reads the file again seldom.
    const qint64 margin = (to - from) / 2;
    std::vector<ReplaySample> samples;
    ReplayFile &f = const_cast<ReplayFile &>(m_files[std::size_t(file)]);
    QString error;
    if (!readSamples(file, from - margin, to + margin, samples, &error)) {
        f.problem = error;
        return nullptr;
    }
    m_cacheFile = file;
    m_cacheFrom = std::max<qint64>(0, from - margin);
    m_cache = std::move(samples);
    return &m_cache;
}

qint64 ReplayRun::ordinalAt(int fileIndex, qint64 ns) const
{
    const ReplayFile &file = m_files[std::size_t(fileIndex)];
    // The first bucket of the lowest level that ends at or after `ns`.
    const std::size_t buckets = file.levels.items(0);
    std::size_t at = 0;
    for (std::size_t end = buckets; at < end;) {
        const std::size_t mid = at + (end - at) / 2;
        if (file.levels.item(0, mid).lastNs < ns)
            at = mid + 1;
        else
            end = mid;
    }
    if (at == buckets)
        return file.records;
    const qint64 first = qint64(at) * kBucketSize;
    if (file.levels.item(0, at).firstNs >= ns)
        return first;
    const qint64 last = std::min(file.records, first + kBucketSize);
    if (file.format == ReplayFormat::Log) {
        qint64 lo = first, hi = last;
        while (lo < hi) {
            const qint64 mid = (lo + hi) / 2;
            if (logTimeNs(file, mid) < ns)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    std::vector<ReplaySample> samples;
    if (!readSamples(fileIndex, first, last, samples))
        return first;
    for (const ReplaySample &s : samples)
        if (s.ns >= ns)
            return s.ordinal;
    return last;
}

} // namespace tilt
