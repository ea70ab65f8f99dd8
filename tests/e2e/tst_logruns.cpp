// Runs of the console as separate processes in one HOME, each against a simulated sensor of
// its own: a console killed in the middle of a stream and started again, and two consoles that
// log at once. The consoles are this program started again with --console N: the window
// offscreen, port N, the continuous output asked for at the fastest speed, ended by SIGTERM as
// the operator's quit signal ends it.
#include <QtTest>

#include "base/quitsignals.h"
#include "app/mainwindow.h"
#include "log/recordformat.h"
#include "tests/e2e/simrig.h"
#include "tests/fixtures/filelines.h"

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>

using namespace tilt;
using namespace tilt::test;

namespace {

// The console of one run: prints "ready <working log>" once it asked for output, and at its
// end "blocks <15-byte blocks> <other blocks>".
int runConsole(int argc, char *argv[], int port)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
    installFontSubstitutions();
    qint64 frames = 0, others = 0;
    {
        Vestrana window;
        window.startUp();
        window.show();
        Console &console = window.console();
        QObject::connect(&console.receiver(), &LineReceiver::frameReceived, &window, [&] { ++frames; });
        QObject::connect(&console.receiver(), &LineReceiver::blockDropped, &window, [&] { ++others; });
        if (port != 1) {
            console.portNumberEdited();
            console.togglePort(QString::number(port));
        }
        console.click("sudu5", QString());
        console.click("LX_shuchu", QString());
        onQuitSignal([&window] { window.close(); });
        std::printf("ready %s\n", qPrintable(console.log().workingPath()));
        std::fflush(stdout);
        app.exec();
    }
    std::printf("blocks %lld %lld\n", static_cast<long long>(frames), static_cast<long long>(others));
    return 0;
}

// A console started as another process in `home`.
class ConsoleProcess {
public:
    ConsoleProcess(const TestHome &home, int port)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        m_process.setProcessEnvironment(env);
        m_process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--console"), QString::number(port)});
        QDeadlineTimer deadline(kWaitMs);
        while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
            m_process.waitForReadyRead(50);
        const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
        if (line.startsWith(QLatin1String("ready ")))
            m_logPath = line.mid(6);
    }
    ~ConsoleProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    QString logPath() const { return m_logPath; }
    qint64 pid() const { return m_process.processId(); }
    bool kill9()
    {
        ::kill(pid_t(m_process.processId()), SIGKILL);
        return m_process.waitForFinished(kWaitMs);
    }
    // SIGTERM: the console ends as its close box ends it. The 15-byte blocks it read, and the
    // other blocks; -1 when it did not end.
    std::pair<qint64, qint64> quit()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(kWaitMs))
            return {-1, -1};
        m_stderr = QString::fromLocal8Bit(m_process.readAllStandardError());
        const QStringList words = QString::fromLocal8Bit(m_process.readAllStandardOutput()).split(u' ');
        if (words.size() != 3 || words[0] != QLatin1String("blocks"))
            return {-1, -1};
        return {words[1].trimmed().toLongLong(), words[2].trimmed().toLongLong()};
    }
    QString errors() const { return m_stderr; }

private:
    QProcess m_process;
    QString m_logPath;
    QString m_stderr;
};

// Every line is a whole record, numbered from 1 without a gap, with the angles `x` and `y`.
QString recordsMismatch(const QList<QByteArray> &lines, const QString &x, const QString &y)
{
    const QByteArray angles = toGbk(QStringLiteral("X轴：") + x + QStringLiteral("  Y轴：") + y + QStringLiteral("  "));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray number = QByteArray::number(i + 1).leftJustified(6, ' ');
        if (!lines[i].startsWith(number + angles) || !lines[i].endsWith('\r'))
            return QStringLiteral("line %1 is \"%2\"").arg(i + 1).arg(fromGbk(lines[i]));
    }
    return QString();
}

} // namespace

class TestLogRuns : public QObject {
    Q_OBJECT
private slots:
    void killedMidStreamThenStartedAgain();
    void twoConsolesInOneHome();
};

void TestLogRuns::killedMidStreamThenStartedAgain()
{
    TestHome home;
    QTemporaryDir records;
    SimProcess sim(home.portsDir() + QStringLiteral("/COM1"), records.path(),
                   {QStringLiteral("--pace"), QStringLiteral("frame"), QStringLiteral("--angles"), QStringLiteral("1.5,-0.25")});
    QVERIFY(sim.isReady());
    const QString working = home.path() + QStringLiteral("/倾角数据记录.txt");
    QByteArray before;
    {
        ConsoleProcess first(home, 1);
        QCOMPARE(first.logPath(), working);
        QVERIFY(spinUntil([&] { return fileLines(working).size() >= 30; }));
        QVERIFY(first.kill9());
        before = fileBytes(working);
    }
    QVERIFY(sim.stop());
    const QList<QByteArray> lines = before.split('\n');
    QVERIFY(lines.size() > 30);
    // What the file holds ends with a whole record: every record is written in one piece.
    QVERIFY(before.endsWith("\r\n"));
    const QString mismatch = recordsMismatch(fileLines(working), QStringLiteral("1.500"), QStringLiteral("-0.250"));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY(qsizetype(sim.trace().size()) >= lines.size() - 1);

    // The next start keeps every record of the killed run, says where, and starts empty.
    ConsoleProcess second(home, 1);
    QCOMPARE(second.logPath(), working);
    QVERIFY(second.quit().first >= 0);
    const QRegularExpression said(QStringLiteral("the records an earlier run left in (.+) are kept in (.+)\\n"));
    const QRegularExpressionMatch m = said.match(second.errors());
    QVERIFY2(m.hasMatch(), qPrintable(second.errors()));
    QCOMPARE(m.captured(1), working);
    const QString kept = m.captured(2);
    QVERIFY2(QFileInfo(kept).fileName().startsWith(QStringLiteral("倾角数据记录 未结束 ")), qPrintable(kept));
    QFile keptFile(kept);
    QVERIFY(keptFile.open(QIODevice::ReadOnly));
    QCOMPARE(keptFile.readAll(), before);
    QCOMPARE(QFileInfo(working).size(), 0);
}

void TestLogRuns::twoConsolesInOneHome()
{
    // Two sensors on two ports, two consoles in one home: each holds a working log of its own.
    constexpr int kFrames = 100;
    TestHome home;
    QTemporaryDir records;
    const QStringList paced{QStringLiteral("--pace"), QStringLiteral("frame"), QStringLiteral("--max-frames"), QString::number(kFrames)};
    SimProcess simA(home.portsDir() + QStringLiteral("/COM1"), records.path() + QStringLiteral("/a"),
                    paced + QStringList{QStringLiteral("--angles"), QStringLiteral("1.5,-0.25")});
    SimProcess simB(home.portsDir() + QStringLiteral("/COM2"), records.path() + QStringLiteral("/b"),
                    paced + QStringList{QStringLiteral("--angles"), QStringLiteral("-3,0.75")});
    QVERIFY(simA.isReady() && simB.isReady());
    ConsoleProcess a(home, 1);
    QCOMPARE(a.logPath(), home.path() + QStringLiteral("/倾角数据记录.txt"));
    ConsoleProcess b(home, 2);
    QCOMPARE(b.logPath(), home.path() + QStringLiteral("/倾角数据记录 (2).txt"));
    QVERIFY(spinUntil([&] { return simA.trace().size() == kFrames && simB.trace().size() == kFrames; }));
    // Both have read everything once their logs stop growing.
    qsizetype sizes = -1;
    QVERIFY(spinUntil([&] {
        const qsizetype now = fileLines(a.logPath()).size() + fileLines(b.logPath()).size();
        const bool still = now == sizes;
        sizes = now;
        spinFor(300);
        return still;
    }));
    const auto [framesA, othersA] = a.quit();
    const auto [framesB, othersB] = b.quit();
    QVERIFY(framesA > 0 && framesB > 0);

    const QList<QByteArray> logA = fileLines(a.logPath());
    const QList<QByteArray> logB = fileLines(b.logPath());
    QString mismatch = recordsMismatch(logA, QStringLiteral("1.500"), QStringLiteral("-0.250"));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    mismatch = recordsMismatch(logB, QStringLiteral("-3.000"), QStringLiteral("0.750"));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // One record for every frame each console read; when no block ran frames together (a
    // loaded machine can hold a console up for a whole period), that is every frame sent.
    QCOMPARE(logA.size(), framesA);
    QCOMPARE(logB.size(), framesB);
    if (othersA == 0)
        QCOMPARE(framesA, qint64(kFrames));
    if (othersB == 0)
        QCOMPARE(framesB, qint64(kFrames));
    // Ended by the close box, both logs stay under their working names, their locks gone.
    QVERIFY(!QFileInfo::exists(WorkingLogClaim::lockPath(home.path(), QStringLiteral("倾角数据记录.txt"))));
    QVERIFY(!QFileInfo::exists(WorkingLogClaim::lockPath(home.path(), QStringLiteral("倾角数据记录 (2).txt"))));
}

int main(int argc, char *argv[])
{
    if (argc >= 3 && qstrcmp(argv[1], "--console") == 0)
        return runConsole(argc, argv, QByteArray(argv[2]).toInt());
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
    TestLogRuns test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logruns.moc"
