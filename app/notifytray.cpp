#include "app/notifytray.h"

#include <QApplication>
#include <QSystemTrayIcon>

namespace tilt {

bool trayMessage(const QString &summary, const QString &body)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    // One icon for the program's life, shown only once a message needs it.
    static QSystemTrayIcon *icon = [] {
        auto *i = new QSystemTrayIcon(QApplication::windowIcon(), qApp);
        i->show();
        return i;
    }();
    icon->showMessage(summary, body, QSystemTrayIcon::Warning);
    return true;
}

} // namespace tilt
