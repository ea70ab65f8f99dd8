#include "app/closebox.h"

namespace tilt {

void takeCloseBoxes()
{
    // Windows' close box (WM_CLOSE) reaches the window through Qt's own path.
}

} // namespace tilt
