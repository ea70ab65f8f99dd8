/*
 * Gives the Windows forms of the two functions that commandline_unix.cpp also defines, so a build
 * links one of the two files, not both. The HOME step does nothing here, and the help texts are
 * constants that depend on no earlier call.
 */
#include "app/commandline.h"

namespace tilt {

void settleHome()
{
    // Windows gives every program its user's profile folder; there is no HOME to settle.
}

// The views point into string literals, which live as long as the program, so a caller may keep
// them without copying.
HelpPlaces helpPlaces()
{
    return {"It runs on the Windows\n"
            "desktop.\n",
            "-style Fusion, -reverse (or QT_QPA_PLATFORM).\n",
            "  %APPDATA%\\tilt-console\\compass.txt\n"
            "                                       caption file: its lines make the window title\n"
            "                                       (GBK or UTF-8, also Notepad's \"Unicode\")\n"
            "  C:\\Program Files\\compass.txt         the designed caption file, read when there is\n"
            "                                       none of your own\n"
            "  COM<N>                               port N, as Device Manager shows it under\n"
            "                                       \"Ports (COM & LPT)\"\n"
            "  HKCU\\Software\\tilt-console           the trend window's size and place\n"
            "  %LOCALAPPDATA%\\tilt-console\\monitor.ini\n"
            "                                       the references and alarm rules\n"
            "  D:\\倾角数据记录.txt                  working log (GBK), kept under a dated name by\n"
            "                                       \"保存文件\" then \"结束\"; a second console takes\n"
            "                                       D:\\倾角数据记录 (2).txt. In Documents when D:\\\n"
            "                                       is not a folder you can write\n"
            "  D:\\倾角数据记录 未结束 <date> <hh>.<mm>.txt\n"
            "                                       a working log that a run left without \"结束\",\n"
            "                                       kept at the next start\n"
            "  D:\\tilt-events-<date>.csv            the alarm events, one file a day\n"};
}

} // namespace tilt
