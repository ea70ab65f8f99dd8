/*
 * Keeps the shown window inside the run's bounds. zoom(), pan() and show() set it freely and leave
 * clamp() to bring it back; place() sets the bounds themselves.
 */
#include "replay/viewspan.h"

#include <algorithm>
#include <cmath>

namespace tilt {

void ViewSpan::setRun(qint64 firstNs, qint64 lastNs)
{
    place(firstNs, lastNs);
    whole();
}

void ViewSpan::place(qint64 firstNs, qint64 lastNs)
{
    // One reading, or none, still gets a span to draw in; a run of centuries its last century.
    m_last = std::max(lastNs, firstNs + kMinimumNs);
    // Tested without forming lastNs - firstNs, which could overflow for times centuries apart.
    m_bounded = lastNs > firstNs && lastNs - kMaximumNs > firstNs;
    m_first = m_bounded ? lastNs - kMaximumNs : firstNs;
}

void ViewSpan::extendRun(qint64 firstNs, qint64 lastNs)
{
    // Asked before place() moves the bounds that isWhole() compares with.
    const bool wasWhole = isWhole();
    place(firstNs, lastNs);
    if (wasWhole)
        whole();
    else
        clamp();
}

void ViewSpan::zoom(double factor, double anchor)
{
    anchor = std::clamp(anchor, 0.0, 1.0);
    const double w = double(width());
    const double at = double(m_t0) + w * anchor;
    const double nw = std::max(double(kMinimumNs), w * factor);
    // With 10 s shown, anchor 0.25 and factor 0.5, the kept instant is 2.5 s in, so m_t0 moves
    // 1.25 s later and 5 s remain.
    m_t0 = qint64(std::llround(at - nw * anchor));
    m_t1 = m_t0 + qint64(std::llround(nw));
    clamp();
}

void ViewSpan::pan(double fraction)
{
    const qint64 by = qint64(std::llround(double(width()) * fraction));
    m_t0 += by;
    m_t1 += by;
    clamp();
}

void ViewSpan::show(qint64 t0, qint64 t1)
{
    if (t1 < t0)
        std::swap(t0, t1);
    if (t1 - t0 < kMinimumNs) {
        const qint64 mid = t0 + (t1 - t0) / 2;
        t0 = mid - kMinimumNs / 2;
        t1 = t0 + kMinimumNs;
    }
    m_t0 = t0;
    m_t1 = t1;
    clamp();
}

void ViewSpan::whole()
{
    m_t0 = m_first;
    m_t1 = m_last;
}

void ViewSpan::clamp()
{
    const qint64 run = m_last - m_first;
    if (width() >= run) {
        whole();
        return;
    }
    // The window is now narrower than the run, so a shift to one edge stays within the other.
    if (m_t0 < m_first) {
        m_t1 += m_first - m_t0;
        m_t0 = m_first;
    }
    if (m_t1 > m_last) {
        m_t0 -= m_t1 - m_last;
        m_t1 = m_last;
    }
}

} // namespace tilt
