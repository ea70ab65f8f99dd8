#pragma once

#include <QDateTime>
#include <QString>

namespace tilt {

// The date and time stamps of the records: the system's short date, and the time of day as
// two-digit 24-hour hours, the system's time separator and two-digit minutes ("09:05").
// Both stay empty until the first refresh.
//
// A refresh runs at every poller tick, every 3 ms; the texts change only when the minute does,
// so the clock formats them once a minute and otherwise compares a timestamp.
class StampClock {
public:
    void refresh();
    // Formats the stamps for the given local time, whatever the clock says (for tests).
    void refreshAt(const QDateTime &localTime);

    const QString &date() const { return m_date; }
    const QString &time() const { return m_time; }

    // The time separator found in the system's short time format; ':' when it has none.
    static QString timeSeparator();

private:
    QString m_date;
    QString m_time;
    qint64 m_validFromMs = 0;
    qint64 m_validUntilMs = 0; // first millisecond of the next local minute
};

} // namespace tilt
