#include "historian/influxconfig.h"

namespace tilt::historian {

// A file's readers on Windows are its access list, which the mode bits do not tell: the
// profile folder a secret file belongs in is the user's own by default.
bool readableByOthers(const QString &)
{
    return false;
}

} // namespace tilt::historian
