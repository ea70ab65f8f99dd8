#pragma once

namespace tilt {

// strtod in the C locale's notation (a "." decimal point), whatever the process locale says;
// errno as strtod sets it.
double strtodInCLocale(const char *text);

} // namespace tilt
