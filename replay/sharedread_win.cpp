#include "replay/sharedread.h"

#include <QDir>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tilt {

bool openSharedForReading(QFile &file)
{
    // QFile shares reading and writing but not deletion, and a rename counts as one: the
    // console's archive at "结束" would fail while the view reads the log.
    const std::wstring path = QDir::toNativeSeparators(file.fileName()).toStdWString();
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return file.open(QIODevice::ReadOnly); // for QFile's own account of why it cannot
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return false;
    }
    // The descriptor (and with it the handle) is closed with the file.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        _close(fd);
        return false;
    }
    return true;
}

} // namespace tilt
