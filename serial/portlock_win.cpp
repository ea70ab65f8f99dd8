#include "serial/portlock.h"

namespace tilt {

std::optional<PortHolder> portHolder(const QString &)
{
    // Windows keeps no lock files: a COM port is held by the handle that opened it, and who
    // holds it is not told.
    return std::nullopt;
}

QString unnamedHolderText()
{
    // Access denied, Windows' answer to the open of a COM port that another handle holds, is
    // in practice what it means for a COM port: their devices let every user open them.
    return QStringLiteral("is in use by another program");
}

} // namespace tilt
