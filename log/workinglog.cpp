#include "log/workinglog.h"

#include "base/places.h"
#include "log/archivename.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace tilt {

namespace {

// More working logs in one folder than consoles anyone runs at once.
constexpr int kMaxWorkingNames = 999;
// A lock file younger than this may be one that a console is writing at this moment.
constexpr qint64 kForeignLockAgeMs = 5000;

// A working log with records in it; a folder or a device of that name is no log and stays.
bool holdsRecords(const QFileInfo &info)
{
    return info.isFile() && info.size() > 0;
}

} // namespace

WorkingLogClaim::WorkingLogClaim(QString dir) : m_dir(std::move(dir)), m_fileName(workingLogName(1)) {}

WorkingLogClaim::~WorkingLogClaim() = default;

QString WorkingLogClaim::lockPath(const QString &dir, const QString &fileName)
{
    return pathIn(dir, QLatin1Char('.') + fileName + QStringLiteral(".lock"));
}

QString WorkingLogClaim::path() const
{
    return pathIn(m_dir, m_fileName);
}

bool WorkingLogClaim::isHeld() const
{
    return m_lock && m_lock->isLocked();
}

void WorkingLogClaim::release()
{
    if (m_lock)
        m_lock->unlock();
    m_lock.reset();
}

bool WorkingLogClaim::tryHold(QLockFile &lock, const QString &path, bool *noLockPossible, Holder *holder)
{
    // Never stale by age: a console holds its log for as long as it runs, weeks if need be.
    // A lock whose console is gone (its process no longer runs) is taken over by tryLock.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0))
        return true;
    if (lock.error() != QLockFile::LockFailedError) {
        *noLockPossible = true;
        return false;
    }
    qint64 pid = 0;
    QString host, app;
    if (lock.getLockInfo(&pid, &host, &app)) {
        // A console (here or on another machine sharing the home) holds it.
        if (holder)
            *holder = {QFileInfo(path).fileName(), pid, host};
        return false;
    }
    const QFileInfo info(lockPath(m_dir, QFileInfo(path).fileName()));
    if (info.exists() && info.lastModified().msecsTo(QDateTime::currentDateTime()) < kForeignLockAgeMs)
        return false;
    lock.removeStaleLockFile();
    // Said only of what really happened: a folder or a link in the lock's place stays.
    QStringList &said = lock.tryLock(0) ? m_foreignLocks : m_stuckLocks;
    if (!said.contains(info.filePath()))
        said << info.filePath();
    return lock.isLocked();
}

bool WorkingLogClaim::keepLeftover(const QString &path)
{
    const QFileInfo info(path);
    if (!holdsRecords(info))
        return true;
    Leftover leftover{path, QString()};
    const QString name = archiveNameAt(info.lastModified(), QString::fromUtf16(kUnfinishedWord));
    // A file may take the free name between the look and the rename; QFile::rename never
    // replaces one, so the next free name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString target = freeArchivePath(m_dir, name);
        if (QFile::rename(path, target)) {
            leftover.keptAs = target;
            break;
        }
        if (!QFileInfo::exists(path) || !QFileInfo::exists(target))
            break;
    }
    m_leftovers << leftover;
    return !leftover.keptAs.isEmpty();
}

void WorkingLogClaim::claim()
{
    release();
    m_leftovers.clear();
    m_foreignLocks.clear();
    m_stuckLocks.clear();
    m_holders.clear();

    bool noLockPossible = false;
    int taken = 0;
    for (int n = 1; n <= kMaxWorkingNames && !noLockPossible; ++n) {
        const QString name = workingLogName(n);
        const QString path = pathIn(m_dir, name);
        auto lock = std::make_unique<QLockFile>(lockPath(m_dir, name));
        Holder holder;
        if (!tryHold(*lock, path, &noLockPossible, &holder)) {
            if (!holder.fileName.isEmpty())
                m_holders << holder;
            continue;
        }
        const QFileInfo info(path);
        if ((info.exists() && !info.isFile()) || !keepLeftover(path)) {
            lock->unlock(); // records that cannot be moved out of the way: another name
            continue;
        }
        m_fileName = name;
        m_lock = std::move(lock);
        taken = n;
        break;
    }
    if (!m_lock) {
        // No lock file can be made here (a folder that refuses writing): the first name that
        // holds no records, so that no leftover is emptied.
        for (int n = 1; n <= kMaxWorkingNames; ++n) {
            const QFileInfo info(pathIn(m_dir, workingLogName(n)));
            if (!holdsRecords(info) && (!info.exists() || info.isFile())) {
                m_fileName = workingLogName(n);
                break;
            }
        }
        return;
    }

    // The working logs of the later names that no running console holds: their runs ended
    // without "结束" too, and their records are kept now rather than when a console next takes
    // the name. The names before the one taken were all met above.
    static const QRegularExpression numbered(QStringLiteral("^倾角数据记录 \\((\\d+)\\)\\.txt$"));
    QList<int> others;
    for (const QString &entry : QDir(m_dir).entryList({QStringLiteral("倾角数据记录 (*).txt")}, QDir::Files)) {
        const QRegularExpressionMatch m = numbered.match(entry);
        if (m.hasMatch())
            others << m.captured(1).toInt();
    }
    std::sort(others.begin(), others.end());
    for (const int n : others) {
        const QString name = workingLogName(n);
        if (n <= taken || n > kMaxWorkingNames)
            continue;
        const QString path = pathIn(m_dir, name);
        if (!holdsRecords(QFileInfo(path)))
            continue;
        QLockFile lock(lockPath(m_dir, name));
        bool ignored = false;
        if (tryHold(lock, path, &ignored)) {
            keepLeftover(path);
            lock.unlock();
        }
    }
}

} // namespace tilt
