#include "serial/portmap.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStandardPaths>

#include <algorithm>

namespace tilt {

QString portLinkDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
        + QStringLiteral("/ports");
}

QString devicePathForPort(int number)
{
    if (number < kMinPortNumber || number > kMaxPortNumber)
        return {};

    const QFileInfo link(portLinkDir() + QStringLiteral("/COM%1").arg(number));
    if (link.isSymLink() || link.exists()) {
        // The link's target, so that the lock of the port is the device's own and two links
        // to one device see each other. A dangling link is a port that does not exist.
        const QString target = link.canonicalFilePath();
        return target;
    }

    QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    std::sort(ports.begin(), ports.end(), [](const QSerialPortInfo &a, const QSerialPortInfo &b) {
        return a.systemLocation() < b.systemLocation();
    });
    if (number <= ports.size())
        return ports.at(number - 1).systemLocation();
    return {};
}

} // namespace tilt
