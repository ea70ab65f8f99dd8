/*
 * Builds the log's file names and finds a free one in a folder. archiveNameAt() turns a moment
 * into date and time stamps for archiveName(), which joins them and cleans the result;
 * freeArchivePath() tests a finished name on disk. Nothing is created here, so a path is known to
 * be free only at the moment of the test.
 */
#include "log/archivename.h"

#include "base/localtime.h"
#include "base/places.h"

#include <QFileInfo>

namespace tilt {

namespace {

// exists() follows a link and is false when its target is missing, so links are asked for
// separately.
bool taken(const QString &path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

} // namespace

QString archiveName(const QString &stampDate, const QString &stampTime, const QString &word)
{
    QString name = QStringLiteral("倾角数据记录 ") + (word.isEmpty() ? QString() : word + u' ') + stampDate
        + QLatin1Char(' ') + stampTime.left(2) + QLatin1Char('.') + stampTime.right(2) + QStringLiteral(".txt");
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        switch (c.unicode()) {
        case u'/': case u'\\': case u':': case u'*': case u'?':
        case u'"': case u'<': case u'>': case u'|':
            out += u'-';
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                out += u'-';
            else if (c.category() != QChar::Other_Format)
                out += c;
            break;
        }
    }
    return out;
}

QString archiveNameAt(const QDateTime &localTime, const QString &word)
{
    return archiveName(LocalTime::stampDateOf(localTime), LocalTime::stampTimeOf(localTime), word);
}

QString workingLogName(int n)
{
    if (n <= 1)
        return QString::fromUtf16(kWorkingLogName);
    return QStringLiteral("倾角数据记录 (%1).txt").arg(n);
}

QString freeArchivePath(const QString &dir, const QString &name)
{
    const QString first = pathIn(dir, name);
    if (!taken(first))
        return first;
    // If "a.txt" is taken, "a (2).txt" is tried next, then "a (3).txt", until one is free.
    const QString stem = name.endsWith(QLatin1String(".txt")) ? name.chopped(4) : name;
    for (int n = 2;; ++n) {
        const QString candidate = pathIn(dir, stem + QStringLiteral(" (%1).txt").arg(n));
        if (!taken(candidate))
            return candidate;
    }
}

} // namespace tilt
