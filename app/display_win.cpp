#include "app/display.h"

namespace tilt {

std::string displayProblem(const CommandLine &)
{
    // A Windows program runs on its desktop, which is always there to show it; the offscreen
    // and minimal platforms need none.
    return {};
}

} // namespace tilt
