#include "base/outputengine.h"

namespace tilt {

// Windows' thread descriptions are for debuggers only; the threads keep the program's name.
void nameThisThread(const QByteArray &)
{
}

} // namespace tilt
