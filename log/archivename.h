#pragma once

#include <QDateTime>
#include <QString>

namespace tilt {

inline constexpr char16_t kWorkingLogName[] = u"倾角数据记录.txt";
// The word in the name under which a working log that a run left behind is kept.
inline constexpr char16_t kUnfinishedWord[] = u"未结束";
// The word in the name of a file that takes the records the log could not take at the end.
inline constexpr char16_t kUnwrittenWord[] = u"未写入";

// "倾角数据记录 <date> <hh>.<mm>.txt": hours and minutes are the first and the last two
// characters of the time stamp. With a `word`, it goes between the stem and the date
// ("倾角数据记录 未结束 <date> <hh>.<mm>.txt"). Characters that a file name cannot hold on
// one of the systems the log travels to (/ \ : * ? " < > |, control characters) become '-',
// so a short date such as "2006/7/3" gives a name and not a path; direction and formatting
// marks (as around an Arabic short date) are left out.
QString archiveName(const QString &stampDate, const QString &stampTime, const QString &word = QString());

// The same name for a moment given as a local time, with the date and time stamps the log's
// records would carry at that moment.
QString archiveNameAt(const QDateTime &localTime, const QString &word = QString());

// The working log's name for the n-th console in one folder: "倾角数据记录.txt" for the first,
// "倾角数据记录 (2).txt", "倾角数据记录 (3).txt", ... for the others.
QString workingLogName(int n);

// `name` in `dir`, or, when a file of that name exists, the first free one of
// "<stem> (2).txt", "<stem> (3).txt", ...: an archive never replaces a file.
QString freeArchivePath(const QString &dir, const QString &name);

} // namespace tilt
