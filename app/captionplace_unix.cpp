/*
 * Finds compass.txt through Qt's configuration search path; empty when absent.
 */
#include "app/captionfile.h"

#include <QStandardPaths>

namespace tilt {

QString captionFilePath()
{
    return QStandardPaths::locate(QStandardPaths::AppConfigLocation, QStringLiteral("compass.txt"));
}

} // namespace tilt
