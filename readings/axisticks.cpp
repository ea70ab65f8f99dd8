/*
 * Chooses round tick steps for a plot's value axis and its time axis. Both functions work only on
 * their arguments: from the range and a tick count they take the smallest step of a fixed series
 * that is coarse enough, then list the positions. The value axis widens its bounds to whole steps;
 * the time axis keeps its range and starts at the first whole step inside it.
 */
#include "readings/axisticks.h"

#include <algorithm>
#include <cmath>

namespace tilt {

ValueTicks valueTicks(double lo, double hi, int maxTicks, double minSpan)
{
    ValueTicks t;
    if (!std::isfinite(lo) || !std::isfinite(hi))
        lo = hi = 0;
    if (lo > hi)
        std::swap(lo, hi);
    if (hi - lo < minSpan) {
        const double mid = (lo + hi) / 2;
        lo = mid - minSpan / 2;
        hi = mid + minSpan / 2;
    }
    maxTicks = std::max(2, maxTicks);
    // From 1.3 to 8.7 with 6 ticks the rough step is 7.4 / 5 = 1.48, so the step becomes 2 and the
    // axis runs from 0 to 10.
    const double rough = (hi - lo) / double(maxTicks - 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power * 10;
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (power * m >= rough) {
            step = power * m;
            break;
        }
    }
    t.step = step;
    // The 1e-9 absorbs division error: 0.3 / 0.1 gives slightly less than 3, and a bare floor
    // would add a needless step below.
    t.lo = std::floor(lo / step + 1e-9) * step;
    t.hi = std::ceil(hi / step - 1e-9) * step;
    t.decimals = std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
    // The half step of slack keeps the last tick despite the rounding summed up in v.
    for (double v = t.lo; v <= t.hi + step / 2; v += step)
        t.values.push_back(std::abs(v) < step / 1e6 ? 0.0 : v);
    return t;
}

TimeTicks timeTicks(qint64 fromMs, qint64 toMs, qint32 utcOffsetS, int maxTicks)
{
    constexpr qint64 kYearMs = 365 * 86'400'000LL;
    static constexpr qint64 kSteps[] = {
        1'000, 2'000, 5'000, 10'000, 15'000, 30'000,
        60'000, 120'000, 300'000, 600'000, 900'000, 1'800'000,
        3'600'000, 7'200'000, 10'800'000, 21'600'000, 43'200'000, 86'400'000,
        // Days, then whole multiples of a year of 365 days: a span of years still gets a
        // handful of ticks, never one a day.
        172'800'000, 604'800'000, 1'209'600'000, 2'592'000'000, 7'776'000'000, 15'552'000'000,
        kYearMs, 2 * kYearMs, 5 * kYearMs, 10 * kYearMs, 20 * kYearMs, 50 * kYearMs, 100 * kYearMs,
    };
    TimeTicks t;
    if (toMs <= fromMs || maxTicks < 1)
        return t;
    t.stepMs = kSteps[std::size(kSteps) - 1];
    for (const qint64 s : kSteps) {
        if ((toMs - fromMs) / s <= maxTicks) {
            t.stepMs = s;
            break;
        }
    }
    // Whole steps of the local time: shift to local, round up to a step, shift back.
    const qint64 offsetMs = qint64(utcOffsetS) * 1000;
    const qint64 local = fromMs + offsetMs;
    // Division truncates towards zero, so a positive time lands at or before the start and the
    // loop lifts it.
    qint64 first = (local / t.stepMs) * t.stepMs;
    while (first < local)
        first += t.stepMs;
    for (qint64 v = first; v <= toMs + offsetMs; v += t.stepMs)
        t.wallMs.push_back(v - offsetMs);
    return t;
}

} // namespace tilt
