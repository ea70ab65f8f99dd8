/*
 * Does the log writer's file work on plain POSIX descriptors: the caller opens, writes and closes
 * one, while cutBack() takes a path and opens its own.
 */
#include "log/logfileio.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tilt::logio {

int openForAppend(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// `nameTaken` is set on every call, so it must not be null.
int createNew(const QString &path, bool *nameTaken)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    *nameTaken = fd < 0 && (errno == EEXIST || errno == ELOOP);
    return fd;
}

qsizetype writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        // A write of 0 bytes ends the loop as an error does, so it cannot spin.
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}

bool cutBack(const QString &path, qint64 bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // With 1000 bytes there and 30 to cut, 970 stay.
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && st.st_size >= bytes)
        ok = ::ftruncate(fd, st.st_size - bytes) == 0;
    ::close(fd);
    return ok;
}

void closeFile(int fd)
{
    // The writer passes -1 when no rescue file is open.
    if (fd >= 0)
        ::close(fd);
}

} // namespace tilt::logio
