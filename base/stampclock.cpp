/*
 * Points the date and time at either the cached stamps or the fixed ones; the last refresh of
 * either kind decides.
 */
#include "base/stampclock.h"

namespace tilt {

void StampClock::refresh()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_date = &m_local.stampDate(now);
    m_time = &m_local.stampTime(now);
}

void StampClock::refreshAt(const QDateTime &localTime)
{
    m_fixedDate = LocalTime::stampDateOf(localTime);
    m_fixedTime = LocalTime::stampTimeOf(localTime);
    m_date = &m_fixedDate;
    m_time = &m_fixedTime;
}

} // namespace tilt
