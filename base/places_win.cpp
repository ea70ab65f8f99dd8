#include "base/places.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace tilt {

namespace {

// Whether a file can be made in `dir`: the only sure test on Windows, whose permission bits
// say nothing of a folder's access list, a write-protected disc or a full drive's root.
bool canWriteIn(const QString &dir)
{
    if (!QFileInfo(dir).isDir())
        return false;
    QTemporaryFile probe(dir + QStringLiteral("/tilt-console-probe-XXXXXX"));
    return probe.open();
}

} // namespace

QString defaultLogFolder()
{
    const QString designed = QStringLiteral("D:/");
    if (canWriteIn(designed))
        return designed;
    return userFilesFolder();
}

QString userFilesFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return documents.isEmpty() ? QDir::homePath() : documents;
}

} // namespace tilt
