#pragma once

#include "base/localtime.h"

#include <QDateTime>
#include <QString>

namespace tilt {

// The date and time stamps of the records: the system's short date, and the time of day as
// two-digit 24-hour hours, the system's time separator and two-digit minutes ("09:05").
// Both stay empty until the first refresh.
//
// A refresh runs whenever the stamps are asked for; the local time service keeps the stamps for
// the minute, so a refresh costs a comparison.
class StampClock {
public:
    StampClock() = default;
    StampClock(const StampClock &) = delete;
    StampClock &operator=(const StampClock &) = delete;

    void refresh();
    // Formats the stamps for the given local time, whatever the clock says (for tests).
    void refreshAt(const QDateTime &localTime);

    const QString &date() const { return *m_date; }
    const QString &time() const { return *m_time; }

    // The time separator found in the system's short time format; ':' when it has none.
    static QString timeSeparator() { return LocalTime::timeSeparator(); }

private:
    LocalTime m_local;
    QString m_fixedDate;
    QString m_fixedTime;
    // The local time service's stamps, or the fixed ones.
    const QString *m_date = &m_fixedDate;
    const QString *m_time = &m_fixedTime;
};

} // namespace tilt
