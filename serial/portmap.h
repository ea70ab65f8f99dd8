#pragma once

#include <QString>

namespace tilt {

// Port numbers as the operator knows them (1 = COM1) are mapped to devices in this order:
//   1. ~/.config/tilt-console/ports/COM<N>, a link to the device, when it exists;
//   2. otherwise the N-th port that the system reports, in the natural order of their device
//      paths (/dev/ttyUSB2 before /dev/ttyUSB10);
//   3. otherwise the port does not exist.
// Numbers below 1 or above 255 never name a port.
inline constexpr int kMinPortNumber = 1;
inline constexpr int kMaxPortNumber = 255;

// The folder of the port links, ~/.config/tilt-console/ports.
QString portLinkDir();

// The device path for port `number`, or an empty string when there is none.
QString devicePathForPort(int number);

// Natural order: runs of digits compare by their value, everything else character by
// character; names equal but for leading zeros fall back to plain order.
bool naturalLess(QStringView a, QStringView b);

} // namespace tilt
