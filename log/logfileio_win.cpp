#include "log/logfileio.h"

#include <QDir>

#include <algorithm>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tilt::logio {

namespace {

// A CRT descriptor on a handle opened with `access`, in binary mode: bytes go out unchanged,
// no line-end translation. Shared for reading, writing and deleting, so that a reader or the
// rename of a finished log is never refused while a write is under way.
int openHandle(const QString &path, DWORD access, DWORD disposition, int flags, bool *nameTaken)
{
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (nameTaken) {
            const DWORD e = GetLastError();
            *nameTaken = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
        }
        return -1;
    }
    const int fd = _open_osfhandle(intptr_t(h), flags | _O_BINARY);
    if (fd < 0)
        CloseHandle(h);
    return fd;
}

} // namespace

int openForAppend(const QString &path)
{
    // Append access alone: every write goes to the end.
    return openHandle(path, FILE_APPEND_DATA, OPEN_ALWAYS, _O_APPEND | _O_WRONLY, nullptr);
}

int createNew(const QString &path, bool *nameTaken)
{
    if (nameTaken)
        *nameTaken = false;
    // CREATE_NEW opens nothing that is there already, a link included.
    return openHandle(path, GENERIC_WRITE, CREATE_NEW, _O_WRONLY, nameTaken);
}

qsizetype writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const unsigned chunk = unsigned(std::min<qsizetype>(bytes.size() - done, 1 << 30));
        const int n = _write(fd, bytes.constData() + done, chunk);
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

bool cutBack(const QString &path, qint64 bytes)
{
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(h, &size) != 0;
    if (ok && size.QuadPart >= bytes) {
        LARGE_INTEGER end{};
        end.QuadPart = size.QuadPart - bytes;
        ok = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h) != 0;
    }
    CloseHandle(h);
    return ok;
}

void closeFile(int fd)
{
    _close(fd);
}

} // namespace tilt::logio
