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

QString LogFiles::periodOf(const QDateTime &now) const
{
    switch (m_rotate) {
    case Rotate::Daily:
        return now.toString(QStringLiteral("yyyyMMdd"));
    case Rotate::Hourly:
        return now.toString(QStringLiteral("yyyyMMddHH"));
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
    if (file.log)
        file.log->setFileName(name);
    else
        file.log = std::make_unique<MeasurementLog>(m_dir, name);
    file.period = periodOf(now);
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
                                    const QString &stampDate, const QString &stampTime, const QDateTime &now)
{
    Appended out;
    const std::uint8_t key = m_perAddress ? address : 0;
    File &f = m_files[key];
    if (!f.log || f.period != periodOf(now)) {
        // A file that cannot be begun now is begun by the append all the same.
        open(f, address, stampDate, stampTime, now);
        out.newFile = true;
    }
    out.recordNo = f.log->nextRecordNo();
    out.written = f.log->append(xText, yText, stampDate, stampTime);
    return out;
}

qsizetype LogFiles::flush()
{
    qsizetype n = 0;
    for (auto &[address, f] : m_files) {
        f.log->flush();
        n += f.log->pendingRecords();
    }
    return n;
}

qsizetype LogFiles::held() const
{
    qsizetype n = 0;
    for (const auto &[address, f] : m_files)
        n += f.log->pendingRecords();
    return n;
}

QStringList LogFiles::paths() const
{
    QStringList out;
    for (const auto &[address, f] : m_files)
        out.append(f.log->workingPath());
    return out;
}

} // namespace tilt::record
