// Following files as they grow: appended records, a recorder's next file, a working log
// renamed to its archive, a new file at the same path.
#include "replay/replayrun.h"

#include "replay/replaydetail.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace tilt {

using namespace replaydetail;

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
        placeInTime(file, true);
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
