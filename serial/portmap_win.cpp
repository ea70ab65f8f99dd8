#include "serial/portmap.h"

namespace tilt {

QString portLinkDir()
{
    return {}; // no port links on Windows
}

PortLookup lookUpPort(int number)
{
    PortLookup found;
    found.device = devicePathForPort(number);
    return found;
}

QString devicePathForPort(int number)
{
    if (number < kMinPortNumber || number > kMaxPortNumber)
        return {};
    return QStringLiteral("\\\\.\\COM%1").arg(number);
}

QString resolvedDevicePath(const QString &path)
{
    return path; // a device name has no links to follow
}

} // namespace tilt
