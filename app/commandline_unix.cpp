/*
 * Settles HOME and words the system's parts of --help for Unix systems; the two functions share no
 * state. settleHome changes the process environment, so it has to run before anything reads HOME.
 */
#include "app/commandline.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tilt {

void settleHome()
{
    // An empty HOME counts as none and goes on to the account lookup.
    if (const char *home = std::getenv("HOME"); home && *home)
        return;
    // The overwrite flag must be 1: with 0, setenv would leave a HOME that is set but empty.
    // Without an account entry or a folder in it, the environment stays unchanged.
    if (const passwd *account = ::getpwuid(::getuid()); account && account->pw_dir && *account->pw_dir)
        ::setenv("HOME", account->pw_dir, 1);
}

HelpPlaces helpPlaces()
{
    return {"It needs a display (an X11\n"
            "or Wayland desktop session).\n",
            "-platform xcb, --display=:1, -style Fusion (or QT_QPA_PLATFORM).\n",
            "  ~/.config/tilt-console/compass.txt   caption file: its lines make the window title\n"
            "  ~/.config/tilt-console/ports/COM<N>  link to the device of port N\n"
            "  ~/.config/tilt-console/tilt-console.conf\n"
            "                                       the trend window's size and place\n"
            "  ~/倾角数据记录.txt                    working log (GBK), kept under a dated name by\n"
            "                                       \"保存文件\" then \"结束\"; a second console takes\n"
            "                                       ~/倾角数据记录 (2).txt\n"
            "  ~/倾角数据记录 未结束 <date> <hh>.<mm>.txt\n"
            "                                       a working log that a run left without \"结束\",\n"
            "                                       kept at the next start\n"};
}

} // namespace tilt
