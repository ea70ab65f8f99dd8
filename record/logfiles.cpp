/*
 * Sorts a run's records into measurement logs, one per address or one shared, and moves to a new
 * file when the day or hour is over. append() is the one way in: it creates the map entry and
 * opens its log at once, so the other methods can follow f.log without a null check. The figures,
 * drain() and close() walk that same map, whose entries stay after close(). begin() looks at the
 * folder and leaves the map alone.
 */
#include "record/logfiles.h"

#include "base/localtime.h"
#include "log/archivename.h"

#include <QDir>
#include <QFileInfo>

namespace tilt::record {

LogFiles::LogFiles(QString dir, Rotate rotate, bool perAddress)
    : m_dir(std::move(dir)), m_rotate(rotate), m_perAddress(perAddress)
{
}

QString LogFiles::fileName(const QString &stampDate, const QString &stampTime, std::optional<std::uint8_t> address)
{
    QString name = archiveName(stampDate, stampTime);
    // The address goes in before the last four characters, the ".txt": address 5 gives a name
    // ending in " 地址5.txt".
    if (address)
        name.insert(name.size() - 4, QStringLiteral(" 地址%1").arg(*address));
    return name;
}

qint64 LogFiles::periodEnd(qint64 nowMs) const
{
    switch (m_rotate) {
    case Rotate::Daily:
        return LocalTime::nextLocalDay(nowMs);
    case Rotate::Hourly:
        return LocalTime::nextLocalHour(nowMs);
    case Rotate::None:
        break;
    }
    // Without rotation the end is the largest qint64, which the clock does not reach.
    return kNever;
}

bool LogFiles::open(File &file, std::uint8_t address, const QString &stampDate, const QString &stampTime,
                    const QDateTime &now)
{
    const QString path = freeArchivePath(m_dir, fileName(stampDate, stampTime, m_perAddress ? std::optional(address) : std::nullopt));
    const QString name = QFileInfo(path).fileName();
    // Set before the log is created: if that fails, the log and its period stand, and the
    // following records do not begin the file anew.
    file.periodEndMs = periodEnd(now.toMSecsSinceEpoch());
    if (file.log) {
        // Records still waiting for the last file go to it; the numbers go on.
        file.log->switchTo(m_dir, name);
        return true;
    }
    file.log = std::make_unique<MeasurementLog>(m_dir, name);
    // The recorder asks for the figures once a second; a report for every record would cost a
    // hand-over between the threads for each.
    file.log->setReports(MeasurementLog::Reports::Changes);
    return file.log->create();
}

bool LogFiles::begin(QString *problem)
{
    const QFileInfo dir(m_dir);
    if (dir.isDir() && dir.isWritable())
        return true;
    if (problem)
        *problem = dir.exists() ? QStringLiteral("%1 is no folder this user can write in").arg(QDir::toNativeSeparators(m_dir))
                                : QStringLiteral("%1 does not exist").arg(QDir::toNativeSeparators(m_dir));
    return false;
}

LogFiles::Appended LogFiles::append(std::uint8_t address, const QString &xText, const QString &yText,
                                    const QString &stampDate, const QString &stampTime, const QDateTime &now,
                                    bool damaged)
{
    Appended out;
    // Without files per address, key 0 stands for the whole run, whatever address a record
    // carries.
    const std::uint8_t key = m_perAddress ? address : 0;
    File &f = m_files[key];
    // A record at exactly the period's end belongs to the next file.
    if (!f.log || now.toMSecsSinceEpoch() >= f.periodEndMs) {
        // A file that cannot be begun now is begun by the append all the same.
        open(f, address, stampDate, stampTime, now);
        out.newFile = true;
    }
    // Read before the append, while the next number is still this record's. It is filled in even
    // when the log does not take the record, so taken has to be looked at too.
    out.recordNo = f.log->nextRecordNo();
    out.taken = f.log->append(xText, yText, stampDate, stampTime, damaged);
    return out;
}

qint64 LogFiles::sum(qint64 (MeasurementLog::*figure)() const) const
{
    qint64 n = 0;
    for (const auto &[address, f] : m_files)
        n += (*f.log.*figure)();
    return n;
}

qint64 LogFiles::waiting() const
{
    return sum(&MeasurementLog::waitingRecords);
}

qint64 LogFiles::dropped() const
{
    return sum(&MeasurementLog::droppedRecords);
}

qint64 LogFiles::spilled() const
{
    return sum(&MeasurementLog::spilledRecords);
}

QStringList LogFiles::rescuePaths() const
{
    QStringList out;
    for (const auto &[address, f] : m_files)
        if (const QString p = f.log->rescuePath(); !p.isEmpty())
            out.append(p);
    return out;
}

bool LogFiles::writeFailing() const
{
    for (const auto &[address, f] : m_files)
        if (f.log->writeFailing())
            return true;
    return false;
}

bool LogFiles::drain()
{
    bool all = true;
    // drain() stands left of the &&, so the remaining logs are still drained after one has failed.
    for (auto &[address, f] : m_files)
        all = f.log->drain() && all;
    return all;
}

LogFiles::Closed LogFiles::close()
{
    Closed out;
    for (auto &[address, f] : m_files) {
        // A log closed earlier is skipped, so a second close() does not report its losses again.
        if (f.log->isClosed())
            continue;
        const MeasurementLog::Result r = f.log->close();
        out.unwritten += r.unwritten;
        out.spilled += r.spilled;
        if (!r.rescuePath.isEmpty())
            out.rescuePaths.append(r.rescuePath);
    }
    return out;
}

QStringList LogFiles::paths() const
{
    QStringList out;
    for (const auto &[address, f] : m_files)
        out.append(f.log->workingPath());
    return out;
}

} // namespace tilt::record
