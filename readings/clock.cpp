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

} // namespace tilt
