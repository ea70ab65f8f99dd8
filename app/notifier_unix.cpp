/*
 * Sends an alarm to the desktop's notification service over the session bus, or through
 * trayMessage() when there is no bus or the service is not registered on it.
 */
#include "app/notifier.h"

#include "app/notifytray.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

namespace tilt {

bool notifyDesktop(const QString &summary, const QString &body)
{
    static const QString kService = QStringLiteral("org.freedesktop.Notifications");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kService))
        return trayMessage(summary, body);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/Notifications"), kService,
                                                       QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2))); // critical: stays until seen
    hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    // The arguments' order and D-Bus types must match the service's Notify method, hence the
    // explicit uint and int: 0 replaces no earlier notification, and -1 leaves the display time to
    // the service.
    call << QApplication::applicationDisplayName() << uint(0) << QString() << summary << body << QStringList() << hints
         << int(-1);
    // Sent without waiting for the answer: the desktop may be slow, the console must not be.
    return bus.send(call);
}

} // namespace tilt
