#include "app/commandline.h"

namespace tilt {

void settleHome()
{
    // Windows gives every program its user's profile folder; there is no HOME to settle.
}

} // namespace tilt
