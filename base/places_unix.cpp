/*
 * The home folder serves both the logs and the exports here.
 */
#include "base/places.h"

#include <QDir>

namespace tilt {

QString defaultLogFolder()
{
    return QDir::homePath();
}

QString userFilesFolder()
{
    return QDir::homePath();
}

} // namespace tilt
