#include "app/viewmode.h"

#include "app/runview.h"
#include "app/windowclass.h"
#include "base/quitsignals.h"
#include "monitor/modbusranges.h"
#include "replay/localedates.h"

#include <QApplication>
#include <QFileInfo>
#include <QLocale>

#include <cstdio>

namespace tilt {

namespace {

int fail(const QString &why, int status = 1)
{
    std::fprintf(stderr, "tilt-console: %s\n", why.toLocal8Bit().constData());
    return status;
}

// Two outputs name one file when their paths do, or when they lead to the same file.
bool sameFile(const QString &a, const QString &b)
{
    const QFileInfo fa(a), fb(b);
    if (fa.absoluteFilePath() == fb.absoluteFilePath())
        return true;
    return fa.exists() && fb.exists() && fa.canonicalFilePath() == fb.canonicalFilePath();
}

} // namespace

void quietBatchMessages()
{
    // Standard error carries the answer alone: Qt's remarks on the platform without a window
    // and on the environment are no concern of a picture.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "tilt-console: %s\n", text.toLocal8Bit().constData());
    });
}

int runView(const CommandLine &options)
{
    QStringList paths;
    for (const std::string &file : options.view)
        paths << QString::fromLocal8Bit(file.c_str());
    const QString locale = QString::fromLocal8Bit(options.locale.c_str());
    if (!locale.isEmpty() && QLocale(locale).name() == QLatin1String("C") && locale != QLatin1String("C"))
        return fail(QStringLiteral("unknown locale '%1' (a name such as en_US or de_DE)").arg(locale));
    // Each file is looked at before a window appears: one that is missing, unreadable or no
    // record file is said at once.
    for (const QString &path : paths) {
        QString why;
        if (!ReplayRun::probe(path, nullptr, &why))
            return fail(why);
    }

    const bool batch = !options.png.empty() || !options.csv.empty();
    if (!options.png.empty() && !options.csv.empty()
        && sameFile(QString::fromLocal8Bit(options.png.c_str()), QString::fromLocal8Bit(options.csv.c_str())))
        return fail(QStringLiteral("--png and --csv name the same file '%1'").arg(QString::fromLocal8Bit(options.png.c_str())), 2);

    RunViewWindow window;
    window.setLocaleName(locale);
    if (!options.modbus.empty()) {
        // The map names no line: its sensors are known by their addresses on any.
        const QString mapPath = QString::fromLocal8Bit(options.modbus.c_str());
        QString why;
        const auto map = monitor::readLineMap(mapPath, &why);
        if (!map)
            return fail(QStringLiteral("--modbus: ") + why, 2);
        window.setSensorRanges([map = *map, mapPath](const monitor::SensorKey &key) {
            return monitor::modbusSensorRange(map, key.address, mapPath);
        });
    }
    if (batch) {
        window.setFollowing(false);
        QString why;
        if (!window.openNow(paths, &why))
            return fail(why);
        for (const QString &note : window.notes().split(u'\n', Qt::SkipEmptyParts))
            std::fprintf(stderr, "tilt-console: %s\n", note.toLocal8Bit().constData());
        // Nothing to draw or write: a picture of no time would claim a run that is not there.
        if (window.run()->isEmpty())
            return fail(QStringLiteral("%1: 没有读数").arg(runTitle(paths)));
        if (!options.csv.empty()) {
            const QString out = QString::fromLocal8Bit(options.csv.c_str());
            if (!window.exportCsvTo(out, &why))
                return fail(QStringLiteral("%1: %2").arg(out, why));
        }
        if (!options.png.empty()) {
            const QString out = QString::fromLocal8Bit(options.png.c_str());
            window.setAttribute(Qt::WA_DontShowOnScreen);
            window.show();
            QCoreApplication::processEvents();
            if (options.pngWidth > 0) {
                // The picture is the plot area: the window grows by what lies around it.
                const QSize around = window.size() - window.plotArea()->size();
                window.resize(QSize(options.pngWidth, options.pngHeight) + around);
                QCoreApplication::processEvents();
            }
            if (!window.savePictureTo(out, &why))
                return fail(QStringLiteral("%1: %2").arg(out, why));
        }
        return 0;
    }

    window.setAttribute(Qt::WA_QuitOnClose, true);
    onQuitSignal([&window] { window.close(); });
    setX11WindowClass(window, QByteArrayLiteral(TILT_APP_ID));
    window.show();
    window.open(paths);
    return QApplication::exec();
}

} // namespace tilt
