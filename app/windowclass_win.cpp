#include "app/windowclass.h"

namespace tilt {

void setX11WindowClass(QWidget &, const QByteArray &)
{
    // Windows finds a window's program by its executable; there is no class to set.
}

} // namespace tilt
