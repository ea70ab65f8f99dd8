#include "serial/portlock.h"

namespace tilt {

std::optional<PortHolder> portHolder(const QString &)
{
    // Windows keeps no lock files: a COM port is held by the handle that opened it, and who
    // holds it is not told.
    return std::nullopt;
}

} // namespace tilt
