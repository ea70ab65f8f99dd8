/*
 * Gives the help text its Windows wording: console events that end a run, COM port names, Windows
 * folders, and MQTT without TLS.
 */
#include "record/options.h"

namespace tilt::record {

HelpPlaces helpPlaces()
{
    // Filled by position, in the order HelpPlaces declares its members; continuation lines are
    // indented 27 spaces to stay under the option's description.
    return {QStringLiteral("Ctrl+C or Ctrl+Break, its console window closed, log-off or shut-down.\n"),
            QStringLiteral("  --port N|NAME            port number 1..255, COM<N>, or the port's name as Device Manager\n"
                           "                           shows it: COM7, com7, \\\\.\\COM7 (default 1)\n"),
            QStringLiteral("D:\\ when it is a folder you can write, else\n"
                           "                           your Documents folder"),
            QStringLiteral("  --mqtt URL               mqtt://host[:port] (default port 1883); this build has no TLS\n"),
            QStringLiteral("keep it in your own profile folder"),
            QStringLiteral("file,\n"
                           "                           %LOCALAPPDATA%\\tilt-console\\monitor.ini")};
}

} // namespace tilt::record
