#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tilt {

// Port numbers as the operator knows them (1 = COM1). On Windows port N is \\.\COM<N> (the
// device namespace, through which COM10 and above open too), and there are no links. Elsewhere
// they are mapped to devices in this order:
//   1. ~/.config/tilt-console/ports/COM<N>, a link to the device, when it exists;
//   2. otherwise the N-th port that the system reports, in the natural order of their device
//      paths (/dev/ttyUSB2 before /dev/ttyUSB10);
//   3. otherwise the port does not exist.
// Numbers below 1 or above 255 never name a port.
inline constexpr int kMinPortNumber = 1;
inline constexpr int kMaxPortNumber = 255;

// The folder of the port links, ~/.config/tilt-console/ports.
QString portLinkDir();

// Where port `number` was looked for, and what was found: what a message that the port does
// not exist, or which device it is, tells the user.
struct PortLookup {
    QString device;          // the device's own path; empty when the port does not exist
    QString link;            // ~/.config/tilt-console/ports/COM<N>
    bool linked = false;     // the link exists, maybe leading nowhere
    QString linkTarget;      // where the link leads, as it is written
    QStringList systemPorts; // the system's ports in natural order, when there was no link
};
PortLookup lookUpPort(int number);

// The device path for port `number`, or an empty string when there is none.
QString devicePathForPort(int number);

// A port named on a command line by the system's own name for it rather than by its number. On
// Windows COM7, com7 and \\.\COM7 (Device Manager's name, and the device as messages write it)
// and //./COM7 are port 7, another \\.\NAME (or //./NAME) is that device, and another path is a
// device path as written; elsewhere any path (a text with a slash) is a device path. Nothing
// when `text` names no port this way (a plain number is the caller's to read).
struct NamedPort {
    int number = 0;     // the port number; 0 for a device path
    QString devicePath; // in the system's own form
};
std::optional<NamedPort> portFromName(const QString &text);

// The device that `path` reaches through any links, so that every name of one device comes to
// the same lock; a path that leads nowhere is given back as it is.
QString resolvedDevicePath(const QString &path);

// The line's one name, whatever named it: what the console, the recorder, the monitoring file's
// sections, MQTT, the events file and the database call it.
//   - a port number N, or its name ("COM1", "com1"): COM<N>;
//   - a device path: COM<N> when the port link COM<N> leads to the same device (the name the
//     console knows it by); else the stable link /dev/serial/by-id/... that leads to it, so a
//     device path and its by-id link are one line; else the path made absolute and cleaned
//     (no "..", ".", or doubled "/"). A platform without port links names its ports by
//     themselves (portmap_win.cpp).
QString lineName(int portNumber);
QString lineName(const QString &portOrPath);
// N for a port's name "COM<N>" (any case, 1..255, no leading zero); none for anything else.
std::optional<int> comPortNumber(QStringView name);

// Natural order: runs of digits compare by their value, everything else character by
// character; names equal but for leading zeros fall back to plain order.
bool naturalLess(QStringView a, QStringView b);

} // namespace tilt
