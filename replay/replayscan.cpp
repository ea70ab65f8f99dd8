// Reading the files once: what each is, its records indexed into checkpoints, minutes and the
// finest level, in time order.
#include "replay/replayrun.h"

#include "replay/linescanner.h"
#include "replay/replaydetail.h"
#include "replay/sharedread.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace tilt {

using namespace replaydetail;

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
    placeInTime(file);
    file.checkpoints.shrink_to_fit();
    if (file.format == ReplayFormat::Log && file.records > 0 && file.dates.localeName.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(name, file.dates.why);
        return false;
    }
    return true;
}

// A log's record that begins a minute: its date looked up among the file's (or added), and the
// minute held while the minutes stay few beside the readings.
void ReplayRun::newMinute(ReplayFile &file, const LogLine &log, qint64 ordinal)
{
    ReplayFile::MinuteKey m;
    m.first = ordinal;
    if (file.minutes > 0 && file.dateTexts[file.lastMinute.date] == log.date) {
        m.date = file.lastMinute.date;
    } else if (const auto it = file.dateIndex.find(log.date); it != file.dateIndex.end()) {
        m.date = it->second;
    } else if (file.dateTexts.size() <= std::size_t(kMaxDates)) {
        m.date = std::uint16_t(file.dateTexts.size());
        file.dateTexts.emplace_back(log.date);
        file.dateIndex.emplace(file.dateTexts.back(), m.date);
    } else {
        m.date = std::uint16_t(kMaxDates);
    }
    m.hour = std::uint8_t(log.hour);
    m.minute = std::uint8_t(log.minute);
    file.lastMinute = m;
    ++file.minutes;
    if (file.minutesInFile)
        return;
    file.minuteKeys.push_back(m);
    if (qint64(file.minuteKeys.size()) > kMinutesHeld + ordinal / kReadingsPerMinuteHeld) {
        // A minute for every few readings: they cost more than the readings' levels, and are
        // read again from the file whenever they are placed.
        file.minutesInFile = true;
        file.minuteKeys.clear();
        file.minuteKeys.shrink_to_fit();
    }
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
    file.tailLine = 0;
    LineScanner scanner(f, file.indexedBytes, file.lines);
    std::string_view line;
    qint64 offset = 0;
    qint64 lineNo = 0;
    Parsed p;
    LocalClock clock(m_options.zone);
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
        // A log's time is placed once its minutes are known (spreadMinutes).
        qint64 ns = 0;
        if (file.format == ReplayFormat::Log) {
            if (file.minutes == 0 || !sameMinute(file, file.lastMinute, p.log))
                newMinute(file, p.log, ordinal);
        } else {
            qint32 offsetS = 0;
            const qint64 raw = csvTimeNs(p.csv, clock, file.csvLastNs, offsetS);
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
            ns = ordinal == 0 ? raw : std::max(raw, file.csvLastNs);
            file.csvLastNs = ns;
        }
        file.levels.add(ns, p.x, p.y, p.ok);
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

void ReplayRun::reverse(ReplayFile &file) const
{
    // The scan built the buckets in the rows' order; the run wants them in time order.
    file.reversed = true;
    file.levels.clear();
    std::vector<ReplaySample> samples;
    for (qint64 o = 0; o < file.records; o += 65536) {
        if (!readBack(file, -1, o, std::min(o + 65536, file.records), samples, nullptr))
            break;
        for (const ReplaySample &sample : samples)
            file.levels.add(sample.ns, sample.xMicroDeg, sample.yMicroDeg, sample.checksumOk);
    }
}

} // namespace tilt
