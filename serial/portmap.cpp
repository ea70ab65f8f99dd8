#include "serial/portmap.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStandardPaths>

#include <algorithm>

namespace tilt {

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

bool naturalLess(QStringView a, QStringView b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (!isDigit(a[i]) || !isDigit(b[j])) {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
            continue;
        }
        // Two runs of digits: without their leading zeros, the shorter is the smaller number,
        // and of two as long the first differing digit decides.
        qsizetype endA = i;
        while (endA < a.size() && isDigit(a[endA]))
            ++endA;
        qsizetype endB = j;
        while (endB < b.size() && isDigit(b[endB]))
            ++endB;
        while (i < endA - 1 && a[i] == u'0')
            ++i;
        while (j < endB - 1 && b[j] == u'0')
            ++j;
        if (endA - i != endB - j)
            return endA - i < endB - j;
        if (const int c = a.sliced(i, endA - i).compare(b.sliced(j, endB - j)); c != 0)
            return c < 0;
        i = endA;
        j = endB;
    }
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b;
}

QString portLinkDir()
{
    // The console's folder whichever program asks: the recorder maps numbers as the console does.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/tilt-console/ports");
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
