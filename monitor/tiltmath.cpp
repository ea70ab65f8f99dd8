#include "monitor/tiltmath.h"

#include <algorithm>
#include <cmath>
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

} // namespace tilt::monitor
