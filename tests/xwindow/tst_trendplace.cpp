// Where the trend window opens on a real X server, and what an alarm does to the stack of the
// console's windows: the console's controls stay reachable.
#include <QtTest>

#include "app/layout.h"
#include "app/windowplacement.h"
#include "protocol/frames.h"
#include "tests/fixtures/ptypair.h"
#include "tests/fixtures/testhome.h"
#include "tests/fixtures/waits.h"
#include "tests/fixtures/xclient.h"
#include "tests/fixtures/xvfb.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

using namespace tilt;
using namespace tilt::test;

namespace {

// Runs the real tilt-console as a child process on one Xvfb server and judges the trend window by
// the geometry, title and stacking order read back from that server. initTestCase starts the
// server that the test functions share; each of them then makes its own TestHome, so no saved
// window position passes from one to another, and ends its console before it returns successfully.
// Windows appear some time after start(), so the cases poll shown() before acting on them. The
// title prefix is all that tells a trend window from the process's other top-level windows.
const QString kTrendPrefix = QStringLiteral("趋势图 — ");

// The console's controls where the X server shows them: the layout table's, in its window.
QList<QRect> controlsAt(const QRect &console)
{
    // Designed positions are offsets from the console's top-left corner; adding that corner gives
    // screen coordinates, which can be compared with the trend window's geometry.
    QList<QRect> controls;
    for (const ControlSpec &c : layoutTable())
        controls.append(QRect(console.topLeft() + QPoint(twipsToPixels(c.left), twipsToPixels(c.top)),
                              QSize(twipsToPixels(c.width), twipsToPixels(c.height))));
    return controls;
}

} // namespace

class TestTrendPlace : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void opensClearOfTheControls();
    void comesBackWhereTheUserLeftIt();
    void alarmKeepsTheConsoleReachable_data();
    void alarmKeepsTheConsoleReachable();

private:
    bool start(QProcess &console, const TestHome &home, const QStringList &args = {});
    bool xdotool(const QStringList &args);
    // The console's window (false) or the trend window (true) of `console` when it is shown.
    XTopLevel shown(const QProcess &console, bool trend);

    Xvfb m_xvfb;
};

void TestTrendPlace::initTestCase()
{
    // A missing tool fails the run instead of skipping it: QFAIL in initTestCase keeps the test
    // functions from running.
    for (const char *tool : {"Xvfb", "xdotool"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(QLatin1String(tool))));
    }
    QString error;
    // opensClearOfTheControls checks against a screen rectangle of this same size, so the two must
    // change together.
    QVERIFY2(m_xvfb.start(&error, QSize(1280, 1024)), qPrintable(error));
}

bool TestTrendPlace::start(QProcess &console, const TestHome &home, const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    // Without this, a platform inherited from the caller, such as offscreen, would keep the
    // windows off the X server.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), home.path());
    // An inherited XDG_CONFIG_HOME would win over HOME, and the console would miss the settings
    // placed in the test's home.
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    console.setProcessEnvironment(env);
    console.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    console.start(binDir() + QStringLiteral("/tilt-console"), args);
    // True means only that the process runs, not that it has a window yet.
    return console.waitForStarted();
}

bool TestTrendPlace::xdotool(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    // The exit code means something only after a normal exit, so a crash and a timeout are ruled
    // out first.
    return p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

XTopLevel TestTrendPlace::shown(const QProcess &console, bool trend)
{
    for (const XTopLevel &w : topLevelsOf(m_xvfb.display(), console.processId())) {
        // With `trend` false this takes the first viewable window whose title lacks the prefix.
        // When nothing matches, the empty result's id of 0 tells callers that the window is not
        // shown.
        if (w.viewable && w.title.startsWith(kTrendPrefix) == trend)
            return w;
    }
    return {};
}

void TestTrendPlace::opensClearOfTheControls()
{
    // On a screen with room beside the console, the trend window covers none of its controls
    // and lies wholly on the screen.
    TestHome home;
    QProcess console;
    QVERIFY(start(console, home, {QStringLiteral("--trend")}));
    XTopLevel window, trend;
    QVERIFY(waitUntil([&] { return (window = shown(console, false)).id && (trend = shown(console, true)).id; }, kWaitMs));
    QTest::qWait(300);
    // Both are read again after the pause, since a window may still be moved just after it becomes
    // viewable.
    window = shown(console, false);
    trend = shown(console, true);
    QVERIFY2(QRect(0, 0, 1280, 1024).contains(trend.geometry), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(trend.geometry.x()).arg(trend.geometry.y()).arg(trend.geometry.width()).arg(trend.geometry.height())));
    QCOMPARE(controlsCovered(trend.geometry, controlsAt(window.geometry)), 0);
    console.terminate();
    QVERIFY(console.waitForFinished(kWaitMs));
}

void TestTrendPlace::comesBackWhereTheUserLeftIt()
{
    TestHome home;
    QPoint left(60, 200);
    // Both runs use one home. The second never moves the window, so it can find the place only
    // through what the first run's console saved.
    for (int run = 0; run < 2; ++run) {
        QProcess console;
        QVERIFY(start(console, home, {QStringLiteral("--trend")}));
        XTopLevel trend;
        QVERIFY(waitUntil([&] { return (trend = shown(console, true)).id != 0; }, kWaitMs));
        if (run == 0) {
            // Moved by the user, well after it opened.
            QTest::qWait(1000);
            QVERIFY(xdotool({QStringLiteral("windowmove"), QString::number(trend.id), QString::number(left.x()),
                             QString::number(left.y())}));
            QVERIFY(waitUntil([&] { return shown(console, true).geometry.topLeft() == left; }, kWaitMs));
            QTest::qWait(200);
            // Asks the window to close, as its close box would, while the console itself keeps
            // running.
            QVERIFY(sendDeleteWindow(m_xvfb.display(), trend.id));
            QVERIFY(waitUntil([&] { return shown(console, true).id == 0; }, kWaitMs));
        } else {
            QTest::qWait(300);
            QCOMPARE(shown(console, true).geometry.topLeft(), left);
        }
        console.terminate();
        QVERIFY(console.waitForFinished(kWaitMs));
    }
}

void TestTrendPlace::alarmKeepsTheConsoleReachable_data()
{
    // The trend window was left over the console by the user; it is hidden when the alarm
    // comes, or open below the console that the user raised.
    QTest::addColumn<bool>("openBefore");
    QTest::newRow("hidden") << false;
    QTest::newRow("open, below the console") << true;
}

void TestTrendPlace::alarmKeepsTheConsoleReachable()
{
    QFETCH(bool, openBefore);
    TestHome home;
    PtyPair pty;
    QVERIFY(home.linkPort(1, pty.slavePath()));
    {
        // The inner block closes both files, which writes out their buffers before the console
        // starts and reads them.
        QFile settings(home.configDir() + QStringLiteral("/tilt-console.conf"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[trend]\npos=@Point(20 20)\n");
        QFile monitor(home.configDir() + QStringLiteral("/monitor.ini"));
        QVERIFY(monitor.open(QIODevice::WriteOnly));
        // The section matches port 1 and address 2 of the frames below. With a reference of 0, X
        // at 3.000° deviates by 3°, over 2.5°, and a delay of 0 adds no waiting time.
        monitor.write("[sensor COM1 2]\nreference = 0.0000, 0.0000\nx.warning = 2.5\nx.delay = 0\n");
    }
    QProcess console;
    QVERIFY(start(console, home, openBefore ? QStringList{QStringLiteral("--trend")} : QStringList{}));
    XTopLevel window;
    QVERIFY(waitUntil([&] { return (window = shown(console, false)).id != 0; }, kWaitMs));
    if (openBefore) {
        QVERIFY(waitUntil([&] { return shown(console, true).id != 0; }, kWaitMs));
        QVERIFY(xdotool({QStringLiteral("windowraise"), QString::number(window.id)}));
    }
    QTest::qWait(300);
    const QPoint lx = designedCentre("LX_shuchu");
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window.id),
                     QString::number(lx.x()), QString::number(lx.y()), QStringLiteral("click"), QStringLiteral("1")}));
    // Receiving the button's seven bytes shows that the click landed and the port is open before
    // any measurement is sent.
    QCOMPARE(pty.receive(7, kWaitMs).size(), 7);
    // X at 3°, past the warning at 2.5°.
    MeasurementValues v;
    v.address = 2;
    v.command = 0xA1;
    v.xMilliDeg = 3000;
    const auto frame = measurementFrame(v);
    const QByteArray bytes(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(pty.send(bytes));
        QTest::qWait(60);
    }
    XTopLevel trend;
    // In the "open" case this holds at once, so the pause after it is what gives the alarm time to
    // change the stack.
    QVERIFY2(waitUntil([&] { return (trend = shown(console, true)).id != 0; }, kWaitMs), "the alarm did not show the trend window");
    QTest::qWait(300);
    // The trend window covers the console where the user left it; the console is above it.
    QVERIFY(controlsCovered(shown(console, true).geometry, controlsAt(window.geometry)) > 0);
    const QList<XTopLevel> stack = topLevelsOf(m_xvfb.display(), console.processId());
    // The list runs from bottom to top: with the trend window at 0 and the console at 1, the
    // console is above. A console that is not found stays at -1 and fails the check.
    qsizetype consoleAt = -1, trendAt = -1;
    for (qsizetype i = 0; i < stack.size(); ++i) {
        if (stack[i].id == window.id)
            consoleAt = i;
        if (stack[i].id == trend.id)
            trendAt = i;
    }
    QVERIFY2(consoleAt > trendAt, "the trend window was raised over the console");
    console.terminate();
    QVERIFY(console.waitForFinished(kWaitMs));
}

// The test process opens no window of its own, so it needs no display or GUI application object.
QTEST_GUILESS_MAIN(TestTrendPlace)
#include "tst_trendplace.moc"
