#pragma once

#include <QString>

namespace tilt {

// Port numbers as the operator knows them (1 = COM1) are mapped to devices in this order:
//   1. ~/.config/tilt-console/ports/COM<N>, a link to the device, when it exists;
//   2. otherwise the N-th port that the system reports, sorted by device path;
//   3. otherwise the port does not exist.
// Numbers below 1 or above 255 never name a port.
inline constexpr int kMinPortNumber = 1;
inline constexpr int kMaxPortNumber = 255;

// The folder of the port links, ~/.config/tilt-console/ports.
QString portLinkDir();

// The device path for port `number`, or an empty string when there is none.
QString devicePathForPort(int number);

} // namespace tilt
