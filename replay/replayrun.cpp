#include "replay/replayrun.h"

#include "log/recordformat.h"
#include "readings/csvwriter.h"
#include "replay/sharedread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cstring>
#include <map>

namespace tilt {

namespace {

// Sums of squares of a week of readings times their count pass 64 bits.
__extension__ typedef __int128 Wide;

constexpr qint64 kChunk = 1 << 20;
constexpr qint64 kSniffBytes = 64 * 1024;

// Whole lines of a file from an offset on, read a chunk at a time. A line longer than
// ReplayRun::kMaxLine is passed over without being held, and told as Overlong once.
class LineScanner {
public:
    enum Result { Line, Overlong, Tail, End, Error };

    LineScanner(QFile &file, qint64 offset, qint64 lineNo) : m_file(file), m_offset(offset), m_lineNo(lineNo)
    {
        m_buf.resize(std::size_t(kChunk + ReplayRun::kMaxLine));
        m_ok = m_file.seek(offset);
    }

    // The next line, without its LF; `offset` is where it began, `lineNo` its number (from 1).
    // Tail: the file ends in a line without its end (it may still be being written).
    Result next(std::string_view &line, qint64 &offset, qint64 &lineNo)
    {
        if (!m_ok)
            return Error;
        bool overlong = false;
        for (;;) {
            const char *begin = m_buf.data() + m_begin;
            const char *nl = static_cast<const char *>(std::memchr(begin, '\n', m_end - m_begin));
            if (nl) {
                const std::size_t len = std::size_t(nl - begin);
                offset = m_offset;
                lineNo = ++m_lineNo;
                m_offset += qint64(len) + 1;
                m_begin += len + 1;
                if (overlong || m_skipping) {
                    m_skipping = false;
                    return Overlong;
                }
                line = std::string_view(begin, len);
                if (lineNo == 1)
                    line = withoutBom(line);
                return Line;
            }
            if (m_end - m_begin >= std::size_t(ReplayRun::kMaxLine)) {
                // Too long for a record: its bytes are let go as they come.
                if (!m_skipping)
                    m_skipStart = m_offset;
                m_skipping = true;
                overlong = true;
                m_offset += qint64(m_end - m_begin);
                m_begin = m_end = 0;
            }
            if (m_eof) {
                if (m_skipping) {
                    // An overlong line that the file ends in: told once, and read again when
                    // the file grows.
                    m_skipping = false;
                    m_offset = m_skipStart;
                    return End;
                }
                if (m_begin < m_end) {
                    line = std::string_view(m_buf.data() + m_begin, m_end - m_begin);
                    offset = m_offset;
                    lineNo = m_lineNo + 1;
                    if (lineNo == 1)
                        line = withoutBom(line);
                    return Tail;
                }
                return End;
            }
            if (m_begin > 0) {
                std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
                m_end -= m_begin;
                m_begin = 0;
            }
            const qint64 got = m_file.read(m_buf.data() + m_end, qint64(m_buf.size() - m_end));
            if (got < 0)
                return Error;
            if (got == 0)
                m_eof = true;
            m_end += std::size_t(got);
        }
    }

    // Where the next line begins.
    qint64 position() const { return m_offset; }
    qint64 lineNo() const { return m_lineNo; }
    // Takes the tail as a line (the file is taken as ended there).
    void takeTail()
    {
        m_offset += qint64(m_end - m_begin);
        m_begin = m_end;
        ++m_lineNo;
    }

private:
    QFile &m_file;
    std::vector<char> m_buf;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    qint64 m_offset = 0;
    qint64 m_lineNo = 0;
    qint64 m_skipStart = 0;
    bool m_ok = false;
    bool m_eof = false;
    bool m_skipping = false;
};

// One record of either format, as the scan and the read-back both see it.
struct Parsed {
    std::int32_t x = 0, y = 0; // millionths of a degree
    bool ok = true;
    LogLine log;
    CsvLine csv;
};

bool parseLine(ReplayFormat format, std::string_view line, Parsed &p)
{
    if (format == ReplayFormat::Log) {
        if (!parseLogLine(line, p.log))
            return false;
        p.x = p.log.xMicroDeg;
        p.y = p.log.yMicroDeg;
        p.ok = !p.log.damaged;
        return true;
    }
    if (!parseCsvLine(line, p.csv))
        return false;
    p.x = p.csv.xMicroDeg;
    p.y = p.csv.yMicroDeg;
    p.ok = p.csv.checksumOk;
    return true;
}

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

constexpr qint64 kHeadBytes = 4096;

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

} // namespace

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

void ReplayBucket::add(std::int32_t xMicroDeg, std::int32_t yMicroDeg, bool isSound, qint32 at)
{
    const std::int32_t x = milliDegrees(xMicroDeg);
    const std::int32_t y = milliDegrees(yMicroDeg);
    if (isSound) {
        if (sound == 0) {
            xMin = xMax = xFirst = x;
            yMin = yMax = yFirst = y;
            xMinAt = xMaxAt = yMinAt = yMaxAt = at;
        }
        if (x < xMin) { xMin = x; xMinAt = at; }
        if (x > xMax) { xMax = x; xMaxAt = at; }
        if (y < yMin) { yMin = y; yMinAt = at; }
        if (y > yMax) { yMax = y; yMaxAt = at; }
        xLast = x;
        yLast = y;
        sx += x;
        sxx += qint64(x) * x;
        sy += y;
        syy += qint64(y) * y;
        ++sound;
    } else {
        if (damaged == 0) {
            dxMin = dxMax = x;
            dyMin = dyMax = y;
        }
        dxMin = std::min(dxMin, x);
        dxMax = std::max(dxMax, x);
        dyMin = std::min(dyMin, y);
        dyMax = std::max(dyMax, y);
        ++damaged;
    }
}

void ReplayBucket::merge(const ReplayBucket &later, qint32 offset)
{
    if (sound + damaged == 0) {
        *this = later;
        xMinAt += offset; xMaxAt += offset; yMinAt += offset; yMaxAt += offset;
        return;
    }
    lastNs = later.lastNs;
    if (later.sound > 0) {
        if (sound == 0) {
            xMin = later.xMin; xMax = later.xMax; yMin = later.yMin; yMax = later.yMax;
            xMinAt = later.xMinAt + offset; xMaxAt = later.xMaxAt + offset;
            yMinAt = later.yMinAt + offset; yMaxAt = later.yMaxAt + offset;
            xFirst = later.xFirst;
            yFirst = later.yFirst;
        } else {
            if (later.xMin < xMin) { xMin = later.xMin; xMinAt = later.xMinAt + offset; }
            if (later.xMax > xMax) { xMax = later.xMax; xMaxAt = later.xMaxAt + offset; }
            if (later.yMin < yMin) { yMin = later.yMin; yMinAt = later.yMinAt + offset; }
            if (later.yMax > yMax) { yMax = later.yMax; yMaxAt = later.yMaxAt + offset; }
        }
        xLast = later.xLast;
        yLast = later.yLast;
        sx += later.sx; sxx += later.sxx; sy += later.sy; syy += later.syy;
        sound += later.sound;
    }
    if (later.damaged > 0) {
        if (damaged == 0) {
            dxMin = later.dxMin; dxMax = later.dxMax; dyMin = later.dyMin; dyMax = later.dyMax;
        } else {
            dxMin = std::min(dxMin, later.dxMin); dxMax = std::max(dxMax, later.dxMax);
            dyMin = std::min(dyMin, later.dyMin); dyMax = std::max(dyMax, later.dyMax);
        }
        damaged += later.damaged;
    }
}

qint64 ReplayRun::records() const
{
    qint64 n = 0;
    for (const ReplayFile &f : m_files)
        n += f.records;
    return n;
}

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
        if (f.format != ReplayFormat::Csv || f.csvOffsets != 1 || f.localTimes > 0 || (one && *one != f.csvOffsetS))
            return m_options.zone;
        one = f.csvOffsetS;
    }
    return one ? QTimeZone(*one) : m_options.zone;
}

bool ReplayRun::load(const QStringList &paths, const Options &options, const Progress &progress, QString *error,
                     bool *cancelled)
{
    m_options = options;
    m_files.clear();
    m_cacheFile = -1;
    m_cache.clear();
    if (cancelled)
        *cancelled = false;
    qint64 total = 0;
    for (const QString &path : paths)
        total += std::max<qint64>(0, QFileInfo(path).size());
    qint64 base = 0;
    std::vector<ReplayFile> files;
    for (const QString &path : paths) {
        ReplayFile file;
        file.path = path;
        if (!loadFile(file, progress, base, total, error, cancelled))
            return false;
        base += file.indexedBytes;
        files.push_back(std::move(file));
    }
    // One run in time order: the files with readings by their first, those without after them
    // in the order given (the last of them may be a working log that is followed).
    const auto empty = std::stable_partition(files.begin(), files.end(), [](const ReplayFile &f) { return f.records > 0; });
    std::stable_sort(files.begin(), empty, [](const ReplayFile &a, const ReplayFile &b) { return a.firstNs < b.firstNs; });
    m_files = std::move(files);
    return true;
}

bool ReplayRun::probe(const QString &path, ReplayFormat *format, QString *error)
{
    const QString name = fileLabel(path);
    QFileInfo info(path);
    if (!info.exists()) {
        if (error)
            *error = QStringLiteral("%1: 文件不存在").arg(name);
        return false;
    }
    if (info.isDir()) {
        if (error)
            *error = QStringLiteral("%1: 是文件夹，不是文件").arg(name);
        return false;
    }
    // A pipe or a device would block the read or never end: only a file is a run's store.
    if (!info.isFile()) {
        if (error)
            *error = QStringLiteral("%1: 不是普通文件（管道、设备或套接字）").arg(name);
        return false;
    }
    QFile f(path);
    if (!openSharedForReading(f)) {
        if (error)
            *error = QStringLiteral("%1: 无法打开（%2）").arg(name, f.errorString());
        return false;
    }
    const QByteArray head = f.read(kSniffBytes);
    const Sniffed sniffed = sniffFormat(std::string_view(head.constData(), std::size_t(head.size())), f.atEnd());
    if (!sniffed.format) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(name, sniffed.why);
        return false;
    }
    if (format)
        *format = *sniffed.format;
    return true;
}

bool ReplayRun::loadFile(ReplayFile &file, const Progress &progress, qint64 base, qint64 total, QString *error,
                         bool *cancelled)
{
    const QString name = fileLabel(file.path);
    if (!probe(file.path, &file.format, error))
        return false;
    static const QRegularExpression addressInName(QStringLiteral(" 地址(\\d{1,3})(?: \\(\\d+\\))?\\.txt$"));
    if (const QRegularExpressionMatch m = addressInName.match(name); m.hasMatch() && m.captured(1).toInt() <= 255)
        file.address = std::uint8_t(m.captured(1).toInt());
    if (!scan(file, progress, base, total, error, cancelled))
        return false;
    file.head = headOf(file.path).left(std::max<qint64>(0, std::min(file.indexedBytes, kHeadBytes)));
    if (file.format == ReplayFormat::Csv && file.forwards == 0 && file.backwards > 0)
        reverse(file);
    settle(file);
    if (file.format == ReplayFormat::Log && file.records > 0 && file.dates.localeName.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(name, file.dates.why);
        return false;
    }
    return true;
}

bool ReplayRun::scan(ReplayFile &file, const Progress &progress, qint64 base, qint64 total, QString *error,
                     bool *cancelled)
{
    QFile f(file.path);
    if (!openSharedForReading(f)) {
        if (error)
            *error = QStringLiteral("%1: 无法打开（%2）").arg(fileLabel(file.path), f.errorString());
        return false;
    }
    if (file.levels.empty())
        file.levels.resize(1);
    std::vector<ReplayBucket> &buckets = file.levels[0];
    file.tailLine = 0;
    LineScanner scanner(f, file.indexedBytes, file.lines);
    std::string_view line;
    qint64 offset = 0;
    qint64 lineNo = 0;
    Parsed p;
    qint64 nextReport = file.indexedBytes + kChunk * 8;
    for (;;) {
        LineScanner::Result r = scanner.next(line, offset, lineNo);
        if (r == LineScanner::Error) {
            if (error)
                *error = QStringLiteral("%1: 读取失败（%2）").arg(fileLabel(file.path), f.errorString());
            return false;
        }
        if (r == LineScanner::End)
            break;
        if (r == LineScanner::Tail) {
            // A last line without its end is taken when it is a whole record; otherwise it is
            // left for the writer to finish.
            if (!parseLine(file.format, line, p)) {
                file.tailLine = lineNo;
                break;
            }
            scanner.takeTail();
        }
        if (r == LineScanner::Overlong || (file.format == ReplayFormat::Csv && lineNo == 1 && isCsvHeader(line))
            || (r != LineScanner::Overlong && r != LineScanner::Tail && !parseLine(file.format, line, p))) {
            if (r == LineScanner::Overlong || !(file.format == ReplayFormat::Csv && isCsvHeader(line))) {
                if (file.skipped++ == 0)
                    file.firstSkippedLine = lineNo;
            }
            if (r == LineScanner::Tail)
                break;
            continue;
        }
        const qint64 ordinal = file.records++;
        if (ordinal == 0 && file.format == ReplayFormat::Log)
            file.utf8 = p.log.utf8;
        if (ordinal % kCheckpointEvery == 0)
            file.checkpoints.push_back({offset, lineNo - 1, file.csvLastNs});
        if (ordinal % kBucketSize == 0)
            buckets.emplace_back();
        ReplayBucket &b = buckets.back();
        b.add(p.x, p.y, p.ok, qint32(ordinal % kBucketSize));
        if (file.format == ReplayFormat::Log) {
            if (file.minutes.empty() || file.minutes.back().hour != p.log.hour || file.minutes.back().minute != p.log.minute
                || file.minutes.back().date != p.log.date) {
                ReplayFile::Minute m;
                m.first = ordinal;
                m.line = lineNo;
                m.date.assign(p.log.date);
                m.hour = p.log.hour;
                m.minute = p.log.minute;
                file.minutes.push_back(std::move(m));
            }
            ++file.minutes.back().count;
        } else {
            qint32 offsetS = 0;
            const qint64 raw = csvTimeNs(p.csv, m_options.zone, file.csvLastNs, offsetS);
            if (p.csv.localTime) {
                ++file.localTimes;
            } else if (file.csvOffsets == 0) {
                file.csvOffsetS = p.csv.utcOffsetS;
                file.csvOffsets = 1;
            } else if (file.csvOffsetS != p.csv.utcOffsetS) {
                file.csvOffsets = 2;
            }
            if (ordinal > 0 && raw > file.csvLastNs)
                ++file.forwards;
            if (ordinal > 0 && raw < file.csvLastNs && file.backwards++ == 0)
                file.firstBackwardsLine = lineNo;
            // Times never go back in a file: a row earlier than the one before is drawn at its time.
            const qint64 ns = ordinal == 0 ? raw : std::max(raw, file.csvLastNs);
            file.csvLastNs = ns;
            if (ordinal % kBucketSize == 0)
                b.firstNs = ns;
            b.lastNs = ns;
        }
        if (r == LineScanner::Tail)
            break;
        if (progress && scanner.position() >= nextReport) {
            nextReport = scanner.position() + kChunk * 8;
            if (!progress(base + scanner.position(), total)) {
                if (cancelled)
                    *cancelled = true;
                if (error)
                    *error = QStringLiteral("%1: 已取消").arg(fileLabel(file.path));
                return false;
            }
        }
    }
    file.indexedBytes = scanner.position();
    file.lines = scanner.lineNo();
    return true;
}

void ReplayRun::settle(ReplayFile &file)
{
    if (file.format == ReplayFormat::Log)
        settleMinutes(file);
    rebuildLevels(file);
    const std::vector<ReplayBucket> &b0 = file.levels[0];
    file.firstNs = b0.empty() ? 0 : b0.front().firstNs;
    file.lastNs = b0.empty() ? 0 : b0.back().lastNs;
}

void ReplayRun::settleMinutes(ReplayFile &file)
{
    std::vector<ReplayFile::Minute> &minutes = file.minutes;
    if (minutes.empty())
        return;
    // The dates, each distinct text once, read by one locale for the whole file.
    QStringList texts;
    std::map<std::string, int> textIndex;
    for (const ReplayFile::Minute &m : minutes) {
        if (textIndex.emplace(m.date, int(texts.size())).second)
            texts << (file.utf8 ? QString::fromStdString(m.date) : fromGbk(QByteArray::fromStdString(m.date)));
    }
    // A log keeps a date a day: thousands of them are no log's (and would cost the reading).
    if (texts.size() > kMaxDates) {
        file.dates = {};
        file.dates.why = QStringLiteral("有 %1 个以上不同的日期，不像记录文件").arg(kMaxDates);
        return;
    }
    const QString nameDate = archiveNameDate(QFileInfo(file.path).fileName());
    file.dates = readDates(texts, m_options.localeName, nameDate, QFileInfo(file.path).lastModified().date());
    if (file.dates.localeName.isEmpty())
        return;

    // Each minute on the UTC axis, in record order.
    file.undated = 0;
    file.firstUndatedLine = 0;
    std::vector<qint64> utcMinute(minutes.size());
    std::vector<bool> undated(minutes.size());
    qint64 notBefore = std::numeric_limits<qint64>::min();
    for (std::size_t i = 0; i < minutes.size(); ++i) {
        ReplayFile::Minute &m = minutes[i];
        const QDate date = file.dates.dates[std::size_t(textIndex[m.date])];
        if (!date.isValid()) {
            // A date none of the file's reading takes: the minute goes on after the last one.
            if (file.undated == 0)
                file.firstUndatedLine = m.line;
            file.undated += m.count;
            undated[i] = true;
            if (i > 0) {
                utcMinute[i] = notBefore;
                m.utcOffsetS = minutes[i - 1].utcOffsetS;
                notBefore = utcMinute[i] + 60'000;
            }
            continue;
        }
        const qint64 naive = (QDate(1970, 1, 1).daysTo(date) * 86400 + m.hour * 3600 + m.minute * 60) * 1000;
        utcMinute[i] = localToUtcMs(m_options.zone, naive, notBefore, m.utcOffsetS);
        notBefore = utcMinute[i] + 60'000;
    }
    // Undated minutes before the first dated one go just before it.
    if (const auto firstDated = std::find(undated.begin(), undated.end(), false); firstDated != undated.end()) {
        const std::size_t k = std::size_t(firstDated - undated.begin());
        for (std::size_t j = 0; j < k; ++j) {
            utcMinute[j] = utcMinute[k] - qint64(k - j) * 60'000;
            minutes[j].utcOffsetS = minutes[k].utcOffsetS;
        }
    }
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

void ReplayRun::rebuildLevels(ReplayFile &file)
{
    if (file.levels.empty())
        file.levels.resize(1);
    std::vector<ReplayBucket> &b0 = file.levels[0];
    if (file.format == ReplayFormat::Log && !file.minutes.empty() && !file.dates.localeName.isEmpty()) {
        for (std::size_t i = 0; i < b0.size(); ++i) {
            const qint64 first = qint64(i) * kBucketSize;
            const qint64 last = std::min(file.records, first + kBucketSize) - 1;
            b0[i].firstNs = logTimeNs(file, first);
            b0[i].lastNs = logTimeNs(file, last);
        }
        if (file.records > 0)
            file.csvLastNs = b0.back().lastNs;
    }
    file.levels.resize(1);
    qint64 width = kBucketSize;
    while (file.levels.back().size() > 1) {
        const std::vector<ReplayBucket> &fine = file.levels.back();
        std::vector<ReplayBucket> coarse((fine.size() + kLevelFactor - 1) / kLevelFactor);
        for (std::size_t i = 0; i < fine.size(); ++i)
            coarse[i / kLevelFactor].merge(fine[i], qint32(qint64(i % kLevelFactor) * width));
        width *= kLevelFactor;
        file.levels.push_back(std::move(coarse));
    }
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

void ReplayRun::reverse(ReplayFile &file) const
{
    // The scan built the buckets in the rows' order; the run wants them in time order.
    file.reversed = true;
    std::vector<ReplayBucket> b0;
    std::vector<ReplaySample> samples;
    for (qint64 o = 0; o < file.records; o += 65536) {
        if (!readBack(file, -1, o, std::min(o + 65536, file.records), samples, nullptr))
            break;
        for (const ReplaySample &sample : samples) {
            if (sample.ordinal % kBucketSize == 0) {
                b0.emplace_back();
                b0.back().firstNs = sample.ns;
            }
            b0.back().add(sample.xMicroDeg, sample.yMicroDeg, sample.checksumOk, qint32(sample.ordinal % kBucketSize));
            b0.back().lastNs = sample.ns;
        }
    }
    file.levels.assign(1, std::move(b0));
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
    const std::vector<ReplayBucket> &b0 = file.levels[0];
    const auto it = std::lower_bound(b0.begin(), b0.end(), ns, [](const ReplayBucket &b, qint64 t) { return b.lastNs < t; });
    if (it == b0.end())
        return file.records;
    const qint64 first = qint64(it - b0.begin()) * kBucketSize;
    if (it->firstNs >= ns)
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

std::vector<ReplayRun::Column> ReplayRun::columns(qint64 t0, qint64 t1, int count) const
{
    std::vector<Column> cols(std::size_t(std::max(0, count)));
    if (count <= 0 || t1 <= t0)
        return cols;
    const double perNs = double(count) / double(t1 - t0);
    auto columnOf = [&](qint64 ns) { return qint64(std::floor(double(ns - t0) * perNs)); };
    for (int fi = 0; fi < int(m_files.size()); ++fi) {
        const ReplayFile &file = m_files[std::size_t(fi)];
        if (file.records == 0 || file.lastNs < t0 || file.firstNs >= t1)
            continue;
        const std::vector<ReplayBucket> &b0 = file.levels[0];
        const auto lo = std::lower_bound(b0.begin(), b0.end(), t0, [](const ReplayBucket &b, qint64 t) { return b.lastNs < t; });
        const auto hi = std::lower_bound(lo, b0.end(), t1, [](const ReplayBucket &b, qint64 t) { return b.firstNs < t; });
        const qint64 first = qint64(lo - b0.begin()) * kBucketSize;
        const qint64 end = std::min(file.records, qint64(hi - b0.begin()) * kBucketSize);
        qint64 prevCol = -1;
        qint64 prevNs = 0;
        bool any = false;
        // Puts one item (a reading or a bucket) into the columns it covers.
        auto place = [&](qint64 aNs, qint64 bNs, const ReplayBucket &b) {
            // By time, not by the rounded column: an instant just before t1 may round to `count`.
            if (bNs < t0 || aNs >= t1)
                return;
            const qint64 c0 = std::clamp<qint64>(columnOf(aNs), 0, count - 1);
            const qint64 c1 = std::clamp<qint64>(columnOf(bNs), c0, count - 1);
            const bool gap = !any || aNs - prevNs > file.gapNs;
            for (qint64 c = c0; c <= c1; ++c) {
                Column &col = cols[std::size_t(c)];
                if (b.sound > 0) {
                    if (col.sound == 0) {
                        col.xMin = b.xMin; col.xMax = b.xMax; col.yMin = b.yMin; col.yMax = b.yMax;
                        col.xFirst = b.xFirst; col.yFirst = b.yFirst;
                        col.joined = c == c0 ? (!gap && prevCol >= 0 && prevCol < c) : true;
                    } else {
                        col.xMin = std::min<double>(col.xMin, b.xMin); col.xMax = std::max<double>(col.xMax, b.xMax);
                        col.yMin = std::min<double>(col.yMin, b.yMin); col.yMax = std::max<double>(col.yMax, b.yMax);
                    }
                    col.xLast = b.xLast;
                    col.yLast = b.yLast;
                    col.sound += b.sound;
                }
                if (b.damaged > 0) {
                    if (col.damaged == 0) {
                        col.dxMin = b.dxMin; col.dxMax = b.dxMax; col.dyMin = b.dyMin; col.dyMax = b.dyMax;
                    } else {
                        col.dxMin = std::min<double>(col.dxMin, b.dxMin); col.dxMax = std::max<double>(col.dxMax, b.dxMax);
                        col.dyMin = std::min<double>(col.dyMin, b.dyMin); col.dyMax = std::max<double>(col.dyMax, b.dyMax);
                    }
                    col.damaged += b.damaged;
                }
            }
            if (b.sound > 0) {
                prevCol = c1;
                prevNs = bNs;
                any = true;
            }
        };
        const std::vector<ReplaySample> *samples = nullptr;
        // Fewer readings than a bucket a column: the buckets would be wider than the columns
        // and draw a staircase, so the readings themselves are read back.
        if (end - first < qint64(count) * kBucketSize)
            samples = cached(fi, first, end);
        if (samples) {
            for (const ReplaySample &s : *samples) {
                if (s.ordinal < first || s.ordinal >= end || s.ns < t0 || s.ns >= t1)
                    continue;
                ReplayBucket b;
                b.add(s.xMicroDeg, s.yMicroDeg, s.checksumOk, 0);
                place(s.ns, s.ns, b);
            }
            continue;
        }
        // The coarsest level that still has a bucket for every column: a coarser one would make
        // a bucket wider than a column, and the curve a staircase.
        std::size_t level = 0;
        qint64 width = kBucketSize;
        while (level + 1 < file.levels.size() && (end - first) / (width * kLevelFactor) >= qint64(count)) {
            ++level;
            width *= kLevelFactor;
        }
        const std::vector<ReplayBucket> &bl = file.levels[level];
        for (qint64 i = first / width; i < (end + width - 1) / width && i < qint64(bl.size()); ++i)
            place(bl[std::size_t(i)].firstNs, bl[std::size_t(i)].lastNs, bl[std::size_t(i)]);
    }
    return cols;
}

ReplayRun::Stats ReplayRun::summarize(qint64 t0, qint64 t1) const
{
    Stats st;
    qint64 sx = 0, sy = 0;
    Wide sxx = 0, syy = 0;
    struct Best {
        bool set = false;
        qint64 value = 0;
        int file = 0;
        qint64 ordinal = 0;
    } xMin, xMax, yMin, yMax;
    auto offer = [](Best &best, qint64 value, int file, qint64 ordinal, bool lower) {
        if (!best.set || (lower ? value < best.value : value > best.value))
            best = {true, value, file, ordinal};
    };
    for (int fi = 0; fi < int(m_files.size()); ++fi) {
        const ReplayFile &file = m_files[std::size_t(fi)];
        if (file.records == 0 || file.lastNs < t0 || file.firstNs > t1)
            continue;
        const qint64 o0 = ordinalAt(fi, t0);
        const qint64 o1 = t1 >= file.lastNs ? file.records : ordinalAt(fi, t1 + 1);
        if (o1 <= o0)
            continue;
        auto addBucket = [&](const ReplayBucket &b, qint64 base) {
            st.readings += b.sound + b.damaged;
            st.damaged += b.damaged;
            if (b.sound == 0)
                return;
            st.sound += b.sound;
            sx += b.sx; sxx += b.sxx; sy += b.sy; syy += b.syy;
            offer(xMin, b.xMin, fi, base + b.xMinAt, true);
            offer(xMax, b.xMax, fi, base + b.xMaxAt, false);
            offer(yMin, b.yMin, fi, base + b.yMinAt, true);
            offer(yMax, b.yMax, fi, base + b.yMaxAt, false);
        };
        auto addSamples = [&](qint64 from, qint64 to) {
            std::vector<ReplaySample> samples;
            if (!readSamples(fi, from, to, samples))
                return;
            for (const ReplaySample &s : samples) {
                ReplayBucket b;
                b.add(s.xMicroDeg, s.yMicroDeg, s.checksumOk, 0);
                addBucket(b, s.ordinal);
            }
        };
        // Whole buckets from the coarsest level that fits, the ends from the file.
        qint64 pos = o0;
        const qint64 headEnd = std::min(o1, (o0 + kBucketSize - 1) / kBucketSize * kBucketSize);
        addSamples(pos, headEnd);
        pos = headEnd;
        while (pos + kBucketSize <= o1) {
            std::size_t level = 0;
            qint64 width = kBucketSize;
            while (level + 1 < file.levels.size() && pos % (width * kLevelFactor) == 0 && pos + width * kLevelFactor <= o1) {
                ++level;
                width *= kLevelFactor;
            }
            addBucket(file.levels[level][std::size_t(pos / width)], pos);
            pos += width;
        }
        addSamples(pos, o1);
    }
    if (st.sound > 0) {
        const double n = double(st.sound);
        st.xMean = double(sx) / n;
        st.yMean = double(sy) / n;
        if (st.sound > 1) {
            // n·Σx² − (Σx)² is exact in 128 bits.
            const Wide vx = Wide(st.sound) * sxx - Wide(sx) * sx;
            const Wide vy = Wide(st.sound) * syy - Wide(sy) * sy;
            st.xSpread = std::sqrt(double(vx) / (n * (n - 1)));
            st.ySpread = std::sqrt(double(vy) / (n * (n - 1)));
        }
        auto fill = [&](Extreme &e, const Best &b) {
            e.value = double(b.value);
            std::vector<ReplaySample> one;
            if (readSamples(b.file, b.ordinal, b.ordinal + 1, one) && !one.empty())
                e.at = one.front();
        };
        fill(st.xMin, xMin);
        fill(st.xMax, xMax);
        fill(st.yMin, yMin);
        fill(st.yMax, yMax);
    }
    return st;
}

bool ReplayRun::writeCsv(const QString &path, qint64 t0, qint64 t1, QString *error, const Progress &progress) const
{
    // A file is written whole or not at all; standard output ("-"), a pipe or a terminal
    // (/dev/stdout) takes the rows as they come.
    const QFileInfo target(path);
    const bool stream = path == QLatin1String("-") || (target.exists() && !target.isFile() && !target.isDir());
    QSaveFile whole(path);
    QFile direct;
    QFileDevice &out = stream ? static_cast<QFileDevice &>(direct) : whole;
    const bool opened = path == QLatin1String("-") ? direct.open(stdout, QIODevice::WriteOnly)
                      : stream                     ? (direct.setFileName(path), direct.open(QIODevice::WriteOnly))
                                                   : whole.open(QIODevice::WriteOnly);
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        if (!stream)
            whole.cancelWriting();
        return false;
    };
    if (!opened)
        return fail(out.errorString());
    const QByteArray header = csvHeader();
    if (out.write(header) != header.size())
        return fail(out.errorString());
    qint64 total = 0;
    std::vector<std::pair<qint64, qint64>> spans;
    for (int fi = 0; fi < int(m_files.size()); ++fi) {
        const ReplayFile &file = m_files[std::size_t(fi)];
        const qint64 o0 = file.records == 0 ? 0 : ordinalAt(fi, t0);
        const qint64 o1 = file.records == 0 ? 0 : (t1 >= file.lastNs ? file.records : ordinalAt(fi, t1 + 1));
        spans.emplace_back(o0, std::max(o0, o1));
        total += std::max<qint64>(0, o1 - o0);
    }
    qint64 done = 0;
    std::vector<ReplaySample> samples;
    for (int fi = 0; fi < int(m_files.size()); ++fi) {
        for (qint64 o = spans[std::size_t(fi)].first; o < spans[std::size_t(fi)].second; o += 65536) {
            QString why;
            if (!readSamples(fi, o, std::min(o + 65536, spans[std::size_t(fi)].second), samples, &why))
                return fail(why);
            QByteArray chunk;
            for (const ReplaySample &s : samples)
                chunk += csvRow(toReading(s), {s.addressKnown, s.rawKnown});
            if (out.write(chunk) != chunk.size())
                return fail(out.errorString());
            done += qint64(samples.size());
            if (progress && !progress(done, total))
                return fail(QStringLiteral("已取消"));
        }
    }
    if (stream ? !direct.flush() : !whole.commit())
        return fail(out.errorString());
    return true;
}

QString ReplayRun::nextRotated(const ReplayFile &file) const
{
    // The recorder names its files "倾角数据记录 <date> <hh>.<mm>[ 地址N].txt" from when each
    // was begun: the next one is a newer file of the same address in the same folder.
    const QFileInfo info(file.path);
    if (archiveNameDate(info.fileName()).isEmpty())
        return {};
    const QString suffix = file.address ? QStringLiteral(" 地址%1.txt").arg(*file.address) : QString();
    const QDir dir = info.dir();
    const QFileInfoList entries = dir.entryInfoList({QStringLiteral("倾角数据记录 *.txt")}, QDir::Files, QDir::Time | QDir::Reversed);
    for (const QFileInfo &e : entries) {
        if (e.fileName() == info.fileName() || archiveNameDate(e.fileName()).isEmpty())
            continue;
        if (file.address ? !e.fileName().endsWith(suffix) : e.fileName().contains(QStringLiteral(" 地址")))
            continue;
        if (e.lastModified() < info.lastModified())
            continue;
        if (std::any_of(m_files.begin(), m_files.end(), [&](const ReplayFile &f) { return QFileInfo(f.path) == e; }))
            continue;
        return e.filePath();
    }
    return {};
}

QString ReplayRun::movedTo(const ReplayFile &file) const
{
    // The console archives its working log at "结束" by renaming it: the same bytes under a
    // dated name in the same folder.
    if (file.head.isEmpty())
        return {};
    const QFileInfo info(file.path);
    const QFileInfoList entries = info.dir().entryInfoList(QDir::Files, QDir::Time);
    for (const QFileInfo &e : entries) {
        if (e.size() < file.indexedBytes || e.filePath() == file.path)
            continue;
        if (std::any_of(m_files.begin(), m_files.end(), [&](const ReplayFile &f) { return QFileInfo(f.path) == e; }))
            continue;
        if (headOf(e.filePath()).startsWith(file.head))
            return e.filePath();
    }
    return {};
}

bool ReplayRun::follow(QString *error)
{
    if (m_files.empty())
        return false;
    ReplayFile &file = m_files.back();
    if (file.replaced || file.reversed)
        return false;
    const QFileInfo info(file.path);
    const bool exists = info.exists();
    const QByteArray head = exists ? headOf(file.path) : QByteArray();
    if (!exists || info.size() < file.indexedBytes || !head.startsWith(file.head)) {
        // The writer moved the file away (renamed it to its archive): it goes on there.
        if (const QString moved = movedTo(file); !moved.isEmpty()) {
            file.path = moved;
            file.problem.clear();
            m_cacheFile = -1;
            follow(error);
            return true;
        }
        if (!exists) {
            file.problem = QStringLiteral("文件已移走或删除");
            return false;
        }
        // Another file at its path (a new run's working log, a rotation tool's new file): the
        // run goes on with it; the one before is not read back from it.
        file.replaced = true;
        file.problem = QStringLiteral("已被新文件替换，只能看它的概览");
        m_cacheFile = -1;
        ReplayFile added;
        added.path = file.path;
        bool cancelled = false;
        if (!loadFile(added, {}, 0, 0, error, &cancelled))
            return true;
        m_files.push_back(std::move(added));
        return true;
    }
    if (info.size() > file.indexedBytes) {
        const qint64 before = file.records;
        bool cancelled = false;
        if (!scan(file, {}, 0, 0, error, &cancelled))
            return false;
        if (file.head.size() < kHeadBytes)
            file.head = head.left(std::min(file.indexedBytes, kHeadBytes));
        if (file.records == before)
            return false;
        settle(file);
        m_cacheFile = -1;
        return true;
    }
    const QString next = nextRotated(file);
    if (next.isEmpty())
        return false;
    ReplayFile added;
    added.path = next;
    bool cancelled = false;
    if (!loadFile(added, {}, 0, 0, error, &cancelled))
        return false;
    // The writer's next file begins where this one ended: within the minute, or a little
    // later when the line was quiet. Another run's file in the same folder is not taken.
    if (added.records == 0 || added.firstNs < file.lastNs - 60'000'000'000
        || added.firstNs > file.lastNs + 600'000'000'000)
        return false;
    m_files.push_back(std::move(added));
    return true;
}

} // namespace tilt
