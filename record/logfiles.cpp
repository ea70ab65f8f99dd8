#include "record/logfiles.h"

#include "log/archivename.h"

#include <QFileInfo>

namespace tilt::record {

LogFiles::LogFiles(QString dir, Rotate rotate, bool perAddress)
    : m_dir(std::move(dir)), m_rotate(rotate), m_perAddress(perAddress)
{
}

QString LogFiles::fileName(const QString &stampDate, const QString &stampTime, std::optional<std::uint8_t> address)
{
    QString name = archiveName(stampDate, stampTime);
    if (address)
        name.insert(name.size() - 4, QStringLiteral(" 地址%1").arg(*address));
    return name;
}

QDateTime LogFiles::periodEnd(const QDateTime &now) const
{
    switch (m_rotate) {
    case Rotate::Daily:
        return QDateTime(now.date().addDays(1), QTime(0, 0));
    case Rotate::Hourly:
        return QDateTime(now.date(), QTime(now.time().hour(), 0)).addSecs(3600);
    case Rotate::None:
        break;
    }
    return {};
}

bool LogFiles::open(File &file, std::uint8_t address, const QString &stampDate, const QString &stampTime,
                    const QDateTime &now)
{
    const QString path = freeArchivePath(m_dir, fileName(stampDate, stampTime, m_perAddress ? std::optional(address) : std::nullopt));
    const QString name = QFileInfo(path).fileName();
    // In UTC: a local time would have the system read the time zone again at every record's
    // comparison with it.
    file.periodEnd = periodEnd(now).toUTC();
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

bool LogFiles::begin(const QList<std::uint8_t> &addresses, const QString &stampDate, const QString &stampTime,
                     const QDateTime &now, QString *failedPath)
{
    const QList<std::uint8_t> keys = m_perAddress ? addresses : QList<std::uint8_t>{addresses.value(0)};
    for (std::uint8_t a : keys) {
        File &f = m_files[m_perAddress ? a : 0];
        if (!open(f, a, stampDate, stampTime, now)) {
            if (failedPath)
                *failedPath = f.log->workingPath();
            return false;
        }
    }
    return true;
}

LogFiles::Appended LogFiles::append(std::uint8_t address, const QString &xText, const QString &yText,
                                    const QString &stampDate, const QString &stampTime, const QDateTime &now,
                                    bool damaged)
{
    Appended out;
    const std::uint8_t key = m_perAddress ? address : 0;
    File &f = m_files[key];
    if (!f.log || (f.periodEnd.isValid() && now >= f.periodEnd)) {
        // A file that cannot be begun now is begun by the append all the same.
        open(f, address, stampDate, stampTime, now);
        out.newFile = true;
    }
    out.recordNo = f.log->nextRecordNo();
    out.taken = f.log->append(xText, yText, stampDate, stampTime, damaged);
    return out;
}

qint64 LogFiles::waiting() const
{
    qint64 n = 0;
    for (const auto &[address, f] : m_files)
        n += f.log->waitingRecords();
    return n;
}

qint64 LogFiles::dropped() const
{
    qint64 n = 0;
    for (const auto &[address, f] : m_files)
        n += f.log->droppedRecords();
    return n;
}

qint64 LogFiles::spilled() const
{
    qint64 n = 0;
    for (const auto &[address, f] : m_files)
        n += f.log->spilledRecords();
    return n;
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
    for (auto &[address, f] : m_files)
        all = f.log->drain() && all;
    return all;
}

LogFiles::Closed LogFiles::close()
{
    Closed out;
    for (auto &[address, f] : m_files) {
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
