// A span of the run exported as CSV.
#include "replay/replayrun.h"

#include "readings/csvwriter.h"

#include <QFileInfo>
#include <QSaveFile>

namespace tilt {

// Goes over the files twice: first to turn the time span into a range of ordinals per file, which
// gives progress its total, then to read, format and write those ranges in blocks of 65536
// samples.
bool ReplayRun::writeCsv(const QString &path, qint64 t0, qint64 t1, QString *error, const Progress &progress) const
{
    // A file is written whole or not at all; standard output ("-"), a pipe or a terminal
    // (/dev/stdout) takes the rows as they come.
    const QFileInfo target(path);
    // A path that does not exist yet counts as a plain file; so does a directory, which is left
    // for QSaveFile to refuse.
    const bool stream = path == QLatin1String("-") || (target.exists() && !target.isFile() && !target.isDir());
    QSaveFile whole(path);
    QFile direct;
    QFileDevice &out = stream ? static_cast<QFileDevice &>(direct) : whole;
    const bool opened = path == QLatin1String("-") ? direct.open(stdout, QIODevice::WriteOnly)
                      : stream                     ? (direct.setFileName(path), direct.open(QIODevice::WriteOnly))
                                                   : whole.open(QIODevice::WriteOnly);
    // cancelWriting leaves the target as it was, while rows already sent to a stream stay there.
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
        // t1 itself is included, hence t1 + 1. The test against lastNs comes first, so a t1 at the
        // top of the 64-bit range cannot overflow.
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
            // Asked after each block is written; a false answer ends the export as an error does.
            if (progress && !progress(done, total))
                return fail(QStringLiteral("已取消"));
        }
    }
    // Only commit puts the finished file in place at path.
    if (stream ? !direct.flush() : !whole.commit())
        return fail(out.errorString());
    return true;
}

} // namespace tilt
