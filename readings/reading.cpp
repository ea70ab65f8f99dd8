/*
 * Copies a decoded measurement into a reading along with its record number and times, and formats
 * a wall time with its UTC offset.
 */
#include "readings/reading.h"

#include <cstdlib>

namespace tilt {

Reading makeReading(const Measurement &m, qint64 recordNo, qint64 monotonicNs, const QDateTime &time)
{
    // seq is not set here and stays 0.
    Reading r;
    r.recordNo = recordNo;
    r.monotonicNs = monotonicNs;
    r.time = time;
    r.address = m.address;
    r.xMilliDeg = m.xMilliDeg;
    r.yMilliDeg = m.yMilliDeg;
    r.xRaw = m.xRaw;
    r.yRaw = m.yRaw;
    r.checksumOk = m.checksumOk;
    return r;
}

QString isoTimeWithOffset(const QDateTime &time)
{
    const int offset = time.offsetFromUtc();
    // The sign is written separately, so the magnitude is split: -12600 s gives 210 minutes and
    // "-03:30".
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
        + (offset < 0 ? u'-' : u'+')
        + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

} // namespace tilt
