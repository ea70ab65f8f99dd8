#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace tilt {

// The one local-time service of the programs: the local time of an instant with its offset
// from UTC, the records' minute stamps, and where the next local day or hour begins. The zone
// rules come from the system (TZ, /etc/localtime), as the C library reads them.
//
// Asking the zone rules costs a look at the system's zone file each time, and their changes of
// offset fall on whole UTC minutes: so the offset and the stamps are kept for the UTC minute
// they were asked in, and a reading asks nothing but a comparison. Not thread-safe: one per
// thread that stamps.
class LocalTime {
public:
    // The local time at `msSinceEpoch`, as the zone rules place it, with its offset.
    QDateTime at(qint64 msSinceEpoch);
    QDateTime now() { return at(QDateTime::currentMSecsSinceEpoch()); }

    // The records' stamps of the local minute that holds `msSinceEpoch`: the system's short
    // date, and the time of day as two-digit 24-hour hours, the system's time separator and
    // two-digit minutes ("09:05").
    const QString &stampDate(qint64 msSinceEpoch)
    {
        refresh(msSinceEpoch);
        return m_date;
    }
    const QString &stampTime(qint64 msSinceEpoch)
    {
        refresh(msSinceEpoch);
        return m_time;
    }

    // The stamps for a local time given as such, whatever the clock says.
    static QString stampDateOf(const QDateTime &localTime);
    static QString stampTimeOf(const QDateTime &localTime);
    // The time separator found in the system's short time format; ':' when it has none.
    static QString timeSeparator();

    // The first instant after `msSinceEpoch` on a later local date: the next local midnight,
    // or, on a day whose midnight the clocks skip, the first moment of the next day (01:00 in
    // a zone that goes from 23:59:59 to 01:00). Where the clocks go back at midnight, the hour
    // they repeat stays in the day it belongs to.
    static qint64 nextLocalDay(qint64 msSinceEpoch);
    // The first instant after `msSinceEpoch` in another local hour: the next full hour, or a
    // change of offset, so that an hour the clocks repeat is an hour of its own, and the half
    // hour that a 30-minute change leaves is one too.
    static qint64 nextLocalHour(qint64 msSinceEpoch);

private:
    void refresh(qint64 msSinceEpoch);

    qint64 m_validFromMs = 0;
    qint64 m_validUntilMs = 0; // the end of the UTC minute the cache holds
    int m_offsetS = 0;
    QString m_date;
    QString m_time;
};

} // namespace tilt
