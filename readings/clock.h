#pragma once

#include <QDateTime>
#include <QtGlobal>

namespace tilt {

// The steady clock the readings are placed on (CLOCK_MONOTONIC on Linux, the simulator's trace
// clock): it never steps, so a change of the wall clock cannot fold a plot or reorder readings.
qint64 monotonicNowNs();

// Maps the steady clock to wall time through one anchor, a moment known on both clocks: the
// latest reading. Times before it are placed by their steady distance from it, so the labels
// show the wall clock as it reads now, and a clock step moves the labels, never the curve.
class WallTimeMap {
public:
    void setAnchor(qint64 monoNs, qint64 wallMs)
    {
        m_monoNs = monoNs;
        m_wallMs = wallMs;
        m_valid = true;
    }
    bool isValid() const { return m_valid; }
    qint64 wallMsAt(qint64 monoNs) const;
    qint64 monoNsAt(qint64 wallMs) const { return m_monoNs + (wallMs - m_wallMs) * 1'000'000; }

private:
    qint64 m_monoNs = 0;
    qint64 m_wallMs = 0;
    bool m_valid = false;
};

} // namespace tilt
