#include "app/startconsole.h"

namespace tilt {

void useStartingConsole()
{
}

} // namespace tilt
