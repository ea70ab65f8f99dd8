#pragma once

#include <QString>

class QWidget;

namespace tilt {

// A desktop notification that an alarm was raised: the freedesktop notification service on
// Linux (through D-Bus), the tray's message where there is no such service, and Windows' own
// notification on Windows. It never waits for the desktop. False when none could be sent.
bool notifyDesktop(const QString &summary, const QString &body);

} // namespace tilt
