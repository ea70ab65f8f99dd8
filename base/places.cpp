/*
 * Native separators become slashes first, so a single test finds a trailing one.
 */
#include "base/places.h"

#include <QDir>

namespace tilt {

QString pathIn(const QString &folder, const QString &name)
{
    const QString dir = QDir::fromNativeSeparators(folder);
    return dir.endsWith(u'/') ? dir + name : dir + u'/' + name;
}

} // namespace tilt
