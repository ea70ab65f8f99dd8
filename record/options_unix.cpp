/*
 * Gives the help text its Unix wording: signals that end a run, device paths as port names, files
 * under the home directory, and MQTT with TLS.
 */
#include "record/options.h"

namespace tilt::record {

HelpPlaces helpPlaces()
{
    // The values fill HelpPlaces by position, and as all are QString, a swapped pair would still
    // compile.
    return {QStringLiteral("SIGINT or SIGTERM; SIGHUP reopens the log and CSV files.\n"),
            QStringLiteral("  --port N|PATH            port number 1..255 as the console maps it, or a device path\n"
                           "                           such as /dev/serial/by-id/... (default 1)\n"),
            QStringLiteral("the home directory"),
            QStringLiteral("  --mqtt URL               mqtt://host[:port] (default port 1883) or mqtts://host[:port] (8883)\n"
                           "  --mqtt-cafile FILE       mqtts: CA certificates (default: the system's)\n"),
            QStringLiteral("keep it chmod 600"),
            QStringLiteral("monitor.ini in\n"
                           "                           ~/.config/tilt-console/")};
}

} // namespace tilt::record
