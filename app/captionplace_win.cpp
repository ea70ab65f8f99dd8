#include "app/captionfile.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace tilt {

QString captionFilePath()
{
    // A user's own file first (AppDataLocation is %APPDATA%\tilt-console, roaming with the
    // user), then the designed one.
    const QString own = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/compass.txt");
    if (QFileInfo(own).isFile())
        return own;
    const QString designed = QStringLiteral("C:/Program Files/compass.txt");
    return QFileInfo(designed).isFile() ? designed : QString();
}

} // namespace tilt
