#include "serial/portmap.h"

#include <QDir>
#include <QRegularExpression>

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

std::optional<NamedPort> portFromName(const QString &text)
{
    const QString path = QDir::toNativeSeparators(text);
    const bool deviceSpace = path.startsWith(QLatin1String("\\\\.\\"));
    const QString name = deviceSpace ? path.mid(4) : path;
    // COM and one to three digits without a leading zero, what Windows names a COM port; the
    // colon that older texts write after a device's name may follow.
    static const QRegularExpression com(QStringLiteral("^COM([1-9][0-9]{0,2}):?$"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch m = com.match(name); m.hasMatch()) {
        const int number = m.captured(1).toInt();
        if (number < kMinPortNumber || number > kMaxPortNumber)
            return std::nullopt;
        return NamedPort{number, {}};
    }
    if (deviceSpace ? name.isEmpty() || name.contains(u'\\') : !path.contains(u'\\'))
        return std::nullopt;
    return NamedPort{0, path};
}

QString devicePathForPort(int number)
{
    if (number < kMinPortNumber || number > kMaxPortNumber)
        return {};
    return QStringLiteral("\\\\.\\COM%1").arg(number);
}

QString lineName(const QString &portOrPath)
{
    // A COM port by its own name, also in the device namespace (\\.\COM7, //./COM7).
    QStringView name(portOrPath);
    for (const QStringView prefix : {QStringView(u"\\\\.\\"), QStringView(u"//./")})
        if (name.startsWith(prefix))
            name = name.mid(prefix.size());
    if (const auto n = comPortNumber(name))
        return lineName(*n);
    return portOrPath;
}

QString resolvedDevicePath(const QString &path)
{
    return path; // a device name has no links to follow
}

} // namespace tilt
