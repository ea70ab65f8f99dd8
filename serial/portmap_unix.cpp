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

namespace {

// Every name a path goes by: itself made absolute and cleaned, each link's target in turn, and
// the device it reaches when it does. Two paths that share a name reach the same device, or
// are written to reach it while it is away.
QStringList namesOf(const QString &path)
{
    QStringList names{QDir::cleanPath(QFileInfo(path).absoluteFilePath())};
    for (int hops = 0; hops < 16; ++hops) {
        const QFileInfo step(names.constLast());
        if (!step.isSymLink())
            break;
        const QString next = QDir::cleanPath(step.symLinkTarget());
        if (names.contains(next))
            break;
        names.append(next);
    }
    if (const QString device = QFileInfo(path).canonicalFilePath(); !device.isEmpty() && !names.contains(device))
        names.append(device);
    return names;
}

bool shareAName(const QStringList &a, const QStringList &b)
{
    return std::any_of(a.begin(), a.end(), [&](const QString &n) { return b.contains(n); });
}

} // namespace

QString lineName(const QString &portOrPath)
{
    if (const auto n = comPortNumber(portOrPath))
        return lineName(*n);
    const QStringList names = namesOf(portOrPath);
    // The console's name first, in the order of the port numbers.
    QFileInfoList links = QDir(portLinkDir()).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    std::sort(links.begin(), links.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return naturalLess(a.fileName(), b.fileName()); });
    for (const QFileInfo &link : std::as_const(links)) {
        const auto n = comPortNumber(link.fileName());
        if (n && link.fileName() == lineName(*n) && shareAName(names, namesOf(link.filePath())))
            return lineName(*n);
    }
    // A USB adapter's stable name: its by-id link stays when the adapter comes back as another
    // ttyUSB.
    const QString device = names.constLast();
    const QFileInfoList ids = QDir(QStringLiteral("/dev/serial/by-id")).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &id : ids)
        if (id.canonicalFilePath() == device && QFileInfo::exists(device))
            return id.absoluteFilePath();
    return names.constFirst();
}

QString resolvedDevicePath(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

} // namespace tilt
