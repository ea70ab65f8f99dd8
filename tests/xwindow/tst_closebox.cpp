// The close box, as a window manager sends it (WM_DELETE_WINDOW), to consoles started many
// times over: idle right after the start, after 保存文件, with the trend window shown, shown and
// closed again, and opened at start-up, and the trend window's own close box. Consoles start
// side by side, each on an X server of its own, so that the pointer and the keyboard of one
// are not another's and the many starts cost little time.
#include <QtTest>

#include "app/layout.h"
#include "tests/fixtures/ptypair.h"
#include "tests/fixtures/testhome.h"
#include "tests/fixtures/waits.h"
#include "tests/fixtures/xclient.h"
#include "tests/fixtures/xvfb.h"

#include <QProcess>
#include <QStandardPaths>

#include <memory>
#include <vector>

using namespace tilt;
using namespace tilt::test;

namespace {

constexpr int kSideBySide = 6;
const QString kTrendPrefix = QStringLiteral("趋势图 — ");

// One console on one X server, with a home and a port of its own.
struct Run {
    QString display;
    TestHome home;
    PtyPair pty;
    QProcess console;
    quint32 window = 0;
    quint32 trend = 0;

    // The console's window, or the trend window, when the X server shows it.
    quint32 shown(bool trendWindow) const
    {
        for (const XTopLevel &w : topLevelsOf(display, console.processId())) {
            if (w.viewable && w.title.startsWith(kTrendPrefix) == trendWindow)
                return w.id;
        }
        return 0;
    }
    bool xdotool(const QStringList &args) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), args);
        return p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    bool click(const char *control) const
    {
        const QPoint p = designedCentre(control);
        return xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                        QString::number(p.x()), QString::number(p.y()), QStringLiteral("click"), QStringLiteral("1")});
    }
};

// QProcess::waitForFinished is false for a process that ended before the call.
bool finished(QProcess &p, int timeoutMs)
{
    return p.state() == QProcess::NotRunning || p.waitForFinished(timeoutMs);
}

} // namespace

class TestCloseBox : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void closeBoxEndsEveryStart_data();
    void closeBoxEndsEveryStart();

private:
    std::vector<std::unique_ptr<Xvfb>> m_servers;
};

void TestCloseBox::initTestCase()
{
    for (const char *tool : {"Xvfb", "xdotool"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(QLatin1String(tool))));
    }
    for (int i = 0; i < kSideBySide; ++i) {
        auto server = std::make_unique<Xvfb>();
        QString error;
        QVERIFY2(server->start(&error), qPrintable(error));
        m_servers.push_back(std::move(server));
    }
}

void TestCloseBox::closeBoxEndsEveryStart_data()
{
    // What the operator did before the close box, how long the console stood idle after its
    // window came up, whose close box is clicked, and how many rounds of side-by-side starts.
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("idleMs");
    QTest::addColumn<bool>("trendBox");
    QTest::addColumn<int>("rounds");
    QTest::newRow("idle, at once") << "" << 0 << false << 2;
    QTest::newRow("idle, after 300 ms") << "" << 300 << false << 1;
    QTest::newRow("after 保存文件") << "save" << 0 << false << 1;
    QTest::newRow("trend window shown by F2") << "F2" << 0 << false << 1;
    QTest::newRow("trend window shown and closed") << "F2 close" << 0 << false << 1;
    QTest::newRow("--trend") << "--trend" << 0 << false << 1;
    QTest::newRow("--trend, the trend window's box") << "--trend" << 0 << true << 1;
    QTest::newRow("--trend, its box after 300 ms") << "--trend" << 300 << true << 1;
}

void TestCloseBox::closeBoxEndsEveryStart()
{
    QFETCH(QString, before);
    QFETCH(int, idleMs);
    QFETCH(bool, trendBox);
    QFETCH(int, rounds);

    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<Run>> runs;
        for (const auto &server : m_servers) {
            auto run = std::make_unique<Run>();
            run->display = server->display();
            QVERIFY(run->home.linkPort(1, run->pty.slavePath()));
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), run->display);
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            env.insert(QStringLiteral("HOME"), run->home.path());
            env.remove(QStringLiteral("XDG_CONFIG_HOME"));
            run->console.setProcessEnvironment(env);
            run->console.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            run->console.start(binDir() + QStringLiteral("/tilt-console"),
                               before == u"--trend" ? QStringList{before} : QStringList{});
            QVERIFY(run->console.waitForStarted());
            runs.push_back(std::move(run));
        }
        for (const auto &run : runs) {
            QVERIFY(waitUntil([&] { return (run->window = run->shown(false)) != 0; }, kWaitMs));
            if (before == u"--trend")
                QVERIFY(waitUntil([&] { return (run->trend = run->shown(true)) != 0; }, kWaitMs));
        }
        if (idleMs > 0)
            QTest::qWait(idleMs);
        for (const auto &run : runs) {
            if (before == u"save") {
                QVERIFY(run->click("WJ_baocun"));
            } else if (before.startsWith(u"F2")) {
                QVERIFY(run->click("Text1"));
                QVERIFY(run->xdotool({QStringLiteral("key"), QStringLiteral("F2")}));
            }
        }
        for (const auto &run : runs) {
            if (before.startsWith(u"F2"))
                QVERIFY(waitUntil([&] { return (run->trend = run->shown(true)) != 0; }, kWaitMs));
            if (before == u"F2 close") {
                QVERIFY(sendDeleteWindow(run->display, run->trend));
                QVERIFY2(waitUntil([&] { return run->shown(true) == 0; }, kWaitMs), "the trend window stayed");
            }
        }

        for (const auto &run : runs)
            QVERIFY(sendDeleteWindow(run->display, trendBox ? run->trend : run->window));
        int ignored = 0;
        for (const auto &run : runs) {
            if (trendBox) {
                // Only the trend window goes; the console goes on until its own end.
                if (!waitUntil([&] { return run->shown(true) == 0; }, 5000))
                    ++ignored;
                QCOMPARE(run->console.state(), QProcess::Running);
                run->console.terminate();
            } else if (!finished(run->console, 5000)) {
                ++ignored;
                run->console.kill();
            }
            QVERIFY(finished(run->console, kWaitMs));
            if (ignored == 0)
                QCOMPARE(run->console.exitCode(), 0);
        }
        QVERIFY2(ignored == 0, qPrintable(QStringLiteral("the close box was ignored in %1 of %2 starts (round %3)")
                                               .arg(ignored).arg(runs.size()).arg(round + 1)));
    }
}

QTEST_GUILESS_MAIN(TestCloseBox)
#include "tst_closebox.moc"
