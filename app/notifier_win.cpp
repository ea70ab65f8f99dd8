#include "app/notifier.h"

#include "app/notifytray.h"

namespace tilt {

bool notifyDesktop(const QString &summary, const QString &body)
{
    // The tray icon's message is Windows' own notification.
    return trayMessage(summary, body);
}

} // namespace tilt
