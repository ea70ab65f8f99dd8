#include "serial/portlock.h"

#include <QFileInfo>
#include <QLockFile>

namespace tilt {

namespace {

// The folders that the serial port's lock files go to, in the order the port looks at them: the
// first that can be read and holds the device's lock file or can be written takes the lock. The
// lock of /dev/pts/3 is LCK..pts_3.
constexpr const char *kLockFolders[] = {
    "/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock",
};

QString lockName(const QString &device)
{
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace(u'/', u'_');
    return QStringLiteral("LCK..") + name;
}

} // namespace

std::optional<PortHolder> portHolder(const QString &device)
{
    if (device.isEmpty())
        return std::nullopt;
    for (const char *folder : kLockFolders) {
        const QFileInfo dir(QString::fromLatin1(folder));
        const QString path = dir.filePath() + u'/' + lockName(device);
        if (!dir.isDir() || !dir.isReadable() || !(QFileInfo::exists(path) || dir.isWritable()))
            continue;
        PortHolder holder;
        QLockFile lock(path);
        if (!lock.getLockInfo(&holder.pid, &holder.host, &holder.program))
            return std::nullopt;
        return holder;
    }
    return std::nullopt;
}

std::unique_ptr<QLockFile> takePortLock(const QString &, bool *held)
{
    // The serial port takes the lock of the device itself when it opens.
    *held = false;
    return nullptr;
}

QString unnamedHolderText()
{
    // A port held without a lock file and one this user may not open fail alike.
    return QStringLiteral("is in use (held by another program, or access is refused)");
}

} // namespace tilt
