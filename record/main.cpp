// tilt-record: the readings of tilt sensors recorded without a window, to the console's log,
// CSV and MQTT.
#include "base/quitsignals.h"
#include "record/options.h"
#include "record/recorder.h"
#include "version.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <cstdio>

int main(int argc, char **argv)
{
    // Qt's own event loop rather than glib's: the recorder turns it every few ticks, and a turn
    // of glib's (prepare, query, poll, check, dispatch) costs well more than the tick itself.
    // Nothing here needs glib: no widgets, no glib-based library.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tilt-record"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(tilt::kVersion));

    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    const tilt::record::ParseResult parsed =
        tilt::record::parseOptions(args, QProcessEnvironment::systemEnvironment().toStringList());
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "tilt-record: %s\n", qPrintable(parsed.error));
        return 2;
    }
    for (const QString &w : parsed.warnings)
        std::fprintf(stderr, "tilt-record: %s\n", qPrintable(w));
    // Read once: the password goes no further, to no process started from here.
    qunsetenv("TILT_MQTT_PASSWORD");
    if (parsed.help) {
        std::fputs(qPrintable(tilt::record::helpText()), stdout);
        return 0;
    }
    if (parsed.version) {
        std::printf("tilt-record %s\n", tilt::kVersion);
        return 0;
    }

    tilt::record::Recorder recorder(parsed.options);
    tilt::onQuitSignal([&recorder] { recorder.stop(); }, [&recorder] { recorder.reopenFiles(); });
    // A reader of the CSV on standard output that goes away, or a broker that drops the
    // connection, is an error of the write, not the end of the run.
    tilt::ignoreBrokenPipes();
    if (const std::optional<int> failed = recorder.start())
        return *failed;
    return recorder.exec();
}
