#include "log/archivename.h"

#include <QFileInfo>

namespace tilt {

QString archiveName(const QString &stampDate, const QString &stampTime)
{
    QString name = QStringLiteral("倾角数据记录 ") + stampDate + QLatin1Char(' ') + stampTime.left(2)
        + QLatin1Char('.') + stampTime.right(2) + QStringLiteral(".txt");
    for (QChar &c : name) {
        switch (c.unicode()) {
        case u'/': case u'\\': case u':': case u'*': case u'?':
        case u'"': case u'<': case u'>': case u'|':
            c = u'-';
            break;
        default:
            if (c.unicode() < 0x20)
                c = u'-';
            break;
        }
    }
    return name;
}

QString freeArchivePath(const QString &dir, const QString &name)
{
    const QString first = dir + QLatin1Char('/') + name;
    if (!QFileInfo::exists(first) && !QFileInfo(first).isSymLink())
        return first;
    const QString stem = name.endsWith(QLatin1String(".txt")) ? name.chopped(4) : name;
    for (int n = 2;; ++n) {
        const QString candidate = dir + QLatin1Char('/') + stem + QStringLiteral(" (%1).txt").arg(n);
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
}

} // namespace tilt
