#pragma once

#include <QtGlobal>

namespace tilt {

// The span of a run a view shows, on the run's time axis (ns): zoomed and panned inside the
// run, back to the whole run in one step. Never narrower than kMinimumNs, never outside the run.
class ViewSpan {
public:
    static constexpr qint64 kMinimumNs = 1'000'000'000;
    // A picture spans at most a century: the time axis counts nanoseconds in 64 bits, and the
    // run of a file whose times reach over centuries is shown from its latest readings back.
    static constexpr qint64 kMaximumNs = 100 * 365 * 86'400'000'000'000LL;

    // The run's extent; the view shows all of it.
    void setRun(qint64 firstNs, qint64 lastNs);
    // Where the run shown begins: its first reading, or a century before its last.
    qint64 first() const { return m_first; }
    bool bounded() const { return m_bounded; }
    // The run grew: a view of the whole run goes on showing the whole run. A log's first
    // minute is placed anew as it grows, so its first reading may move too.
    void extendRun(qint64 firstNs, qint64 lastNs);

    qint64 t0() const { return m_t0; }
    qint64 t1() const { return m_t1; }
    qint64 width() const { return m_t1 - m_t0; }
    bool isWhole() const { return m_t0 <= m_first && m_t1 >= m_last; }

    // `factor` < 1 zooms in, keeping the instant at `anchor` (0: left edge, 1: right) in place.
    void zoom(double factor, double anchor = 0.5);
    // By a fraction of the width shown; positive goes later.
    void pan(double fraction);
    void show(qint64 t0, qint64 t1);
    void whole();

private:
    void place(qint64 firstNs, qint64 lastNs);
    void clamp();

    qint64 m_first = 0;
    bool m_bounded = false;
    qint64 m_last = 1;
    qint64 m_t0 = 0;
    qint64 m_t1 = 1;
};

} // namespace tilt
