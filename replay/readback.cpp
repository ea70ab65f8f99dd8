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

bool ReplayRun::walkRecords(const ReplayFile &file, qint64 from, const RecordTaker &take, QString *error) const
{
    if (file.replaced) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(fileLabel(file.path), file.problem);
        return false;
    }
    from = std::clamp<qint64>(from, 0, file.records);
    if (from == file.records)
        return true;
    QFile f(file.path);
    if (!openSharedForReading(f)) {
        if (error)
            *error = QStringLiteral("%1: 无法再读（%2）").arg(fileLabel(file.path), f.errorString());
        return false;
    }
    const ReplayFile::Checkpoint &cp = file.checkpoints[std::size_t(from / kCheckpointEvery)];
    qint64 ordinal = from / kCheckpointEvery * kCheckpointEvery;
    LineScanner scanner(f, cp.offset, cp.lineNo);
    std::string_view line;
    qint64 offset = 0;
    qint64 lineNo = 0;
    Parsed p;
    while (ordinal < file.records) {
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
        if (!take(ordinal, lineNo, p))
            return true;
        ++ordinal;
        if (r == LineScanner::Tail)
            break;
    }
    return true;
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
    if (file.format == ReplayFormat::Log)
        return readLogBack(file, fileIndex, from, to, out, error);
    // A file read from its end: the run's readings [from, to) are its rows [records - to, records - from).
    if (file.reversed) {
        const qint64 rows = file.records;
        std::tie(from, to) = std::pair(rows - to, rows - from);
    }
    LocalClock clock(m_options.zone);
    qint64 lastNs = file.checkpoints[std::size_t(from / kCheckpointEvery)].prevNs;
    out.reserve(std::size_t(to - from));
    const bool read = walkRecords(file, from, [&](qint64 ordinal, qint64 lineNo, const Parsed &p) {
        if (ordinal >= to)
            return false;
        qint32 csvOffsetS = 0;
        const qint64 t = csvTimeNs(p.csv, clock, lastNs, csvOffsetS);
        lastNs = ordinal == 0 || file.reversed ? t : std::max(lastNs, t);
        if (ordinal < from)
            return true;
        ReplaySample s;
        s.ordinal = file.reversed ? file.records - 1 - ordinal : ordinal;
        s.file = fileIndex;
        s.lineNo = lineNo;
        s.xMicroDeg = p.x;
        s.yMicroDeg = p.y;
        s.checksumOk = p.ok;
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
        out.push_back(s);
        return true;
    }, error);
    if (!read)
        return false;
    if (file.reversed)
        std::reverse(out.begin(), out.end());
    return true;
}

// A log's readings [from, to): the records from the checkpoint before, each minute met placed
// after the one before as the load placed it (one a checkpoint falls in is taken as kept), read
// on to the next minute or checkpoint so that the last one's neighbour is known.
bool ReplayRun::readLogBack(const ReplayFile &file, int fileIndex, qint64 from, qint64 to, std::vector<ReplaySample> &out,
                            QString *error) const
{
    struct Met {
        ReplayFile::MinuteKey key;
        qint64 checkpoint = -1; // the reading of a checkpoint that falls in it: it is kept placed
    };
    std::vector<Met> met;
    bool next = false; // the last minute met is the one after `to`'s, there for its start alone
    out.reserve(std::size_t(to - from));
    const bool read = walkRecords(file, from / kCheckpointEvery * kCheckpointEvery, [&](qint64 ordinal, qint64 lineNo, const Parsed &p) {
        const bool atCheckpoint = ordinal % kCheckpointEvery == 0;
        const bool newMinute = met.empty() || !sameMinute(file, met.back().key, p.log);
        if (ordinal >= to && !newMinute && !atCheckpoint)
            return true;
        if (newMinute)
            met.push_back({minuteOf(file, p.log, ordinal), -1});
        if (atCheckpoint)
            met.back().checkpoint = ordinal;
        if (ordinal >= to) {
            next = newMinute;
            return false;
        }
        if (ordinal < from)
            return true;
        ReplaySample s;
        s.ordinal = ordinal;
        s.file = fileIndex;
        s.lineNo = lineNo;
        s.xMicroDeg = p.x;
        s.yMicroDeg = p.y;
        s.checksumOk = p.ok;
        s.recordNo = p.log.recordNo;
        s.rawKnown = false;
        s.address = file.address.value_or(0);
        s.addressKnown = file.address.has_value();
        s.minuteOnly = true;
        s.hour = p.log.hour;
        s.minute = p.log.minute;
        out.push_back(s);
        return true;
    }, error);
    if (!read)
        return false;
    // Past the last minute met (but the next one) the records ran out, or a checkpoint falls in it.
    const std::size_t placedMet = next ? met.size() - 1 : met.size();
    MinutePlacer placer(file, m_options.zone);
    // Each minute dated from the one before (the next one's start tells whether the run went on
    // into it), then spread.
    std::vector<ReplayFile::PlacedMinute> minutes(met.size());
    std::vector<bool> kept(met.size());
    for (std::size_t i = 0; i < met.size(); ++i) {
        ReplayFile::PlacedMinute &m = minutes[i];
        if (const ReplayFile::PlacedMinute *p = met[i].checkpoint >= 0 ? placedAt(file, met[i].checkpoint) : nullptr) {
            m = *p;
            kept[i] = true;
            continue;
        }
        m.first = met[i].key.first;
        if (i > 0)
            placer.date(minutes[i - 1], met[i].key, m);
        m.count = (i + 1 < met.size() ? met[i + 1].key.first : file.records) - m.first;
    }
    for (std::size_t i = 0; i < placedMet; ++i)
        if (!kept[i])
            placer.spread(minutes[i], i > 0 ? &minutes[i - 1] : nullptr, i + 1 < met.size() ? &minutes[i + 1].datedMs : nullptr);
    std::size_t at = 0;
    for (ReplaySample &s : out) {
        while (at + 1 < placedMet && met[at + 1].key.first <= s.ordinal)
            ++at;
        const ReplayFile::PlacedMinute &m = minutes[at];
        s.ns = timeIn(m, s.ordinal);
        s.wallMs = s.ns / 1'000'000;
        s.utcOffsetS = m.utcOffsetS;
    }
    return true;
}

// The line a reading is on, read again from its checkpoint (0 when the file no longer reads).
qint64 ReplayRun::lineOf(const ReplayFile &file, qint64 ordinal) const
{
    qint64 line = 0;
    walkRecords(file, ordinal, [&](qint64 o, qint64 lineNo, const Parsed &) {
        if (o < ordinal)
            return true;
        line = lineNo;
        return false;
    }, nullptr);
    return line;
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
    std::vector<ReplaySample> samples;
    if (!readSamples(fileIndex, first, last, samples))
        return first;
    for (const ReplaySample &s : samples)
        if (s.ns >= ns)
            return s.ordinal;
    return last;
}

} // namespace tilt
