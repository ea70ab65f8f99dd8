#include "app/quitsignals.h"
#include "app/vestrana.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The configuration folder is ~/.config/tilt-console: the caption file and the port links.
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
    QCoreApplication::setOrganizationName(QString());
    QApplication::setWindowIcon(tilt::consoleIcon());
    tilt::installFontSubstitutions();

    tilt::Vestrana window;
    window.startUp();
    window.show();
    tilt::onQuitSignal([&window] { window.close(); });
    return app.exec();
}
