#include "record/csvio.h"

#include <QByteArray>
#include <QDir>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tilt::record::csvio {

namespace {

// Windows has no wait for a pipe to take bytes (nor for a console whose window holds a
// selection): a write there waits as long as its reader. So the write of a pipe or a device is
// made on a thread of its own, and the caller waits for it at most its time: it can look at the
// end of the run meanwhile, and a run that ends leaves a write that never finished behind, its
// bytes never counted as written. The next call, which starts where the unfinished write
// started, takes that write's result instead of starting another.
struct PendingWrite {
    std::mutex mutex;
    std::condition_variable done;
    QByteArray bytes;
    bool finished = false;
    DWORD written = 0;
    int error = 0;
};

std::mutex g_pendingMutex;
// Never destroyed: a write left behind by the end of the run goes on until the process ends.
auto *const g_pending = new std::map<int, std::shared_ptr<PendingWrite>>;

// A Windows error that no error number says truly is carried above their range, and said in the
// system's own words.
constexpr int kWindowsError = 0x10000;

int errnoOf(DWORD error)
{
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: // the reader closed its end while the write was under way
        return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return kWindowsError + int(error);
    }
}

std::shared_ptr<PendingWrite> startWrite(HANDLE h, const char *data, qsizetype size)
{
    auto w = std::make_shared<PendingWrite>();
    w->bytes = QByteArray(data, size);
    std::thread([w, h] {
        DWORD written = 0;
        const bool ok = WriteFile(h, w->bytes.constData(), DWORD(w->bytes.size()), &written, nullptr);
        const DWORD error = ok ? 0 : GetLastError();
        std::lock_guard lock(w->mutex);
        w->written = written;
        w->error = ok ? 0 : errnoOf(error);
        w->finished = true;
        w->done.notify_all();
    }).detach();
    return w;
}

} // namespace

int openForAppend(const QString &path, int *error)
{
    // Shared for reading, writing and deleting, so that a reader or a rotation that moves the
    // file is never refused; append access alone, binary: rows go out unchanged.
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        if (error) {
            // A folder of that name is refused as access is; its name says what is wrong.
            const DWORD attributes = GetFileAttributesW(reinterpret_cast<LPCWSTR>(native.utf16()));
            *error = why == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
                    && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                ? EISDIR
                : errnoOf(why);
        }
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

qsizetype writeSome(int fd, const char *data, qsizetype size, int waitMs, int *error)
{
    const HANDLE h = HANDLE(_get_osfhandle(fd));
    if (GetFileType(h) == FILE_TYPE_DISK) {
        // A disk takes its bytes or fails at once.
        const int n = _write(fd, data, unsigned(size));
        if (n > 0)
            return n;
        *error = n < 0 ? errno : ENOSPC;
        return -1;
    }
    std::shared_ptr<PendingWrite> w;
    {
        std::lock_guard lock(g_pendingMutex);
        std::shared_ptr<PendingWrite> &slot = (*g_pending)[fd];
        if (!slot)
            slot = startWrite(h, data, size);
        w = slot;
    }
    {
        std::unique_lock lock(w->mutex);
        if (!w->done.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return w->finished; }))
            return 0;
    }
    {
        std::lock_guard lock(g_pendingMutex);
        if (const auto it = g_pending->find(fd); it != g_pending->end() && it->second == w)
            g_pending->erase(it);
    }
    if (w->error != 0) {
        *error = w->error;
        return -1;
    }
    if (w->written == 0) {
        *error = ENOSPC;
        return -1;
    }
    return qsizetype(w->written);
}

void closeFile(int fd)
{
    {
        std::lock_guard lock(g_pendingMutex);
        const auto it = g_pending->find(fd);
        if (it != g_pending->end()) {
            std::lock_guard writeLock(it->second->mutex);
            // A write still under way keeps its handle: it is left open until the process ends.
            if (!it->second->finished)
                return;
            g_pending->erase(it);
        }
    }
    _close(fd);
}

QString errorText(int error)
{
    if (error < kWindowsError)
        return QString::fromLocal8Bit(std::strerror(error));
    wchar_t *text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, DWORD(error - kWindowsError), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    QString said = n ? QString::fromWCharArray(text, int(n)).trimmed() : QString();
    LocalFree(text);
    if (said.endsWith(u'.'))
        said.chop(1); // a clause within a message line, as strerror's texts are
    return said.isEmpty() ? QStringLiteral("Windows error %1").arg(error - kWindowsError) : said;
}

} // namespace tilt::record::csvio
