/*
 * Tells from a file's mode bits whether its group or others may read it; a failed stat() gives
 * false.
 */
#include "historian/influxconfig.h"

#include <QFile>

#include <sys/stat.h>

namespace tilt::historian {

bool readableByOthers(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

} // namespace tilt::historian
