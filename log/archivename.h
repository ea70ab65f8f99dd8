#pragma once

#include <QString>

namespace tilt {

inline constexpr char16_t kWorkingLogName[] = u"倾角数据记录.txt";

// "倾角数据记录 <date> <hh>.<mm>.txt": hours and minutes are the first and the last two
// characters of the time stamp. Characters that a file name cannot hold on one of the
// systems the log travels to (/ \ : * ? " < > |) become '-', so a short date such as
// "2006/7/3" gives a name and not a path.
QString archiveName(const QString &stampDate, const QString &stampTime);

// `name` in `dir`, or, when a file of that name exists, the first free one of
// "<stem> (2).txt", "<stem> (3).txt", ...: an archive never replaces a file.
QString freeArchivePath(const QString &dir, const QString &name);

} // namespace tilt
