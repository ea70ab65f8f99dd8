#include "record/csvio.h"

#include <QDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tilt::record::csvio {

int openForAppend(const QString &path, int *error)
{
    // Shared for reading, writing and deleting, so that a reader or a rotation that moves the
    // file is never refused; append access alone, binary: rows go out unchanged.
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error)
            *error = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
        return -1;
    }
    const int fd = _open_osfhandle(intptr_t(h), _O_APPEND | _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        if (error)
            *error = EMFILE;
    }
    return fd;
}

int standardOutput()
{
    const int fd = _fileno(stdout);
    _setmode(fd, _O_BINARY); // CR LF as the rows carry it, not CR CR LF
    return fd;
}

bool needsHeader(int fd)
{
    const HANDLE h = HANDLE(_get_osfhandle(fd));
    if (GetFileType(h) != FILE_TYPE_DISK)
        return true;
    LARGE_INTEGER size{};
    return GetFileSizeEx(h, &size) && size.QuadPart == 0;
}

qsizetype writeSome(int fd, const char *data, qsizetype size, int, int *error)
{
    // Windows has no wait for a pipe to take bytes: the write waits as long as its reader.
    const int n = _write(fd, data, unsigned(size));
    if (n > 0)
        return n;
    *error = n < 0 ? errno : ENOSPC;
    return -1;
}

void closeFile(int fd)
{
    _close(fd);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace tilt::record::csvio
