#pragma once

#include <QString>

#include <memory>
#include <optional>

class QLockFile;

namespace tilt {

// Who holds a serial device's lock file, as the file itself says: what a message that the port
// is in use can tell the user.
struct PortHolder {
    qint64 pid = 0;
    QString program;
    QString host;
};

// The holder of `device` (a path as the system names it), when a lock file for it exists and
// can be read; nothing otherwise (no lock file, or a port held without one).
std::optional<PortHolder> portHolder(const QString &device);

// "process 1234 (tilt-record)", with " on HOST" when the lock was taken on another machine.
QString holderText(const PortHolder &holder);

// What follows a busy port's name in a message: "is in use by process 1234 (tilt-record)" from
// the lock file of `device`, or the platform's words for a holder that no lock file names.
QString inUseText(const QString &device);

// The words for a port held without a lock file naming its holder (portlock_unix.cpp,
// portlock_win.cpp).
QString unnamedHolderText();

// The lock file of `device` that the project's programs hold while the port is open, so that a
// second one can name the holder: Windows itself never says who holds a COM port (and Wine lets
// two programs open one). Elsewhere the serial port keeps its own lock files and this takes
// none. Nothing with `held` set when a running process holds it; nothing with `held` clear
// when no lock can be made (no folder to write, a file left behind that this user may not
// delete): that never stops the port's open.
std::unique_ptr<QLockFile> takePortLock(const QString &device, bool *held);

} // namespace tilt
