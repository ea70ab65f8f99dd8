#include "app/closebox.h"
#include "app/commandline.h"
#include "app/display.h"
#include "app/qttranslations.h"
#include "app/startconsole.h"
#include "base/quitsignals.h"
#include "app/mainwindow.h"
#include "app/viewmode.h"
#include "app/windowclass.h"
#include "version.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char *argv[])
{
    tilt::useStartingConsole();
    // The command line and the display are settled before anything is read or written.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const tilt::CommandLineResult line = tilt::parseCommandLine(args);
    if (!line.error.empty()) {
        std::fprintf(stderr, "tilt-console: %s\n", line.error.c_str());
        return 2;
    }
    if (line.options.help) {
        // In the system's code page, as every other message (GBK on a Chinese-language Windows).
        std::fputs(QString::fromStdString(tilt::helpText()).toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (line.options.version) {
        std::printf("%s\n", tilt::versionText().c_str());
        return 0;
    }
    tilt::settleHome();
    tilt::CommandLine options = line.options;
    // A picture or a CSV of kept files is made without a window, on a platform that needs no
    // display.
    if (!options.view.empty() && (!options.png.empty() || !options.csv.empty())) {
        qputenv("QT_QPA_PLATFORM", tilt::batchPlatform());
        options.platform = tilt::batchPlatform();
        tilt::quietBatchMessages();
    }
    if (const std::string problem = tilt::displayProblem(options); !problem.empty()) {
        std::fprintf(stderr, "tilt-console: %s\n", problem.c_str());
        return 1;
    }

    // Qt is given its own options in the form it reads, and nothing else.
    std::vector<std::string> qtArguments{argc > 0 ? std::string(argv[0]) : std::string("tilt-console")};
    qtArguments.insert(qtArguments.end(), line.options.qtArguments.begin(), line.options.qtArguments.end());
    std::vector<char *> qtArgv;
    for (std::string &a : qtArguments)
        qtArgv.push_back(a.data());
    qtArgv.push_back(nullptr);
    int qtArgc = int(qtArguments.size());

    tilt::WindowSystemStart windowSystem;
    QApplication app(qtArgc, qtArgv.data());
    windowSystem.done();
    tilt::takeCloseBoxes();
    // The configuration folder is ~/.config/tilt-console: the caption file and the port links.
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(tilt::kVersion));
    QCoreApplication::setOrganizationName(QString());
    // The desktop entry of this name gives the window its icon and menu name: the Wayland app
    // id, and the X11 window class below.
    QGuiApplication::setDesktopFileName(QStringLiteral(TILT_APP_ID));
    QApplication::setWindowIcon(tilt::consoleIcon());
    tilt::installFontSubstitutions();
    tilt::installQtTranslations();

    if (!options.view.empty())
        return tilt::runView(options);

    tilt::Vestrana window;
    // Where stderr reaches nobody (a Windows program started by a double click), what the
    // console tells there is said in message boxes too.
    if (!tilt::standardErrorIsRead())
        window.tellInBoxes();
    // From here on a quit signal ends the run as the close box does, also one that comes
    // while the start-up sequence creates the log.
    tilt::onQuitSignal([&window] { window.close(); });
    window.startUp();
    tilt::setX11WindowClass(window, QByteArrayLiteral(TILT_APP_ID));
    window.show();
    if (line.options.trend)
        window.openTrendWindow();
    return app.exec();
}
