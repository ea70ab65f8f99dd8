#include "serial/portmap.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStandardPaths>

#include <algorithm>

namespace tilt {

QString portLinkDir()
{
    // The console's folder whichever program asks: the recorder maps numbers as the console does.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/tilt-console/ports");
}

std::optional<NamedPort> portFromName(const QString &text)
{
    if (!text.contains(u'/'))
        return std::nullopt;
    return NamedPort{0, text};
}

PortLookup lookUpPort(int number)
{
    PortLookup found;
    if (number < kMinPortNumber || number > kMaxPortNumber)
        return found;

    found.link = portLinkDir() + QStringLiteral("/COM%1").arg(number);
    const QFileInfo link(found.link);
    if (link.isSymLink() || link.exists()) {
        // The link's target, so that the lock of the port is the device's own and two links
        // to one device see each other. A dangling link is a port that does not exist.
        found.linked = true;
        found.linkTarget = link.isSymLink() ? link.symLinkTarget() : found.link;
        found.device = link.canonicalFilePath();
        return found;
    }

    QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    std::sort(ports.begin(), ports.end(), [](const QSerialPortInfo &a, const QSerialPortInfo &b) {
        return naturalLess(a.systemLocation(), b.systemLocation());
    });
    for (const QSerialPortInfo &port : std::as_const(ports))
        found.systemPorts.append(port.systemLocation());
    if (number <= ports.size())
        found.device = resolvedDevicePath(ports.at(number - 1).systemLocation());
    return found;
}

QString devicePathForPort(int number)
{
    return lookUpPort(number).device;
}

QString resolvedDevicePath(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

} // namespace tilt
