#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tilt {

// The ticks of a value axis: round steps (1, 2 or 5 times a power of ten) over bounds widened
// to whole steps, and the decimals a label needs to tell the ticks apart.
struct ValueTicks {
    double lo = 0;
    double hi = 0;
    double step = 0;
    int decimals = 0;
    std::vector<double> values;
};
// `lo` may equal `hi` (a flat line): the axis then spans at least `minSpan` around it.
ValueTicks valueTicks(double lo, double hi, int maxTicks, double minSpan = 0.01);

// The extremes of `count` items' values, nothing when none has any: `extremes(i)` gives item
// i's lowest and highest value, or nothing (a pixel column without sound readings).
template <typename Extremes>
std::optional<std::pair<double, double>> valueRange(std::size_t count, Extremes &&extremes)
{
    std::optional<std::pair<double, double>> range;
    for (std::size_t i = 0; i < count; ++i) {
        if (const std::optional<std::pair<double, double>> e = extremes(i)) {
            range = range ? std::pair(std::min(range->first, e->first), std::max(range->second, e->second)) : *e;
        }
    }
    return range;
}

// The ticks of a wall-time axis between two instants (ms since the epoch): whole seconds,
// minutes or hours of the local time (`utcOffsetS` east of UTC), at most `maxTicks` of them.
struct TimeTicks {
    qint64 stepMs = 0;
    std::vector<qint64> wallMs;
};
TimeTicks timeTicks(qint64 fromMs, qint64 toMs, qint32 utcOffsetS, int maxTicks);

} // namespace tilt
