/*
 * Turns a decoded measurement into a reading, and angles, temperatures and times into the text
 * shown and exported.
 */
#include "readings/reading.h"

#include <cstdlib>

namespace tilt {

Reading makeReading(const Measurement &m, qint64 recordNo, qint64 monotonicNs, const QDateTime &time)
{
    Reading r;
    r.recordNo = recordNo;
    r.monotonicNs = monotonicNs;
    r.time = time;
    r.address = m.address;
    r.xMicroDeg = std::int32_t(m.xMilliDeg) * 1000;
    r.yMicroDeg = std::int32_t(m.yMilliDeg) * 1000;
    r.xRaw = m.xRaw;
    r.yRaw = m.yRaw;
    r.checksumOk = m.checksumOk;
    return r;
}

std::string degreesText(std::int32_t microDegrees)
{
    return decimalText(microDegrees, 6, 3);
}

std::string celsiusText(std::int32_t milliCelsius)
{
    return decimalText(milliCelsius, 3, 1);
}

std::int32_t milliDegrees(std::int32_t microDegrees)
{
    const std::int64_t v = microDegrees;
    // Dividing truncates toward zero, so a negative angle is rounded as its positive: -1500 gives
    // -(2000 / 1000) = -2. The 64-bit value leaves room for the negation and the added 500.
    return std::int32_t(v >= 0 ? (v + 500) / 1000 : -((-v + 500) / 1000));
}

QString isoTimeWithOffset(const QDateTime &time)
{
    const int offset = time.offsetFromUtc();
    // The sign is written apart, from the offset itself: -12600 s gives 210 minutes, hence
    // "-03:30".
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
        + (offset < 0 ? u'-' : u'+')
        + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

} // namespace tilt
