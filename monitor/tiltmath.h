#pragma once

#include <optional>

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

} // namespace tilt::monitor
