#include "app/startconsole.h"

namespace tilt {

void useStartingConsole()
{
}

bool standardErrorIsRead()
{
    // A terminal's, a script's, or the session's journal for a program started from a menu.
    return true;
}

} // namespace tilt
