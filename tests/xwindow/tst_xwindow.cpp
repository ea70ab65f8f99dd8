// The console as an operator meets it: the real program in a real X window, clicked with the
// mouse at the designed places of its buttons, writing to a pseudo-terminal that plays port 1.
#include <QtTest>

#include "app/layout.h"
#include "log/recordformat.h"
#include "protocol/commandtable.h"
#include "protocol/frames.h"
#include "tests/e2e/simrig.h"
#include "tests/fixtures/ptypair.h"
#include "tests/fixtures/testhome.h"
#include "tests/fixtures/xclient.h"
#include "tests/fixtures/xvfb.h"

#include <QProcess>
#include <QStandardPaths>

using namespace tilt;
using tilt::test::PtyPair;
using tilt::test::SimProcess;
using tilt::test::TestHome;
using tilt::test::Xvfb;
using tilt::test::XProperty;
using tilt::test::sendDeleteWindow;
using tilt::test::xProperty;

namespace {

const QString kCaption = QStringLiteral("倾角仪控制台");

template <std::size_t N>
QByteArray bytes(const std::array<std::uint8_t, N> &a)
{
    return QByteArray(reinterpret_cast<const char *>(a.data()), qsizetype(N));
}

} // namespace

class TestXWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void titleFromTheCaptionFile();
    void captionOnTheRealWindow_data();
    void captionOnTheRealWindow();
    void windowClassNamesTheDesktopEntry();
    void mouseClicksWriteFrames_data();
    void mouseClicksWriteFrames();
    void addressTypedAndWritten();
    void screenshot();
    void trendWindowOpens_data();
    void trendWindowOpens();
    void everyFrameWhileTheWindowIsBusy();

private:
    QByteArray xdotool(const QStringList &args, bool *ok = nullptr);
    // The first window that `xdotool search` with `searchArgs` finds, waiting up to 15 s for
    // one; empty when none came.
    QString firstWindow(const QStringList &searchArgs);
    // Clicks `button` at `p` in `window` as a mouse does; false when xdotool failed.
    bool click(const QString &window, const QPoint &p, const char *button = "1");
    void clickAt(const QPoint &p);
    // Starts tilt-console on the test's X server with `home` as its HOME.
    bool startConsole(QProcess &console, const QString &home, const QStringList &args = {});
    QByteArray written(int atLeast);

    TestHome m_home;
    PtyPair m_pty;
    Xvfb m_xvfb;
    QProcess m_console;
    QString m_window;
};

void TestXWindow::initTestCase()
{
    for (const char *tool : {"Xvfb", "xdotool"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(QLatin1String(tool))));
    }
    QVERIFY(m_home.linkPort(1, m_pty.slavePath()));
    QVERIFY(m_home.writeCaptionFile(toGbk(kCaption + QStringLiteral("\r\n"))));

    QString error;
    QVERIFY2(m_xvfb.start(&error), qPrintable(error));

    QVERIFY(startConsole(m_console, m_home.path()));

    // The window is looked for by its caption, which only the caption file can have given it.
    m_window = firstWindow({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), kCaption});
    QVERIFY(!m_window.isEmpty());
    // Clicks before the window is mapped and drawn would be lost.
    QTest::qWait(300);
}

void TestXWindow::cleanupTestCase()
{
    if (m_console.state() == QProcess::Running) {
        m_console.terminate();
        if (!m_console.waitForFinished(3000))
            m_console.kill();
    }
    m_console.waitForFinished(3000);
}

QByteArray TestXWindow::xdotool(const QStringList &args, bool *ok)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    const bool done = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = done;
    return p.readAllStandardOutput();
}

QString TestXWindow::firstWindow(const QStringList &searchArgs)
{
    QDeadlineTimer deadline(15000);
    for (;;) {
        const QString window = QString::fromLatin1(xdotool(searchArgs).split('\n').value(0).trimmed());
        if (!window.isEmpty() || deadline.hasExpired())
            return window;
        QTest::qWait(50);
    }
}

bool TestXWindow::click(const QString &window, const QPoint &p, const char *button)
{
    bool ok = false;
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(p.x()),
             QString::number(p.y()), QStringLiteral("click"), QLatin1String(button)}, &ok);
    return ok;
}

void TestXWindow::clickAt(const QPoint &p)
{
    QVERIFY(click(m_window, p));
}

bool TestXWindow::startConsole(QProcess &console, const QString &home, const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), home);
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    console.setProcessEnvironment(env);
    console.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    console.start(test::binDir() + QStringLiteral("/tilt-console"), args);
    return console.waitForStarted();
}

QByteArray TestXWindow::written(int atLeast)
{
    return m_pty.receive(atLeast, 5000);
}

void TestXWindow::titleFromTheCaptionFile()
{
    QCOMPARE(QString::fromUtf8(xdotool({QStringLiteral("getwindowname"), m_window}).trimmed()), kCaption);
    // Fixed size: the client area is the designed 585 x 417.
    const QByteArray geometry = xdotool({QStringLiteral("getwindowgeometry"), m_window});
    QVERIFY2(geometry.contains("585x417"), geometry.constData());
}

void TestXWindow::captionOnTheRealWindow_data()
{
    // What the caption file holds: no file at all, a folder in its place, or these bytes.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("caption");
    QTest::newRow("no file") << "none" << QByteArray() << QStringLiteral("Mirolent（0.01）");
    QTest::newRow("a folder in its place") << "folder" << QByteArray() << QStringLiteral("Mirolent（0.01）");
    QTest::newRow("empty file") << "file" << QByteArray() << QString();
    QTest::newRow("only line ends") << "file" << QByteArray("\r\n\n") << QString();
    QTest::newRow("two lines joined") << "file" << QByteArray("AB\r\nCD\r\n") << QStringLiteral("ABCD");
    QTest::newRow("GBK lines") << "file" << toGbk(QStringLiteral("倾角\r\n控制台")) << QStringLiteral("倾角控制台");
    QTest::newRow("UTF-8 with BOM") << "file" << QByteArray("\xEF\xBB\xBF") + QStringLiteral("倾角 Ω").toUtf8()
                                    << QStringLiteral("倾角 Ω");
    QTest::newRow("long UTF-8, cut in a character") << "file" << QString(30000, u'倾').toUtf8() << QString(21845, u'倾');
}

// Each case is a console of its own, started on the test's X server; the title is read from
// the X server, where Qt's name for an untitled window would show.
void TestXWindow::captionOnTheRealWindow()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, file);
    QFETCH(QString, caption);

    TestHome home;
    QVERIFY(home.linkPort(1, home.path() + QStringLiteral("/no-such-device")));
    if (kind == u"file")
        QVERIFY(home.writeCaptionFile(file));
    else if (kind == u"folder")
        QVERIFY(QDir().mkpath(home.configDir() + QStringLiteral("/compass.txt")));

    QProcess console;
    QVERIFY(startConsole(console, home.path()));
    // Every condition, not any one: the console of initTestCase has a window of the same name.
    const QString window = firstWindow({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--pid"), QString::number(console.processId())});
    QVERIFY(!window.isEmpty());

    const quint32 id = window.toUInt();
    const XProperty netName = xProperty(m_xvfb.display(), id, "_NET_WM_NAME");
    const XProperty name = xProperty(m_xvfb.display(), id, "WM_NAME");
    QCOMPARE(netName.type, QByteArray("UTF8_STRING"));
    QCOMPARE(QString::fromUtf8(netName.value), caption);
    // WM_NAME is Latin-1 when the caption is, else compound text, which names the same.
    if (caption.isEmpty())
        QCOMPARE(name.value, QByteArray());
    else if (name.type == "STRING")
        QCOMPARE(QString::fromLatin1(name.value), caption);
    else
        QVERIFY2(name.type == "COMPOUND_TEXT" && !name.value.isEmpty(), name.type.constData());
    QCOMPARE(QString::fromUtf8(xdotool({QStringLiteral("getwindowname"), window}).chopped(1)), caption);

    console.terminate();
    QVERIFY(console.waitForFinished(10000));
    QCOMPARE(console.exitCode(), 0);
}

void TestXWindow::windowClassNamesTheDesktopEntry()
{
    // Desktops find the window's menu entry and icon by the class part of WM_CLASS.
    const XProperty wmClass = xProperty(m_xvfb.display(), m_window.toUInt(), "WM_CLASS");
    QCOMPARE(wmClass.type, QByteArray("STRING"));
    QCOMPARE(wmClass.value, "tilt-console" + QByteArray(1, '\0') + qgetenv("TILT_APP_ID") + '\0');
}

void TestXWindow::mouseClicksWriteFrames_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QByteArray>("frame");
    for (const CommandSpec &c : commandTable()) {
        if (!c.enabled || c.code == kWriteAddressCode)
            continue;
        const QByteArray name(c.button.data(), qsizetype(c.button.size()));
        QTest::newRow(name.constData()) << name << bytes(commandFrame(2, c.code));
    }
    // A disabled button takes the click and sends nothing; the next frame is the next button's.
    QTest::newRow("X_zuida (disabled)") << QByteArray("X_zuida") << QByteArray();
}

void TestXWindow::mouseClicksWriteFrames()
{
    QFETCH(QByteArray, button);
    QFETCH(QByteArray, frame);
    clickAt(designedCentre(button.constData()));
    if (frame.isEmpty()) {
        QTest::qWait(200);
        QCOMPARE(m_pty.drain(), QByteArray());
        return;
    }
    QCOMPARE(written(frame.size()).toHex(' '), frame.toHex(' '));
}

void TestXWindow::addressTypedAndWritten()
{
    clickAt(designedCentre("Text2"));
    bool ok = false;
    xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+a"),
             QStringLiteral("BackSpace"), QStringLiteral("5")}, &ok);
    QVERIFY(ok);
    clickAt(designedCentre("Dizhi"));
    QCOMPARE(written(8).toHex(' '), QByteArray("aa aa 05 05 ff 05 fa 00"));
    clickAt(designedCentre("sudu1"));
    QCOMPARE(written(7), bytes(commandFrame(5, 0x01)));
}

void TestXWindow::screenshot()
{
    // Kept beside the test's build for a look; not compared.
    if (QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty())
        QSKIP("ImageMagick's import is not installed");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    p.setProcessEnvironment(env);
    const QString out = QDir::currentPath() + QStringLiteral("/tst_xwindow.png");
    p.start(QStringLiteral("import"), {QStringLiteral("-window"), m_window, out});
    QVERIFY(p.waitForFinished(15000));
    QVERIFY(QFileInfo(out).size() > 0);
}

void TestXWindow::trendWindowOpens_data()
{
    // How it is opened, and a button clicked first (its frame drained), so that the focus is on
    // it and a key or a right click that reached it would send its frame again.
    // And how the console is ended: by its close box, or by SIGTERM.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("focusFirst");
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("F2 in the port number box") << "F2" << QByteArray("Text1") << true;
    QTest::newRow("F2 on a focused button") << "F2" << QByteArray("Danci") << false;
    QTest::newRow("right click on a button") << "right:Danci" << QByteArray("Danci") << true;
    QTest::newRow("right click on a label") << "right:Label22" << QByteArray() << false;
    QTest::newRow("--trend at start-up") << "--trend" << QByteArray() << true;
}

// Each case is a console of its own on a pty of its own; the trend window is found on the X
// server by its title.
void TestXWindow::trendWindowOpens()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, focusFirst);
    QFETCH(bool, closeBox);

    TestHome home;
    PtyPair pty;
    QVERIFY(home.linkPort(1, pty.slavePath()));
    QVERIFY(home.writeCaptionFile(toGbk(kCaption + QStringLiteral("\r\n"))));
    QProcess console;
    QVERIFY(startConsole(console, home.path(), how == u"--trend" ? QStringList{how} : QStringList{}));
    // Every condition, not any one: the console of initTestCase has a window of the same name.
    const QString window = firstWindow({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--pid"), QString::number(console.processId()), QStringLiteral("--name"),
                                        QLatin1Char('^') + kCaption + QLatin1Char('$')});
    QVERIFY(!window.isEmpty());
    QTest::qWait(300);
    const auto at = [&](const char *name, const char *button) { QVERIFY(click(window, designedCentre(name), button)); };
    if (!focusFirst.isEmpty()) {
        at(focusFirst.constData(), "1");
        if (focusFirst == "Danci")
            QCOMPARE(pty.receive(7, 5000), bytes(commandFrame(2, 0xA0)));
    }

    const QStringList trendByTitle = {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                      QStringLiteral("^趋势图 — ") + kCaption + QLatin1Char('$')};
    const auto trendWindows = [&] {
        return QString::fromLatin1(xdotool(trendByTitle)).split(u'\n', Qt::SkipEmptyParts);
    };
    bool ok = false;
    if (how == u"F2") {
        xdotool({QStringLiteral("key"), QStringLiteral("F2")}, &ok);
        QVERIFY(ok);
    } else if (how.startsWith(u"right:")) {
        at(how.mid(6).toLatin1().constData(), "3");
        QTest::qWait(500);
        // The menu has the keyboard: its one entry.
        xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")}, &ok);
        QVERIFY(ok);
    }
    QTRY_COMPARE_WITH_TIMEOUT(trendWindows().size(), 1, 15000);
    // It belongs to the console's desktop entry, as the main window does.
    const XProperty wmClass = xProperty(m_xvfb.display(), trendWindows().constFirst().toUInt(), "WM_CLASS");
    QCOMPARE(wmClass.value, "tilt-console" + QByteArray(1, '\0') + qgetenv("TILT_APP_ID") + '\0');
    if (how == u"F2") {
        // Again: the one window is raised, no second one opens.
        xdotool({QStringLiteral("key"), QStringLiteral("F2")}, &ok);
        QTest::qWait(500);
        QCOMPARE(trendWindows().size(), 1);
    }

    // The designed window is as it was: no button was triggered, same size, same title.
    QTest::qWait(200);
    QCOMPARE(pty.drain().toHex(' '), QByteArray());
    QVERIFY(xdotool({QStringLiteral("getwindowgeometry"), window}).contains("585x417"));
    QCOMPARE(QString::fromUtf8(xdotool({QStringLiteral("getwindowname"), window}).trimmed()), kCaption);

    // The console's end closes it: the close box of the console's window ends the program while
    // the trend window is open, as a quit signal does.
    if (closeBox) {
        QVERIFY(sendDeleteWindow(m_xvfb.display(), window.toUInt()));
    } else
        console.terminate();
    QVERIFY(console.waitForFinished(10000));
    QCOMPARE(console.exitCode(), 0);
    QCOMPARE(trendWindows().size(), 0);
}

// What an operator does with the window while the sensor streams: the trend window's save
// dialog opened and closed again and again, the windows moved and resized. The console reads the
// line on a thread of its own, so none of it loses or cuts a frame.
void TestXWindow::everyFrameWhileTheWindowIsBusy()
{
    constexpr int kFrames = 200;
    TestHome home;
    QVERIFY(home.writeCaptionFile(toGbk(kCaption + QStringLiteral("\r\n"))));
    SimProcess sim(home.portsDir() + QStringLiteral("/COM1"), home.path() + QStringLiteral("/sim"),
                   QStringList{QStringLiteral("--pace"), QStringLiteral("byte"), QStringLiteral("--period-ms"), QStringLiteral("22"),
                               QStringLiteral("--max-frames"), QString::number(kFrames)});
    QVERIFY(sim.isReady());
    QProcess console;
    QVERIFY(startConsole(console, home.path()));
    const QString window = firstWindow({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--pid"), QString::number(console.processId()), QStringLiteral("--name"),
                                        QLatin1Char('^') + kCaption + QLatin1Char('$')});
    QVERIFY(!window.isEmpty());
    QTest::qWait(300);
    QVERIFY(click(window, designedCentre("LX_shuchu")));
    QTRY_VERIFY_WITH_TIMEOUT(sim.stats().value(QStringLiteral("frames")) > 5, 10000);
    // The trend window, as an operator opens it: F2 in the console's window.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window, QStringLiteral("key"), QStringLiteral("F2")});
    const QString trend = firstWindow({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                       QStringLiteral("--pid"), QString::number(console.processId()), QStringLiteral("--name"),
                                       QStringLiteral("^趋势图")});
    QVERIFY(!trend.isEmpty());
    QTest::qWait(300);

    bool ok = false;
    for (int i = 0; i < 4; ++i) {
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), trend}, &ok);
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), trend, QStringLiteral("key"), QStringLiteral("ctrl+e")}, &ok);
        QVERIFY(ok);
        const QString dialog = firstWindow({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                            QString::number(console.processId()), QStringLiteral("--name"), QStringLiteral("^导出CSV$")});
        QVERIFY2(!dialog.isEmpty(), "the save dialog did not show");
        QTest::qWait(250);
        // Escape where the focus is, the dialog's own, again until it has gone.
        const auto dialogOpen = [&] {
            return !xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                             QString::number(console.processId()), QStringLiteral("--name"), QStringLiteral("^导出CSV$")})
                        .trimmed()
                        .isEmpty();
        };
        QDeadlineTimer closing(10000);
        while (dialogOpen() && !closing.hasExpired()) {
            xdotool({QStringLiteral("key"), QStringLiteral("Escape")}, &ok);
            QTest::qWait(200);
        }
        QVERIFY2(!dialogOpen(), "the save dialog did not close on Escape");
        // A move of the console's window and a resize of the trend window between the dialogs.
        xdotool({QStringLiteral("windowmove"), window, QString::number(20 + 40 * i), QString::number(30 + 20 * i)}, &ok);
        xdotool({QStringLiteral("windowsize"), trend, QString::number(700 + 60 * i), QString::number(500 + 30 * i)}, &ok);
    }

    // Every frame the sensor sent is in the log.
    const auto stats = [&] { return sim.stats(); };
    QTRY_VERIFY_WITH_TIMEOUT(stats().value(QStringLiteral("frames")) == kFrames && stats().value(QStringLiteral("streaming"), 1) == 0,
                             30000);
    const QString log = home.path() + QStringLiteral("/倾角数据记录.txt");
    const auto records = [&] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count("\r\n") : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(records(), kFrames, 10000);
    console.terminate();
    QVERIFY(console.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestXWindow)
#include "tst_xwindow.moc"
