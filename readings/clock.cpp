#include "readings/clock.h"

#include <chrono>

namespace tilt {

qint64 monotonicNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 WallTimeMap::wallMsAt(qint64 monoNs) const
{
    // Rounded towards minus infinity, so that a reading 0.4 ms before the anchor is not
    // labelled with the anchor's millisecond.
    const qint64 d = monoNs - m_monoNs;
    const qint64 ms = d >= 0 ? d / 1'000'000 : -((-d + 999'999) / 1'000'000);
    return m_wallMs + ms;
}

QDateTime LocalClock::at(qint64 msSinceEpoch)
{
    if (msSinceEpoch < m_validFromMs || msSinceEpoch >= m_validUntilMs) {
        m_offsetS = QDateTime::fromMSecsSinceEpoch(msSinceEpoch).offsetFromUtc();
        // The whole UTC minute holds this offset: a change of offset comes at the start of one.
        const qint64 intoMinute = ((msSinceEpoch % 60'000) + 60'000) % 60'000;
        m_validFromMs = msSinceEpoch - intoMinute;
        m_validUntilMs = m_validFromMs + 60'000;
        // An offset that is no whole number of minutes (old local mean times) is not kept.
        if (m_offsetS % 60 != 0)
            m_validFromMs = m_validUntilMs = 0;
    }
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::OffsetFromUTC, m_offsetS);
}

} // namespace tilt
