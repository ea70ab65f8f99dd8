#include "log/measurementlog.h"

#include "log/archivename.h"
#include "log/recordformat.h"

#include <QFile>

#include <utility>

namespace tilt {

MeasurementLog::MeasurementLog(QString dir, QString fileName)
    : m_dir(std::move(dir)), m_fileName(std::move(fileName))
{
}

QString MeasurementLog::workingPath() const
{
    return m_dir + QLatin1Char('/') + m_fileName;
}

bool MeasurementLog::create()
{
    QFile f(workingPath());
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

bool MeasurementLog::append(const QString &xText, const QString &yText,
                            const QString &stampDate, const QString &stampTime)
{
    m_pending.push_back(recordLine(m_recordNo, xText, yText, stampDate, stampTime));
    ++m_recordNo;
    return flush();
}

bool MeasurementLog::flush()
{
    if (m_pending.empty())
        return true;
    QFile f(workingPath());
    // Unbuffered, so that a short write is seen line by line and what reached the file is
    // never written twice.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return false;
    while (!m_pending.empty()) {
        QByteArray &line = m_pending.front();
        const qint64 n = f.write(line);
        if (n == line.size()) {
            m_pending.pop_front();
            continue;
        }
        if (n > 0)
            line.remove(0, n);
        return false;
    }
    return true;
}

MeasurementLog::Result MeasurementLog::finish(const QString &stampDate, const QString &stampTime)
{
    flush();
    const qsizetype unwritten = pendingRecords();
    const QString working = workingPath();
    if (!m_keep) {
        if (QFile::remove(working) || !QFile::exists(working))
            return {Outcome::Deleted, working, unwritten};
        return {Outcome::LeftInPlace, working, unwritten};
    }
    const QString name = archiveName(stampDate, stampTime);
    // A file may take the free name between the look and the rename; QFile::rename never
    // replaces one, so the next free name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString target = freeArchivePath(m_dir, name);
        if (QFile::rename(working, target))
            return {Outcome::Archived, target, unwritten};
        if (!QFile::exists(working) || !QFile::exists(target))
            break;
    }
    return {Outcome::LeftInPlace, working, unwritten};
}

} // namespace tilt
