#pragma once

#include <QString>

namespace tilt {

// The tray's message (on Windows, the system's own notification). False without a tray.
bool trayMessage(const QString &summary, const QString &body);

} // namespace tilt
