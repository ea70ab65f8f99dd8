/*
 * Does the CSV thread's file calls on plain POSIX descriptors: poll() bounds the wait for room,
 * then write() tells how much went out.
 */
#include "record/csvio.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tilt::record::csvio {

int openForAppend(const QString &path, int *error)
{
    // O_APPEND puts every write at the file's present end; O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && error)
        *error = errno;
    return fd;
}

int standardOutput()
{
    return STDOUT_FILENO;
}

bool needsHeader(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size == 0);
}

qsizetype writeSome(int fd, const char *data, qsizetype size, int waitMs, int *error)
{
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, waitMs);
    // Time up or a signal counts as nothing taken; other poll() failures go on to write(), which
    // gives the result.
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return 0;
    const ssize_t n = ::write(fd, data, std::size_t(size));
    if (n > 0)
        return n;
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    *error = n < 0 ? errno : ENOSPC;
    return -1;
}

void closeFile(int fd)
{
    ::close(fd);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace tilt::record::csvio
