#include "serial/portlock.h"

#include <QSysInfo>

namespace tilt {

QString holderText(const PortHolder &holder)
{
    QString text = QStringLiteral("process %1").arg(holder.pid);
    if (!holder.program.isEmpty())
        text += QStringLiteral(" (%1)").arg(holder.program);
    // Host names are the same whatever their case (Windows names one machine "VM" and "vm").
    if (!holder.host.isEmpty() && holder.host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) != 0)
        text += QStringLiteral(" on ") + holder.host;
    return text;
}

QString inUseText(const QString &device)
{
    if (const std::optional<PortHolder> holder = portHolder(device))
        return QStringLiteral("is in use by ") + holderText(*holder);
    return unnamedHolderText();
}

} // namespace tilt
