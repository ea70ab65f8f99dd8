#include "serial/portlock.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

namespace tilt {

namespace {

// One folder for every user of the machine, as a COM port is: %ProgramData%\tilt-console\locks,
// in which every user may make files. The lock of \\.\COM7 is LCK..COM7, as elsewhere: not
// COM7.lock, a name that Windows takes for the device itself in any folder.
QString lockPath(const QString &device)
{
    const QString base = qEnvironmentVariable("ProgramData");
    if (base.isEmpty())
        return {};
    // COM7, \\.\COM7 and com7 are one port.
    const QString name = QDir::fromNativeSeparators(device).section(u'/', -1).toUpper();
    if (name.isEmpty())
        return {};
    return QDir::fromNativeSeparators(base) + QStringLiteral("/tilt-console/locks/LCK..") + name;
}

// A lock that never grows stale with age: only a holder that is no longer running lets it go.
std::unique_ptr<QLockFile> lockOf(const QString &path)
{
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(0);
    return lock;
}

// Taken, or taken after a stale file is gone. A holder keeps its lock file open, which Windows
// then lets nobody delete: a file that can be deleted was left by a holder that is gone, also
// when its process id now names another process (Wine gives the same small ids again after a
// restart, this process's own among them).
bool tryLockOrClear(QLockFile &lock)
{
    if (lock.tryLock(0))
        return true;
    return lock.error() == QLockFile::LockFailedError && lock.removeStaleLockFile() && lock.tryLock(0);
}

} // namespace

std::unique_ptr<QLockFile> takePortLock(const QString &device, bool *held)
{
    *held = false;
    const QString path = lockPath(device);
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return nullptr;
    std::unique_ptr<QLockFile> lock = lockOf(path);
    if (tryLockOrClear(*lock))
        return lock;
    *held = lock->error() == QLockFile::LockFailedError;
    return nullptr;
}

std::optional<PortHolder> portHolder(const QString &device)
{
    // The holder is named only while it runs and holds the lock; a port held by another
    // program has no lock of ours, or a stale one.
    const QString path = lockPath(device);
    if (path.isEmpty())
        return std::nullopt;
    std::unique_ptr<QLockFile> lock = lockOf(path);
    if (tryLockOrClear(*lock) || lock->error() != QLockFile::LockFailedError)
        return std::nullopt;
    PortHolder holder;
    if (!lock->getLockInfo(&holder.pid, &holder.host, &holder.program))
        return std::nullopt;
    return holder;
}

QString unnamedHolderText()
{
    // Access denied, Windows' answer to the open of a COM port that another handle holds, is
    // in practice what it means for a COM port: their devices let every user open them.
    return QStringLiteral("is in use by another program");
}

} // namespace tilt
