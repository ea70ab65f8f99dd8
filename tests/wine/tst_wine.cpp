// The Windows programs of the portable folder as a Windows user runs them, under Wine, against
// the Linux simulated sensor on COM1: tilt-console.exe in a real X window clicked with xdotool,
// and tilt-record.exe ended with Ctrl+C; each also ended by the session's end (log-off,
// shut-down). Every frame that the simulator's trace says went out must be in the files on D:,
// each record byte for byte what the Linux build writes for it up to its date and time. One
// Wine prefix for the whole group, in a temporary folder with HOME.
//
// Run by tests/windows/run-tests with TILT_WINDOWS_DIST (the portable folder) and TILT_BIN_DIR
// (the Linux build's programs, for the simulator).
#include <QtTest>

#include "app/layout.h"
#include "log/recordformat.h"
#include "readings/csvwriter.h"
#include "tests/e2e/simrig.h"
#include "tests/historian/influxfixture.h"
#include "tests/record/mqttfixture.h"

#include <QImage>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tilt;
using namespace tilt::test;

namespace {

constexpr int kFrames = 30;
// Frames well apart, each in one write: the framing of bytes that a starved simulator sends
// with pauses is the Linux suite's to test (it excuses what the trace shows was the line's);
// here every frame must come through Wine's serial port, also on a loaded machine.
constexpr int kPeriodMs = 250;
const QString kCaption = QStringLiteral("倾角控制台 Wine");

QList<QByteArray> crlfLines(const QByteArray &bytes)
{
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines; // each still ends with its CR
}

// Every frame of the trace, in order, as record lines: byte for byte what the Linux build's
// writer makes of its angles up to the date and time, then a date and a time and CR LF.
QString checkRecords(const QList<QByteArray> &lines, const QList<TraceUnit> &frames)
{
    if (lines.size() != frames.size())
        return QStringLiteral("%1 records for %2 frames").arg(lines.size()).arg(frames.size());
    static const QRegularExpression stamp(QStringLiteral("^\\S+ \\S+\r$"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // An empty date and time leave the two spaces after Y, one space and the line end.
        const QByteArray expected = recordLine(i + 1, frames[i].x, frames[i].y, QString(), QString()).chopped(3);
        if (!lines[i].startsWith(expected))
            return QStringLiteral("record %1 is \"%2\", expected it to start with \"%3\"")
                .arg(i + 1)
                .arg(fromGbk(lines[i]), fromGbk(expected));
        if (!stamp.match(fromGbk(lines[i].sliced(expected.size()))).hasMatch())
            return QStringLiteral("record %1 ends in \"%2\"").arg(i + 1).arg(fromGbk(lines[i].sliced(expected.size())));
    }
    return {};
}

// What follows `lead` in the first message line that has it; empty when none has.
QString messageLine(const QString &messages, const QString &lead)
{
    for (const QString &line : messages.split(u'\n')) {
        const qsizetype at = line.indexOf(lead);
        if (at >= 0)
            return line.mid(at + lead.size()).trimmed();
    }
    return {};
}

QList<TraceUnit> framesOf(const QList<TraceUnit> &trace)
{
    QList<TraceUnit> frames;
    for (const TraceUnit &u : trace) {
        if (u.kind == TraceUnit::Kind::Ok)
            frames.append(u);
    }
    return frames;
}

} // namespace

class TestWine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // Ended by 结束, or by the session's end after 保存文件 (the close box's way then).
    void consoleArchivesEveryFrame_data();
    void consoleArchivesEveryFrame();
    // Ended by Ctrl+C, or by the session's end.
    void recorderWritesEveryFrameAndSumsUp_data();
    void recorderWritesEveryFrameAndSumsUp();
    // A second recorder on the same COM port, or on the same spool, is told so in Windows' terms.
    void secondRecorderToldWhatIsInUse_data();
    void secondRecorderToldWhatIsInUse();
    // --csv - into a pipe whose reader reads nothing: the end comes all the same.
    void recorderEndsWithAStalledCsvReader();
    // The Windows recorder's readings to a broker on loopback that goes away and comes back.
    void recorderPublishesThroughABrokersAbsence();
    // A Modbus line of two simulated sensors read by the Windows recorder.
    void recorderReadsModbusSensors();
    // https:// to a database whose certificate an authority of the test's own signed, through
    // Windows' own TLS: refused while Windows does not trust the authority, taken once it does.
    void recorderWritesToHttpsDatabase();
    // A portable folder without Qt's TLS backends refuses https:// at the start, in one line.
    void httpsWithoutTlsBackendsIsRefused();
    // A picture of kept files made from the command line, without a window, shows its text.
    void viewPictureDrawsItsText();
    // --help in the terms of Windows, in the system's code page (GBK on a Chinese system).
    void helpDescribesWindows_data();
    void helpDescribesWindows();

private:
    struct Ran {
        bool finished = false;
        int exitCode = -1;
        QByteArray out, err;
    };
    // A program of the portable folder to its end, without a port.
    Ran runProgram(const QString &program, const QStringList &args, QProcessEnvironment env = {});
    QProcessEnvironment wineEnv() const;
    bool wine(const QStringList &args, int timeoutMs = 60000);
    // A simulator on a terminal of its own, mapped as COM1 through Wine's registry.
    // `line`: how the bytes go out; by default each frame in one write.
    std::unique_ptr<SimProcess> startSimOnCom1(const QString &name, int frames = kFrames, int periodMs = kPeriodMs,
                                               const QStringList &line = {QStringLiteral("--pace"), QStringLiteral("frame")});
    std::unique_ptr<SimProcess> startSimOnCom1(const QString &name, const QStringList &options);
    QByteArray xdotool(const QStringList &args, bool *ok = nullptr);
    // The window whose title starts with `title` held in Windows' own move or size loop for
    // `ms` while `sim` sends: empty when it was, else what went wrong.
    QString holdLoop(const QString &title, const QString &loop, int ms, const SimProcess *sim);
    QString dosD(const QString &sub) const { return m_dir.filePath(QStringLiteral("d/") + sub); }

    QString m_dist;
    QTemporaryDir m_dir;
    QProcess m_xvfb;
    QString m_display;
};

QProcessEnvironment TestWine::wineEnv() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("WINEPREFIX"), m_dir.filePath(QStringLiteral("wine")));
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // No menu entries or file associations on the desktop of whoever runs the tests; no
    // prompts for Mono or Gecko.
    env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("winemenubuilder.exe=d;mscoree,mshtml="));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // The Windows locale follows: a point for the decimals, as the trace writes them.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WINEQT_QPA_PLATFORM"));
    return env;
}

bool TestWine::wine(const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(wineEnv());
    // wineserver -k tells of every object it held; only the exit status matters here.
    if (args.first() == QLatin1String("wineserver")) {
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
    } else {
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    const QString program = args.first() == QLatin1String("wineserver") ? args.first() : QStringLiteral("wine");
    p.start(program, args.first() == QLatin1String("wineserver") ? args.mid(1) : args);
    return p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void TestWine::initTestCase()
{
    m_dist = qEnvironmentVariable("TILT_WINDOWS_DIST");
    QVERIFY2(QFileInfo(m_dist + QStringLiteral("/tilt-console.exe")).isFile(),
             "TILT_WINDOWS_DIST names no portable folder with tilt-console.exe (scripts/windows makes it)");
    for (const char *tool : {"wine", "wineserver", "Xvfb", "xdotool"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("home"))));
    QVERIFY(QDir().mkpath(dosD(QString())));

    m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-noreset"),
                                          QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QVERIFY(m_xvfb.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.canReadLine() || m_xvfb.state() != QProcess::Running, 15000);
    const QByteArray number = m_xvfb.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), "Xvfb did not start");
    m_display = u':' + QString::fromLatin1(number);

    QVERIFY2(wine({QStringLiteral("wineboot"), QStringLiteral("-i")}, 180000), "wineboot did not make the prefix");
    QVERIFY(wine({QStringLiteral("wineserver"), QStringLiteral("-w")}));
    // D: is a folder of the test's own, as the designed working folder.
    const QString drive = m_dir.filePath(QStringLiteral("wine/dosdevices/d:"));
    QFile::remove(drive);
    QVERIFY(QFile::link(dosD(QString()), drive));
    // The caption file in the user's own place, %APPDATA%\tilt-console\compass.txt.
    const QString user = qEnvironmentVariable("USER", QStringLiteral("root"));
    const QString appData = m_dir.filePath(QStringLiteral("wine/drive_c/users/%1/AppData/Roaming/tilt-console").arg(user));
    QVERIFY(QDir().mkpath(appData));
    QFile caption(appData + QStringLiteral("/compass.txt"));
    QVERIFY(caption.open(QIODevice::WriteOnly));
    caption.write(toGbk(kCaption + QStringLiteral("\r\n")));
}

void TestWine::cleanupTestCase()
{
    wine({QStringLiteral("wineserver"), QStringLiteral("-k")});
    if (m_xvfb.state() == QProcess::Running) {
        m_xvfb.terminate();
        m_xvfb.waitForFinished(3000);
    }
}

std::unique_ptr<SimProcess> TestWine::startSimOnCom1(const QString &name, int frames, int periodMs, const QStringList &line)
{
    return startSimOnCom1(name, QStringList{QStringLiteral("--max-frames"), QString::number(frames), QStringLiteral("--period-ms"),
                                            QString::number(periodMs)}
                                    + line);
}

std::unique_ptr<SimProcess> TestWine::startSimOnCom1(const QString &name, const QStringList &options)
{
    auto sim = std::make_unique<SimProcess>(m_dir.filePath(name + QStringLiteral("/link")), m_dir.filePath(name), options);
    if (!sim->isReady())
        return {};
    // Wine takes its COM ports from the registry when the prefix starts.
    if (!wine({QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKLM\\Software\\Wine\\Ports"), QStringLiteral("/v"),
               QStringLiteral("COM1"), QStringLiteral("/d"), sim->slavePath(), QStringLiteral("/f")}))
        return {};
    wine({QStringLiteral("wineserver"), QStringLiteral("-k")});
    wine({QStringLiteral("wineserver"), QStringLiteral("-w")});
    return sim;
}

QByteArray TestWine::xdotool(const QStringList &args, bool *ok)
{
    QProcess p;
    p.setProcessEnvironment(wineEnv());
    p.start(QStringLiteral("xdotool"), args);
    const bool done = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = done;
    return p.readAllStandardOutput();
}

QString TestWine::holdLoop(const QString &title, const QString &loop, int ms, const SimProcess *sim)
{
    const QString helper = qEnvironmentVariable("TILT_WINDOWS_BIN") + QStringLiteral("/tilt-holdloop.exe");
    if (!QFileInfo(helper).isFile())
        return QStringLiteral("TILT_WINDOWS_BIN names no folder with tilt-holdloop.exe (the Windows build's bin)");
    const qsizetype sentBefore = framesOf(sim->trace()).size();
    const auto logged = [this] {
        QFile f(dosD(QString::fromUtf16(u"倾角数据记录.txt")));
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    };
    const qsizetype loggedBefore = logged();
    QProcess p;
    p.setProcessEnvironment(wineEnv());
    p.start(QStringLiteral("wine"), {helper, title, loop, QString::number(ms)});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("the %1 loop of \"%2\" was not held (exit %3): %4")
            .arg(loop, title)
            .arg(p.exitCode())
            .arg(QString::fromLocal8Bit(p.readAllStandardError() + p.readAllStandardOutput()));
    const qsizetype sent = framesOf(sim->trace()).size() - sentBefore;
    // Whether the console's thread went on logging inside the loop is told, not required: what
    // it could not take then waits, and the records are counted at the end.
    qInfo("%s: %lld frames sent, %lld logged meanwhile", p.readAllStandardOutput().trimmed().constData(),
          static_cast<long long>(sent), static_cast<long long>(logged() - loggedBefore));
    // Frames that went out while the loop ran, or the case shows nothing.
    return sent > 0 ? QString() : QStringLiteral("no frame was sent while the %1 loop was held").arg(loop);
}

void TestWine::consoleArchivesEveryFrame_data()
{
    QTest::addColumn<bool>("sessionEnd");
    QTest::addColumn<QStringList>("line");
    QTest::addColumn<int>("dialogs");
    const QStringList whole{QStringLiteral("--pace"), QStringLiteral("frame")};
    QTest::newRow("结束") << false << whole << 0;
    QTest::newRow("log-off or shut-down") << true << whole << 0;
    // The bytes at the wire's pace in the bursts of a 16 ms USB adapter, at the line's limit,
    // while the console and the trend window are held in Windows' own move and size loops (a
    // title bar or an edge dragged), and while the trend window's save dialog, Windows' own, is
    // opened and closed.
    QTest::newRow("adapter bursts, move and size loops, save dialogs")
        << false << QStringList{QStringLiteral("--pace"), QStringLiteral("byte"), QStringLiteral("--usb-latency"), QStringLiteral("16")}
        << 3;
}

void TestWine::consoleArchivesEveryFrame()
{
    QFETCH(bool, sessionEnd);
    QFETCH(QStringList, line);
    QFETCH(int, dialogs);
    for (const QString &f : QDir(dosD(QString())).entryList(QDir::Files))
        QFile::remove(dosD(f));
    const int frames = dialogs > 0 ? 500 : kFrames;
    std::unique_ptr<SimProcess> sim =
        startSimOnCom1(QStringLiteral("console-%1-%2").arg(sessionEnd).arg(dialogs), frames, dialogs > 0 ? 22 : kPeriodMs, line);
    QVERIFY2(sim, "the simulator did not start on COM1");

    QProcess console;
    console.setProcessEnvironment(wineEnv());
    console.start(QStringLiteral("wine"), {m_dist + QStringLiteral("/tilt-console.exe")});
    QVERIFY(console.waitForStarted());
    QString window;
    // Found by the caption that only the caption file in %APPDATA% can have given it.
    const QStringList byName{QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), kCaption};
    QTRY_VERIFY_WITH_TIMEOUT(!(window = QString::fromLatin1(xdotool(byName).split('\n').value(0).trimmed())).isEmpty(), 60000);
    QVERIFY2(xdotool({QStringLiteral("getwindowgeometry"), window}).contains("585x417"), "not the designed client area");
    QTest::qWait(500); // drawn, so that the click is taken

    const auto click = [&](const char *name) {
        const QPoint p = designedCentre(name);
        bool ok = false;
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(p.x()),
                 QString::number(p.y()), QStringLiteral("click"), QStringLiteral("1")}, &ok);
        return ok;
    };
    QVERIFY(click("LX_shuchu")); // 连续输出
    if (dialogs > 0) {
        // The console's title bar dragged, then the trend window's (F2) and its edge, each held
        // while the frames come; then the trend window's save dialog (Ctrl+E).
        QTRY_VERIFY_WITH_TIMEOUT(!framesOf(sim->trace()).isEmpty(), 30000);
        const QString held = holdLoop(kCaption, QStringLiteral("move"), 3000, sim.get());
        QVERIFY2(held.isEmpty(), qPrintable(held));
        bool ok = false;
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window, QStringLiteral("key"), QStringLiteral("F2")}, &ok);
        const QStringList trendByName{QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                      QStringLiteral("^趋势图")};
        QString trend;
        QTRY_VERIFY_WITH_TIMEOUT(!(trend = QString::fromLatin1(xdotool(trendByName).split('\n').value(0).trimmed())).isEmpty(), 30000);
        QTest::qWait(500);
        for (const QString &loop : {QStringLiteral("move"), QStringLiteral("size")}) {
            const QString trendHeld = holdLoop(QStringLiteral("趋势图"), loop, 1500, sim.get());
            QVERIFY2(trendHeld.isEmpty(), qPrintable(trendHeld));
        }
        const QStringList dialogByName{QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                       QStringLiteral("^导出CSV$")};
        for (int i = 0; i < dialogs; ++i) {
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), trend, QStringLiteral("key"), QStringLiteral("ctrl+e")}, &ok);
            QString dialog;
            QTRY_VERIFY_WITH_TIMEOUT(!(dialog = QString::fromLatin1(xdotool(dialogByName).split('\n').value(0).trimmed())).isEmpty(), 30000);
            QTest::qWait(700);
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog, QStringLiteral("key"), QStringLiteral("Escape")}, &ok);
            QTRY_VERIFY_WITH_TIMEOUT(xdotool(dialogByName).trimmed().isEmpty(), 30000);
        }
        // Closed again (Alt+F4, as on Windows), so that it covers none of the buttons below.
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), trend, QStringLiteral("key"), QStringLiteral("alt+F4")}, &ok);
        QTRY_VERIFY_WITH_TIMEOUT(xdotool(trendByName).trimmed().isEmpty(), 30000);
        QTest::qWait(300);
    }
    const QString working = dosD(QString::fromUtf16(u"倾角数据记录.txt"));
    // Every frame sent, and as many records in the working log.
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(sim->trace()).size(), frames, 60000);
    QTRY_COMPARE_WITH_TIMEOUT([&] {
        QFile f(working);
        return f.open(QIODevice::ReadOnly) ? crlfLines(f.readAll()).size() : -1;
    }(), frames, 20000);

    QVERIFY(click("WJ_baocun")); // 保存文件
    QTest::qWait(300);
    if (sessionEnd) {
        // WM_QUERYENDSESSION and WM_ENDSESSION to every window, as Windows' log-off sends them.
        QVERIFY(wine({QStringLiteral("wineboot"), QStringLiteral("--end-session")}));
    } else {
        QVERIFY(click("jieshu")); // 结束
    }
    QVERIFY2(console.waitForFinished(30000), "the console did not end");

    // The working log is now an archive under a dated name of its own.
    QVERIFY(!QFileInfo::exists(working));
    const QStringList archives = QDir(dosD(QString())).entryList({QString::fromUtf16(u"倾角数据记录 *.txt")}, QDir::Files);
    QCOMPARE(archives.size(), 1);
    // Nothing else is left in D:\: no lock file, no probe of whether it can be written.
    QCOMPARE(QDir(dosD(QString())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), archives);
    // The message names it as Windows writes a path: D:\倾角数据记录 ….txt, one backslash.
    const QString said = QString::fromLocal8Bit(console.readAllStandardError());
    const QString kept = messageLine(said, QStringLiteral("log kept as "));
    QVERIFY2(kept.startsWith(QStringLiteral("D:\\")) && !kept.startsWith(QStringLiteral("D:\\\\")) && !kept.contains(u'/'),
             qPrintable(said));
    QFile archive(dosD(archives.first()));
    QVERIFY(archive.open(QIODevice::ReadOnly));
    const QString problem = checkRecords(crlfLines(archive.readAll()), framesOf(sim->trace()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(sim->stop());
}

void TestWine::recorderWritesEveryFrameAndSumsUp_data()
{
    QTest::addColumn<bool>("sessionEnd");
    QTest::addColumn<QStringList>("line");
    const QStringList whole{QStringLiteral("--pace"), QStringLiteral("frame")};
    QTest::newRow("Ctrl+C") << false << whole;
    QTest::newRow("log-off or shut-down") << true << whole;
    // The bytes at the wire's pace in the bursts of a 16 ms USB adapter.
    QTest::newRow("adapter bursts, Ctrl+C")
        << false << QStringList{QStringLiteral("--pace"), QStringLiteral("byte"), QStringLiteral("--usb-latency"), QStringLiteral("16")};
}

void TestWine::recorderWritesEveryFrameAndSumsUp()
{
    QFETCH(bool, sessionEnd);
    QFETCH(QStringList, line);
    std::unique_ptr<SimProcess> sim =
        startSimOnCom1(QStringLiteral("recorder-%1-%2").arg(sessionEnd).arg(line.size()), kFrames, line.contains(QStringLiteral("byte")) ? 30 : kPeriodMs, line);
    QVERIFY2(sim, "the simulator did not start on COM1");
    QDir(dosD(QStringLiteral("rec"))).removeRecursively();
    QVERIFY(QDir().mkpath(dosD(QStringLiteral("rec"))));

    QProcess recorder;
    recorder.setProcessEnvironment(wineEnv());
    recorder.start(QStringLiteral("wine"), {m_dist + QStringLiteral("/tilt-record.exe"), QStringLiteral("--port"), QStringLiteral("1"),
                                            QStringLiteral("--log-dir"), QStringLiteral("D:\\rec"), QStringLiteral("--csv"),
                                            QStringLiteral("D:\\rec\\readings.csv"), QStringLiteral("--quiet")});
    QVERIFY(recorder.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(sim->trace()).size(), kFrames, 60000);
    const auto csvRows = [&] {
        QFile f(dosD(QStringLiteral("rec/readings.csv")));
        return f.open(QIODevice::ReadOnly) ? crlfLines(f.readAll()) : QList<QByteArray>();
    };
    QTRY_COMPARE_WITH_TIMEOUT(csvRows().size(), kFrames + 1, 20000);

    if (sessionEnd) {
        // A console program gets no log-off through its console handler once user32 is loaded:
        // its hidden window takes WM_ENDSESSION.
        QVERIFY(wine({QStringLiteral("wineboot"), QStringLiteral("--end-session")}));
    } else {
        // Ctrl+C: Wine hands SIGINT to the program's console handler as CTRL_C_EVENT.
        ::kill(pid_t(recorder.processId()), SIGINT);
    }
    QVERIFY2(recorder.waitForFinished(30000), "tilt-record did not end");
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(recorder.readAllStandardError());
    QVERIFY2(errors.contains(QStringLiteral("stopped after")) && errors.contains(QStringLiteral("frames %1 ").arg(kFrames)),
             qPrintable(errors));

    const QList<TraceUnit> frames = framesOf(sim->trace());
    const QStringList logs = QDir(dosD(QStringLiteral("rec"))).entryList({QStringLiteral("*.txt")}, QDir::Files);
    QCOMPARE(logs.size(), 1);
    QFile log(dosD(QStringLiteral("rec/") + logs.first()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString problem = checkRecords(crlfLines(log.readAll()), frames);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // The CSV: the Linux header, then one row per frame with its record number and angles.
    const QList<QByteArray> rows = csvRows();
    QCOMPARE(rows.first() + '\n', csvHeader());
    for (int i = 0; i < kFrames; ++i) {
        const QList<QByteArray> fields = rows[i + 1].chopped(1).split(',');
        QCOMPARE(fields.size(), 9);
        QCOMPARE(fields[1], QByteArray::number(i + 1));
        QCOMPARE(QString::fromLatin1(fields[3]), frames[i].x);
        QCOMPARE(QString::fromLatin1(fields[4]), frames[i].y);
        QCOMPARE(fields[7], QByteArray("1"));
    }
    QVERIFY(sim->stop());
}

void TestWine::recorderReadsModbusSensors()
{
    std::unique_ptr<SimProcess> sim =
        startSimOnCom1(QStringLiteral("modbus"), {"--modbus", "--address", "1,2", "--angles", "1.5,-0.25"});
    QVERIFY2(sim, "the simulator did not start on COM1");
    QDir(dosD(QStringLiteral("modbus"))).removeRecursively();
    QVERIFY(QDir().mkpath(dosD(QStringLiteral("modbus"))));
    QFile map(dosD(QStringLiteral("modbus/line.modbus")));
    QVERIFY(map.open(QIODevice::WriteOnly));
    map.write("[line]\r\nbaud = 9600\r\n[sensor 1]\r\nx = input 0 float32 abcd\r\ny = input 2 float32 abcd\r\n"
              "temperature = input 4 int16\r\ntemperature.scale = 0.1\r\n"
              "[sensor 2]\r\nx = holding 0 int32\r\ny = holding 2 int32\r\nscale = 0.001\r\n");
    map.close();

    const Ran ran = runProgram(QStringLiteral("tilt-record.exe"),
                               {"--port", "1", "--modbus", "D:\\modbus\\line.modbus", "--interval-ms", "0", "--reply-timeout-ms",
                                "200", "--duration", "4", "--log-dir", "D:\\modbus", "--csv", "D:\\modbus\\m.csv", "--quiet"});
    QVERIFY(ran.finished);
    const QString errors = QString::fromLocal8Bit(ran.err);
    QVERIFY2(ran.exitCode == 0, qPrintable(errors));
    const QRegularExpression readings(QStringLiteral("readings (\\d+) "));
    const QRegularExpressionMatch m = readings.match(errors);
    QVERIFY2(m.hasMatch() && m.captured(1).toInt() >= 20, qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("CRC failures 0, exceptions 0")), qPrintable(errors));

    QFile csv(dosD(QStringLiteral("modbus/m.csv")));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = crlfLines(csv.readAll());
    QCOMPARE(rows.size(), m.captured(1).toInt() + 1);
    QMap<QByteArray, int> byAddress;
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QList<QByteArray> f = rows[i].chopped(1).split(',');
        QCOMPARE(f.size(), 9);
        ++byAddress[f[2]];
        if (f[2] == "1")
            QCOMPARE(f.mid(3, 2), (QList<QByteArray>{"1.500", "-0.250"}));
        else
            QCOMPARE(f.mid(3, 2), (QList<QByteArray>{"2.000", "-0.500"}));
        QCOMPARE(f[8].isEmpty(), f[2] == "2");
    }
    QCOMPARE(byAddress.keys(), (QList<QByteArray>{"1", "2"}));
    const QStringList logs = QDir(dosD(QStringLiteral("modbus"))).entryList({QStringLiteral("*.txt")}, QDir::Files);
    QCOMPARE(logs.size(), 2);
    QVERIFY(sim->stop());
}

void TestWine::recorderWritesToHttpsDatabase()
{
    const QString folder = QStringLiteral("https");
    QDir(dosD(folder)).removeRecursively();
    QVERIFY(QDir().mkpath(dosD(folder)));
    QString error;
    const TestCertificates tls = makeTestCertificates(dosD(folder), &error);
    QVERIFY2(!tls.ca.isEmpty(), qPrintable(error));
    Influxd db(tls);
    QVERIFY2(db.start(), qPrintable(db.log()));
    QVERIFY(db.createDatabase(QStringLiteral("tilt")));
    std::unique_ptr<SimProcess> sim = startSimOnCom1(folder, 1000, 100);
    QVERIFY2(sim, "the simulator did not start on COM1");

    const QString dos = QStringLiteral("D:\\") + folder;
    const QString url = db.writeUrl(QStringLiteral("tilt"));
    const auto run = [&](const QString &csv, qsizetype *readings) {
        const Ran ran = runProgram(QStringLiteral("tilt-record.exe"),
                                   {"--port", "1", "--log-dir", dos, "--csv", dos + u'\\' + csv, "--influx", url,
                                    "--duration", "3", "--quiet"});
        QFile f(dosD(folder + u'/' + csv));
        *readings = f.open(QIODevice::ReadOnly) ? crlfLines(f.readAll()).size() - 1 : -1;
        return ran.finished && ran.exitCode == 0 ? QString::fromLocal8Bit(ran.err) : QStringLiteral("failed: ") + ran.err;
    };
    const auto stored = [&] {
        const QJsonArray counted = db.rows(QStringLiteral("tilt"), QStringLiteral("SELECT count(x) FROM tilt"));
        return counted.isEmpty() ? qint64(0) : qint64(counted.at(0).toArray().at(1).toDouble());
    };

    // An authority that Windows does not trust: refused, said with Windows' reason, the
    // readings kept in the spool.
    qsizetype first = 0;
    const QString refused = run(QStringLiteral("first.csv"), &first);
    QVERIFY2(first >= 10, qPrintable(refused));
    const QString failed = messageLine(refused, QStringLiteral("database: cannot write ") + url);
    QVERIFY2(failed.contains(QStringLiteral("certificate"), Qt::CaseInsensitive), qPrintable(refused));
    qInfo("%s", qPrintable(failed));
    QVERIFY2(refused.contains(QStringLiteral("database written 0,")), qPrintable(refused));
    QCOMPARE(stored(), qint64(0));

    // Put into the user's trusted roots, as a plant's IT deploys its authority: the next run
    // sends the spool, then its own readings.
    QFile der(dosD(folder + QStringLiteral("/ca.der")));
    QVERIFY(der.open(QIODevice::WriteOnly));
    der.write(QSslCertificate::fromPath(tls.ca).value(0).toDer());
    der.close();
    QVERIFY(wine({qEnvironmentVariable("TILT_WINDOWS_BIN") + QStringLiteral("/tilt-trustroot.exe"), dos + QStringLiteral("\\ca.der")}));
    qsizetype second = 0;
    const QString taken = run(QStringLiteral("second.csv"), &second);
    QVERIFY2(second >= 10, qPrintable(taken));
    QVERIFY2(taken.contains(QStringLiteral("database written %1,").arg(second)), qPrintable(taken));
    QCOMPARE(stored(), qint64(first + second));
    QVERIFY(sim->stop());
}

void TestWine::secondRecorderToldWhatIsInUse_data()
{
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<QString>("expected"); // a pattern
    // Named from the lock file that our programs keep on Windows too: Windows does not say who
    // holds a COM port (and Wine lets a second program open it).
    QTest::newRow("the COM port") << QStringList{QStringLiteral("--no-wait")}
                                  << QStringLiteral("port 1 \\(\\\\\\\\\\.\\\\COM1\\) is in use by process \\d+ \\(tilt-record\\)");
    // The spool in the designed log folder D:\, whose name ends in its separator already.
    QTest::newRow("the spool in D:\\") << QStringList()
                                       << QRegularExpression::escape(QStringLiteral("the spool folder D:\\tilt-record-spool is in use by another recorder"));
}

void TestWine::secondRecorderToldWhatIsInUse()
{
    QFETCH(QStringList, second);
    QFETCH(QString, expected);
    for (const QString &f : QDir(dosD(QString())).entryList(QDir::Files))
        QFile::remove(dosD(f));
    std::unique_ptr<SimProcess> sim = startSimOnCom1(QStringLiteral("busy-%1").arg(second.size()), 1000, kPeriodMs);
    QVERIFY2(sim, "the simulator did not start on COM1");
    // Both in the default log folder, D:\, each with the database's spool there; nothing
    // listens on the database's port.
    const QStringList common{QStringLiteral("--port"), QStringLiteral("1"), QStringLiteral("--quiet"), QStringLiteral("--influx"),
                             QStringLiteral("http://127.0.0.1:9/write?db=tilt")};
    QProcess first;
    first.setProcessEnvironment(wineEnv());
    first.start(QStringLiteral("wine"), QStringList{m_dist + QStringLiteral("/tilt-record.exe")} + common);
    QVERIFY(first.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!framesOf(sim->trace()).isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(dosD(QString())).entryList({QStringLiteral("*.txt")}, QDir::Files).isEmpty(), 20000);

    QProcess other;
    other.setProcessEnvironment(wineEnv());
    other.start(QStringLiteral("wine"), QStringList{m_dist + QStringLiteral("/tilt-record.exe")} + common + second);
    const bool ended = other.waitForFinished(60000);
    const QString said = QString::fromLocal8Bit(other.readAllStandardError());
    QVERIFY2(ended, qPrintable(QStringLiteral("the second tilt-record did not end; it said: ") + said));
    QVERIFY2(other.exitStatus() == QProcess::NormalExit && other.exitCode() == 1 && said.contains(QRegularExpression(expected)),
             qPrintable(QStringLiteral("exit %1 %2: %3").arg(int(other.exitStatus())).arg(other.exitCode()).arg(said)));

    ::kill(pid_t(first.processId()), SIGINT);
    QVERIFY2(first.waitForFinished(30000), "tilt-record did not end");
    QCOMPARE(first.exitCode(), 0);
    // What the database did not take waits in the spool, named as Windows writes a path.
    const QString firstSaid = QString::fromLocal8Bit(first.readAllStandardError());
    QVERIFY2(firstSaid.contains(QStringLiteral(" readings wait in the spool D:\\tilt-record-spool for the next run")),
             qPrintable(firstSaid));
    QVERIFY(sim->stop());
    QDir(dosD(QStringLiteral("tilt-record-spool"))).removeRecursively();
}

void TestWine::httpsWithoutTlsBackendsIsRefused()
{
    const QString copy = m_dir.filePath(QStringLiteral("without-tls"));
    QDirIterator files(m_dist, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString relative = QDir(m_dist).relativeFilePath(file);
        if (relative.startsWith(QLatin1String("tls/")))
            continue;
        QVERIFY(QDir().mkpath(QFileInfo(copy + u'/' + relative).path()));
        QVERIFY(QFile::copy(file, copy + u'/' + relative));
    }
    QProcess p;
    p.setProcessEnvironment(wineEnv());
    p.start(QStringLiteral("wine"), {copy + QStringLiteral("/tilt-record.exe"), QStringLiteral("--port"), QStringLiteral("1"),
                                     QStringLiteral("--influx"), QStringLiteral("https://127.0.0.1:9/write?db=tilt")});
    QVERIFY(p.waitForFinished(60000));
    const QString said = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    QCOMPARE(p.exitCode(), 2);
    QVERIFY2(said.startsWith(QStringLiteral("tilt-record: --influx: https:// is not available")) && !said.contains(u'\n'),
             qPrintable(said));
    QDir(copy).removeRecursively();
}

void TestWine::recorderEndsWithAStalledCsvReader()
{
    constexpr int kManyFrames = 150;
    std::unique_ptr<SimProcess> sim = startSimOnCom1(QStringLiteral("stall"), kManyFrames, 40);
    QVERIFY2(sim, "the simulator did not start on COM1");
    QDir(dosD(QStringLiteral("stall"))).removeRecursively();
    QVERIFY(QDir().mkpath(dosD(QStringLiteral("stall"))));
    // A pipe that holds one page, whose reader (this test) reads nothing until the end.
    const QString fifo = m_dir.filePath(QStringLiteral("stall.fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    QVERIFY(::fcntl(reader, F_SETPIPE_SZ, 4096) > 0);

    QProcess recorder;
    recorder.setProcessEnvironment(wineEnv());
    recorder.setStandardOutputFile(fifo);
    recorder.start(QStringLiteral("wine"), {m_dist + QStringLiteral("/tilt-record.exe"), QStringLiteral("--port"), QStringLiteral("1"),
                                            QStringLiteral("--log-dir"), QStringLiteral("D:\\stall"), QStringLiteral("--csv"),
                                            QStringLiteral("-"), QStringLiteral("--quiet")});
    QVERIFY(recorder.waitForStarted());
    // Every frame sent, and the log has far more records than the pipe holds rows (frames that
    // a loaded machine ran together under Wine are the other tests' to count).
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(sim->trace()).size(), kManyFrames, 60000);
    const auto logLines = [&] {
        const QStringList logs = QDir(dosD(QStringLiteral("stall"))).entryList({QStringLiteral("*.txt")}, QDir::Files);
        QFile f(dosD(QStringLiteral("stall/") + logs.value(0)));
        return logs.isEmpty() || !f.open(QIODevice::ReadOnly) ? 0 : int(crlfLines(f.readAll()).size());
    };
    QTRY_VERIFY_WITH_TIMEOUT(logLines() >= kManyFrames * 3 / 4, 20000);

    ::kill(pid_t(recorder.processId()), SIGINT);
    QVERIFY2(recorder.waitForFinished(30000), "tilt-record did not end with its CSV reader stalled");
    QCOMPARE(recorder.exitCode(), 0);
    const QString said = QString::fromLocal8Bit(recorder.readAllStandardError());
    // "frames F ... csv rows W, waiting 0, csv failures D": every frame's row written or
    // counted as dropped.
    static const QRegularExpression figures(
        QStringLiteral("frames (\\d+) .*csv rows (\\d+), waiting (\\d+), csv failures (\\d+)"));
    const QRegularExpressionMatch m = figures.match(messageLine(said, QStringLiteral("stopped after ")));
    QVERIFY2(m.hasMatch(), qPrintable(said));
    const int written = m.captured(2).toInt();
    QCOMPARE(m.captured(3).toInt(), 0);
    QVERIFY2(m.captured(4).toInt() > 0, qPrintable(said));
    QCOMPARE(written + m.captured(4).toInt(), m.captured(1).toInt());
    QCOMPARE(m.captured(1).toInt(), logLines());
    QVERIFY2(said.contains(QStringLiteral("could not be written to standard output by the end")), qPrintable(said));

    // Every row counted as written is in the pipe, whole, in order.
    QByteArray got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
        got.append(buffer, n);
    ::close(reader);
    const QList<QByteArray> rows = got.split('\n');
    QVERIFY2(rows.size() > written + 1, qPrintable(QString::number(rows.size())));
    QCOMPARE(rows.first() + '\n', csvHeader());
    for (int i = 1; i <= written; ++i)
        QCOMPARE(rows[i].split(',').value(1), QByteArray::number(i));
    QVERIFY(sim->stop());
}

void TestWine::recorderPublishesThroughABrokersAbsence()
{
    constexpr int kManyFrames = 60;
    Broker broker;
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "wine/+/reading", "tst-wine");
    QVERIFY(sub.waitSubscribed());
    std::unique_ptr<SimProcess> sim = startSimOnCom1(QStringLiteral("mqtt"), kManyFrames, 100);
    QVERIFY2(sim, "the simulator did not start on COM1");
    QDir(dosD(QStringLiteral("mqtt"))).removeRecursively();
    QVERIFY(QDir().mkpath(dosD(QStringLiteral("mqtt"))));
    QProcess recorder;
    recorder.setProcessEnvironment(wineEnv());
    recorder.start(QStringLiteral("wine"), {m_dist + QStringLiteral("/tilt-record.exe"), QStringLiteral("--port"), QStringLiteral("1"),
                                            QStringLiteral("--log-dir"), QStringLiteral("D:\\mqtt"), QStringLiteral("--mqtt"),
                                            broker.url(), QStringLiteral("--topic-prefix"), QStringLiteral("wine"),
                                            QStringLiteral("--quiet")});
    QVERIFY(recorder.waitForStarted());
    // Away for a while in the middle of the run: the readings wait and go once it is back.
    QTRY_VERIFY_WITH_TIMEOUT(sub.readings().size() >= 10, 60000);
    QVERIFY(broker.stop());
    QTest::qWait(1500);
    QVERIFY(broker.start());
    QTRY_COMPARE_WITH_TIMEOUT(framesOf(sim->trace()).size(), kManyFrames, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(sub.readings().size() >= kManyFrames, 30000);
    ::kill(pid_t(recorder.processId()), SIGINT);
    QVERIFY(recorder.waitForFinished(30000));
    QCOMPARE(recorder.exitCode(), 0);
    const QString said = QString::fromLocal8Bit(recorder.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("lost; readings wait for it")) && said.contains(QStringLiteral("connected;")),
             qPrintable(said));
    static const QRegularExpression figures(QStringLiteral("frames (\\d+) .*messages sent (\\d+), queued (\\d+), dropped (\\d+)"));
    const QRegularExpressionMatch m = figures.match(messageLine(said, QStringLiteral("stopped after ")));
    QVERIFY2(m.hasMatch(), qPrintable(said));
    QCOMPARE(m.captured(2), m.captured(1));
    QCOMPARE(m.captured(3).toInt() + m.captured(4).toInt(), 0);
    // Each reading reached the subscriber, in order (QoS 1 may bring one twice).
    static const QRegularExpression seq(QStringLiteral("\"seq\":(\\d+)"));
    int next = 1;
    for (const Message &message : sub.readings())
        if (const int n = seq.match(QString::fromUtf8(message.payload)).captured(1).toInt(); n == next)
            ++next;
        else
            QVERIFY2(n < next, qPrintable(QStringLiteral("reading %1 came before %2").arg(n).arg(next)));
    QCOMPARE(next - 1, m.captured(1).toInt());
    QCOMPARE(retainedMessage(broker.port(), "wine/status"), QByteArray("offline"));
    QVERIFY(sim->stop());
}

TestWine::Ran TestWine::runProgram(const QString &program, const QStringList &args, QProcessEnvironment env)
{
    QProcess p;
    p.setProcessEnvironment(env.isEmpty() ? wineEnv() : env);
    p.start(QStringLiteral("wine"), QStringList{m_dist + u'/' + program} + args);
    Ran r;
    r.finished = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

void TestWine::viewPictureDrawsItsText()
{
    // Two runs four days apart, alike but for the dates: their pictures differ in the dates'
    // digits alone, which a platform without fonts draws as the same empty box each.
    QStringList pictures;
    for (const QString &date : {QStringLiteral("2026-12-24"), QStringLiteral("2026-12-28")}) {
        const QString log = m_dir.filePath(QStringLiteral("view-%1.txt").arg(date));
        QFile f(log);
        QVERIFY(f.open(QIODevice::WriteOnly));
        for (int i = 1; i <= 60; ++i)
            f.write(recordLine(i, QString::number(0.1 * i, 'f', 3), QString::number(-0.05 * i, 'f', 3), date,
                               QStringLiteral("14:%1").arg(5 + i / 20, 2, 10, QLatin1Char('0'))));
        f.close();
        pictures << m_dir.filePath(QStringLiteral("view-%1.png").arg(date));
        const Ran r = runProgram(QStringLiteral("tilt-console.exe"),
                                 {QStringLiteral("--view"), QStringLiteral("Z:") + QDir::toNativeSeparators(log),
                                  QStringLiteral("--png"), QStringLiteral("Z:") + QDir::toNativeSeparators(pictures.last())});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    }
    const QImage first(pictures[0]);
    const QImage second(pictures[1]);
    QVERIFY(!first.isNull());
    QCOMPARE(second.size(), first.size());
    QVERIFY2(first != second, "the dates' digits are drawn alike: the picture has no fonts");
}

void TestWine::helpDescribesWindows_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("said");    // each in the text
    QTest::addColumn<QStringList>("notSaid"); // none in it
    const QStringList linux{QStringLiteral("~/"), QStringLiteral(".config"), QStringLiteral("/dev/"), QStringLiteral("X11"),
                            QStringLiteral("SIGHUP"), QStringLiteral("chmod"), QStringLiteral("mqtts"),
                            QStringLiteral("home directory")};
    QTest::newRow("tilt-console") << QStringLiteral("tilt-console.exe")
                                  << QStringList{QStringLiteral("%APPDATA%\\tilt-console\\compass.txt"),
                                                 QStringLiteral("C:\\Program Files\\compass.txt"),
                                                 QStringLiteral("D:\\倾角数据记录.txt"), QStringLiteral("Documents"),
                                                 QStringLiteral("HKCU\\Software\\tilt-console")}
                                  << linux;
    QTest::newRow("tilt-record") << QStringLiteral("tilt-record.exe")
                                 << QStringList{QStringLiteral("COM7"), QStringLiteral("\\\\.\\COM7"),
                                                QStringLiteral("Ctrl+C"), QStringLiteral("Documents"),
                                                QStringLiteral("%LOCALAPPDATA%\\tilt-console\\monitor.ini")}
                                 << linux;
}

void TestWine::helpDescribesWindows()
{
    QFETCH(QString, program);
    QFETCH(QStringList, said);
    QFETCH(QStringList, notSaid);
    // A Chinese-language Windows: code page 936 for what programs write.
    QProcessEnvironment env = wineEnv();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("zh_CN.UTF-8"));
    const Ran r = runProgram(program, {QStringLiteral("--help")}, env);
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, 0);
    const QString text = fromGbk(r.out);
    QVERIFY2(!text.contains(QChar(0xFFFD)) && toGbk(text) == r.out, "not GBK");
    for (const QString &s : said)
        QVERIFY2(text.contains(s), qPrintable(s + QStringLiteral(" not in:\n") + text));
    for (const QString &s : notSaid)
        QVERIFY2(!text.contains(s), qPrintable(s + QStringLiteral(" in:\n") + text));
}

QTEST_GUILESS_MAIN(TestWine)
#include "tst_wine.moc"
