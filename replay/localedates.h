#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

#include <vector>

namespace tilt {

// The log keeps the date as the writer's locale wrote its short form, and nothing in the file
// says which locale that was. These are the locales its dates are read by: the system's first,
// then the common ones, each short form once (locales that write dates alike are one choice).
QStringList dateLocaleNames();

// A short date as the locale `localeName` writes it, or an invalid date. Two-digit years are
// read as 1970 to 2069.
QDate readShortDate(const QString &text, const QString &localeName);

// How the dates of one file read.
struct DateReading {
    QString localeName;       // the locale chosen; empty when none reads every date
    std::vector<QDate> dates; // one for each of the texts given, in their order; invalid: unread
    // Other locales read the same texts as other dates (3/7: March or July); the choice was
    // made by `forced`, the tie-break, or the order of dateLocaleNames().
    QStringList otherReadings; // the locales that read them otherwise
    QString why;              // when none reads them
};

// Reads `texts` (the distinct dates of a file, in the order they appear) by one locale for all.
// `forced` (a locale's name) reads them alone. Among several readings, the one that puts
// `nameDate` (the date in the archive's name, as written there) nearest `fileTime` (when the
// file was last written, which is when the run ended or its file was begun) wins when it is
// within two days and no other is; otherwise the first in dateLocaleNames(). A date that a
// locale cannot read, or that goes back in time, stays unread by it; the locales that read the
// most dates are the candidates.
DateReading readDates(const QStringList &texts, const QString &forced, const QString &nameDate = QString(),
                      const QDate &fileDate = QDate());

// The date part of an archive's name ("倾角数据记录 <date> <hh>.<mm>[ 地址N].txt"), as written
// there (characters a file name cannot hold became '-'); empty when the name is none.
QString archiveNameDate(const QString &fileName);

} // namespace tilt
