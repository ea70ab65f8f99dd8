#include "serial/portlock.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

#include <string>

#include <windows.h>

#include <aclapi.h>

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

// Whether a holder has the lock file open. A holder keeps it open for writing and shares only
// reading: an open for reading that does not share writing is then refused whatever the file's
// access list says, and it succeeds on a file that its holder left behind, which every user may
// read. (A file that cannot be deleted is not always held: the folder's default access list lets
// only the user who made a file delete it, so one left by another user's crash stays.)
bool openByAHolder(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    // Gone since, or kept from this user by another access list than ours: taken for held.
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

// Every user of the machine may delete the lock file once its holder is gone: the default access
// list of a folder in %ProgramData% lets only the user who made a file delete it, so a lock left
// by one user's crash would otherwise stay in every other user's way. Best effort: a file system
// without access lists needs none.
void letEveryUserDelete(const QString &path)
{
    std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                              nullptr, &descriptor)
        != ERROR_SUCCESS)
        return;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    if (CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, sid, &sidSize)) {
        EXPLICIT_ACCESSW access{};
        access.grfAccessPermissions = DELETE;
        access.grfAccessMode = GRANT_ACCESS;
        access.grfInheritance = NO_INHERITANCE;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
        PACL updated = nullptr;
        if (SetEntriesInAclW(1, &access, current, &updated) == ERROR_SUCCESS) {
            SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, updated,
                                  nullptr);
            LocalFree(updated);
        }
    }
    LocalFree(descriptor);
}

} // namespace

std::unique_ptr<QLockFile> takePortLock(const QString &device, bool *held)
{
    *held = false;
    const QString path = lockPath(device);
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return nullptr;
    std::unique_ptr<QLockFile> lock = lockOf(path);
    if (tryLockOrClear(*lock)) {
        letEveryUserDelete(path);
        return lock;
    }
    // A file left behind that this user may not delete holds nothing: the port opens without a
    // lock of ours, as when there is no folder to write (Windows' own refusal still tells a
    // port that another program holds).
    *held = lock->error() == QLockFile::LockFailedError && openByAHolder(path);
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
    if (tryLockOrClear(*lock) || lock->error() != QLockFile::LockFailedError || !openByAHolder(path))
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
