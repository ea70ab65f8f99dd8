#include "monitor/tiltmath.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tilt::monitor {

namespace {

constexpr double kRad = std::numbers::pi / 180.0;

// The two components whose squares sum to the resultant's (sin or tan of the axis angles).
std::pair<double, double> components(double xDeg, double yDeg, Resultant kind)
{
    if (kind == Resultant::Sine)
        return {std::sin(xDeg * kRad), std::sin(yDeg * kRad)};
    return {std::tan(xDeg * kRad), std::tan(yDeg * kRad)};
}

// The square of one component: the resultant grows with the sum of the two squares.
double square(double deg, Resultant kind)
{
    const double c = kind == Resultant::Sine ? std::sin(deg * kRad) : std::tan(deg * kRad);
    return c * c;
}

double tiltOfSquares(double sum, Resultant kind)
{
    if (kind == Resultant::Sine)
        return std::asin(std::sqrt(std::min(sum, 1.0))) / kRad;
    return std::atan(std::sqrt(sum)) / kRad;
}

// The range of one component's square over the angles [lo, hi]. The square rises with the
// magnitude up to 90°; past it (a reference typed far from the readings) the bound is loose.
std::pair<double, double> squareRange(double lo, double hi, Resultant kind)
{
    const double least = lo <= 0 && hi >= 0 ? 0 : std::min(std::abs(lo), std::abs(hi));
    const double most = std::max(std::abs(lo), std::abs(hi));
    if (most <= 90)
        return {square(least, kind), square(most, kind)};
    return {0, kind == Resultant::Sine ? 1.0 : std::numeric_limits<double>::infinity()};
}

// The band of the resultant, kept as sums of squares until the end: the resultant is monotonic
// in them, so a column's extremes need the inverse only once.
struct SquareBand {
    double lo = 0, hi = 0, first = 0, last = 0, damagedLo = 0, damagedHi = 0;
    bool sound = false;
    bool damaged = false;

    void putSound(double lo_, double hi_, double mid)
    {
        if (!sound) {
            lo = lo_;
            hi = hi_;
            first = mid;
        } else {
            lo = std::min(lo, lo_);
            hi = std::max(hi, hi_);
        }
        last = mid;
        sound = true;
    }
    void putDamaged(double lo_, double hi_)
    {
        damagedLo = damaged ? std::min(damagedLo, lo_) : lo_;
        damagedHi = damaged ? std::max(damagedHi, hi_) : hi_;
        damaged = true;
    }
};

ColumnBand shifted(double lo, double hi, double first, double last, const Extent &damaged, double by)
{
    return {lo / 1000.0 - by, hi / 1000.0 - by, first / 1000.0 - by, last / 1000.0 - by,
            damaged.lo / 1000.0 - by, damaged.hi / 1000.0 - by};
}

} // namespace

double resultantTilt(double xDeg, double yDeg, Resultant kind)
{
    const auto [a, b] = components(xDeg, yDeg, kind);
    const double r = std::hypot(a, b);
    if (kind == Resultant::Sine)
        return std::asin(std::min(r, 1.0)) / kRad;
    return std::atan(r) / kRad;
}

double tiltDirection(double xDeg, double yDeg, Resultant kind)
{
    const auto [a, b] = components(xDeg, yDeg, kind);
    if (a == 0 && b == 0)
        return 0;
    double d = std::atan2(b, a) / kRad;
    if (d < 0)
        d += 360.0;
    return d >= 360.0 ? 0.0 : d;
}

Change changeFrom(double xDeg, double yDeg, const std::optional<ReferenceAngles> &reference, Resultant kind)
{
    Change c;
    c.dx = reference ? xDeg - reference->x : xDeg;
    c.dy = reference ? yDeg - reference->y : yDeg;
    c.tilt = resultantTilt(c.dx, c.dy, kind);
    c.direction = tiltDirection(c.dx, c.dy, kind);
    return c;
}

std::vector<ColumnBand> measuredBands(const std::vector<PlotColumn> &columns, int axis)
{
    std::vector<ColumnBand> out;
    out.reserve(columns.size());
    for (const PlotColumn &c : columns) {
        out.push_back(axis == 0 ? shifted(c.xMin, c.xMax, c.xFirst, c.xLast, c.damagedX, 0)
                                : shifted(c.yMin, c.yMax, c.yFirst, c.yLast, c.damagedY, 0));
    }
    return out;
}

ChangeBands changeBands(const TrendStore &store, qint64 t0, qint64 t1, const std::vector<PlotColumn> &columns,
                        const std::optional<ReferenceAngles> &reference, Resultant kind, int itemsPerColumn)
{
    const double rx = reference ? reference->x : 0;
    const double ry = reference ? reference->y : 0;
    ChangeBands out;
    const std::size_t n = columns.size();
    out.dx.reserve(n);
    out.dy.reserve(n);
    for (const PlotColumn &c : columns) {
        out.dx.push_back(shifted(c.xMin, c.xMax, c.xFirst, c.xLast, c.damagedX, rx));
        out.dy.push_back(shifted(c.yMin, c.yMax, c.yFirst, c.yLast, c.damagedY, ry));
    }
    out.tilt.resize(n);
    if (n == 0 || t1 <= t0 || store.isEmpty())
        return out;

    // The same source and the same columns as `decimate`.
    const int count = int(n);
    const double perNs = double(count) / double(t1 - t0);
    const auto columnOf = [&](qint64 t) { return std::clamp(int(double(t - t0) * perNs), 0, count - 1); };
    std::vector<SquareBand> bands(n);
    const TrendStore::Range r = store.select(t0, t1, qint64(count) * std::max(1, itemsPerColumn));
    if (r.level < 0) {
        for (std::size_t i = r.begin; i < r.end; ++i) {
            const TrendSample &s = store.samples().at(i);
            if (s.monoNs >= t1)
                break;
            const double q = square(s.xMilli() / 1000.0 - rx, kind) + square(s.yMilli() / 1000.0 - ry, kind);
            SquareBand &b = bands[std::size_t(columnOf(s.monoNs))];
            if (s.checksumOk)
                b.putSound(q, q, q);
            else
                b.putDamaged(q, q);
        }
    } else {
        // Each column's extremes bound its resultant: as tight as a bucket's would be, since the
        // extremes of the two axes fall apart in a bucket of noisy readings as in a column, and
        // a tenth of the work.
        const auto range = [&](double lo, double hi, double by) { return squareRange(lo / 1000.0 - by, hi / 1000.0 - by, kind); };
        for (std::size_t i = 0; i < n; ++i) {
            const PlotColumn &c = columns[i];
            SquareBand &b = bands[i];
            if (c.sound > 0) {
                const auto [xLo, xHi] = range(c.xMin, c.xMax, rx);
                const auto [yLo, yHi] = range(c.yMin, c.yMax, ry);
                // Plain copies: a lambda may not capture structured bindings before C++20's
                // compilers all take it (clang 14 refuses).
                const double lo = xLo + yLo, hi = xHi + yHi;
                const auto at = [&](double x, double y) {
                    return std::clamp(square(x / 1000.0 - rx, kind) + square(y / 1000.0 - ry, kind), lo, hi);
                };
                b.putSound(lo, hi, at(c.xFirst, c.yFirst));
                b.last = at(c.xLast, c.yLast);
            }
            if (c.damaged > 0) {
                const auto [xLo, xHi] = range(c.damagedX.lo, c.damagedX.hi, rx);
                const auto [yLo, yHi] = range(c.damagedY.lo, c.damagedY.hi, ry);
                b.putDamaged(xLo + yLo, xHi + yHi);
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const SquareBand &b = bands[i];
        const auto f = [kind](double q) { return tiltOfSquares(q, kind); };
        out.tilt[i] = {f(b.lo), f(b.hi), f(b.first), f(b.last), f(b.damagedLo), f(b.damagedHi)};
    }
    return out;
}

} // namespace tilt::monitor
