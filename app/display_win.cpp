#include "app/display.h"

namespace tilt {

std::string displayProblem(const CommandLine &)
{
    // A Windows program runs on its desktop, which is always there to show it; the offscreen
    // and minimal platforms need none.
    return {};
}

const char *batchPlatform()
{
    // The minimal platform with its fonts on takes them from the system as the windows
    // platform does, and opens no window.
    return "minimal:enable_fonts";
}

} // namespace tilt
