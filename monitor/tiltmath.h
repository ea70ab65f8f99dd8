#pragma once

#include "readings/trendstore.h"

#include <optional>
#include <vector>

namespace tilt::monitor {

// How the sensor's two axis angles make one tilt.
//   Sine: each axis angle is the arcsine of the gravity component along that axis (MEMS
//         accelerometer inclinometers): sin²θ = sin²X + sin²Y.
//   Tangent: each axis angle is the trace of the tilted plane in that axis' vertical plane:
//         tan²θ = tan²X + tan²Y.
enum class Resultant { Sine, Tangent };

// A reference: the angles, in degrees, that count as "no change" for a sensor.
struct ReferenceAngles {
    double x = 0;
    double y = 0;
};

// The change from the reference and the tilt it makes, in degrees. The direction is the azimuth
// of the tilt from +X towards +Y, 0 <= direction < 360; 0 when there is no tilt.
struct Change {
    double dx = 0;
    double dy = 0;
    double tilt = 0;
    double direction = 0;
};

// The resultant of two axis angles, exact for either kind of sensor (not the small-angle sum).
// Angles whose sines' squares sum past 1 (no real tilt has them) give 90°.
double resultantTilt(double xDeg, double yDeg, Resultant kind);
double tiltDirection(double xDeg, double yDeg, Resultant kind);

// The angles as measured when there is no reference.
Change changeFrom(double xDeg, double yDeg, const std::optional<ReferenceAngles> &reference, Resultant kind);

// One quantity in one pixel column of a plot, in degrees: the extremes of its sound readings,
// the first and the last of them (where the column joins its neighbours), and the extremes of
// its damaged readings. Meaningful only where the column's counts say it has such readings.
struct ColumnBand {
    double lo = 0;
    double hi = 0;
    double first = 0;
    double last = 0;
    double damagedLo = 0;
    double damagedHi = 0;
};

// The columns' X (axis 0) or Y (axis 1) as measured.
std::vector<ColumnBand> measuredBands(const std::vector<PlotColumn> &columns, int axis);

// The change from the reference over the pixel columns that `decimate` gave for [t0, t1) with
// the same `itemsPerColumn`: ΔX and ΔY are those columns shifted by the reference, exact from
// any source. The resultant is computed from the readings themselves where the columns came
// from full resolution, exact then; where they came from a level of buckets only the extremes
// are left, and a column's band is the one they bound (every reading of it lies inside), its
// ends the resultant of its first and last means. With no reference, the angles as measured
// and their resultant, as the alarm rules judge them then.
struct ChangeBands {
    std::vector<ColumnBand> dx;
    std::vector<ColumnBand> dy;
    std::vector<ColumnBand> tilt;
};
ChangeBands changeBands(const TrendStore &store, qint64 t0Ns, qint64 t1Ns, const std::vector<PlotColumn> &columns,
                        const std::optional<ReferenceAngles> &reference, Resultant kind, int itemsPerColumn = 16);

} // namespace tilt::monitor
