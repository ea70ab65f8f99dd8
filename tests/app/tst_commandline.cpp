// The console's command line, run as a user runs it: the real program, with and without a
// display, in a HOME that holds a caption file and the working log of an earlier run.
#include <QtTest>

#include "app/commandline.h"
#include "tests/fixtures/testhome.h"
#include "tests/fixtures/xvfb.h"
#include "version.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>

#include <csignal>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

using tilt::test::TestHome;

namespace {

// Every file below HOME with its size, time and contents.
QStringList snapshot(const QString &home)
{
    QStringList files;
    // Hidden and system entries are listed too, so a new dotfile shows up, and so does a link
    // whose target does not exist, such as the port link made in initTestCase.
    QDirIterator it(home, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QByteArray hash;
        // Links are not opened, since reading one would hash its target. Links and folders keep an
        // empty hash and are compared by path, size and time.
        if (info.isFile() && !info.isSymLink()) {
            QFile f(info.filePath());
            if (f.open(QIODevice::ReadOnly))
                hash = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1).toHex();
        }
        // The times carry milliseconds, so a file rewritten with the same bytes still differs. One
        // arg() call fills all four places in a single pass, so a "%2" inside a path is not taken
        // for a placeholder.
        files << QStringLiteral("%1 %2 %3 %4")
                     .arg(info.filePath(), QString::number(info.size()),
                          info.lastModified().toString(Qt::ISODateWithMs), QString::fromLatin1(hash));
    }
    // QDirIterator promises no order; sorting lets two snapshots be compared as plain lists.
    files.sort();
    return files;
}

} // namespace

// Runs the built programs as child processes and judges them by exit status, output and the files
// under the test's HOME; only homeFromTheAccount calls into the console's code directly. The rows
// hold "$X" and "$HOME", which expanded() fills in when a child is started, because the display is
// known only after initTestCase. QtTest runs the slots in the order declared: answersAndExits sees
// the log written by initTestCase, while startWindow deletes that log and takes its return as the
// sign that the console is up.
class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void answersAndExits_data();
    void answersAndExits();
    void qtOptionsStartTheWindow_data();
    void qtOptionsStartTheWindow();
    // QtTest finds a _data slot by its name, so the slot standing between this one and quitSignals
    // does not matter.
    void quitSignals_data();
    void oneVersionEverywhere();
    void quitSignals();
    void homeFromTheAccount_data();
    void homeFromTheAccount();

private:
    bool startWindow(QProcess &p, const QStringList &args, const QStringList &env);
    QProcessEnvironment environment(const QStringList &changes) const;
    QStringList expanded(QStringList list) const;

    TestHome m_home;
    tilt::test::Xvfb m_xvfb;
    // Path of the log in HOME, used both as content that must survive and as the start-up signal
    // in startWindow.
    QString m_workingLog;
};

// A check that fails here makes QtTest skip every test below, as they all depend on this display
// and this HOME.
void TestCommandLine::initTestCase()
{
    QString error;
    QVERIFY2(m_xvfb.start(&error), qPrintable(error));
    // No port of the machine is ever opened: port 1 names a device that is not there.
    QVERIFY(m_home.linkPort(1, m_home.path() + QStringLiteral("/no-such-device")));
    QVERIFY(m_home.writeCaptionFile("caption\n"));
    m_workingLog = m_home.path() + QStringLiteral("/倾角数据记录.txt");
    QFile log(m_workingLog);
    QVERIFY(log.open(QIODevice::WriteOnly));
    // The log needs some content, or emptying it would go unnoticed by size and hash. The QFile
    // closes on return, so the line is on disk before the first snapshot.
    QVERIFY(log.write("1     1.000    2.000    2026-12-22  08:00\r\n") > 0);
}

// The environment of a user's shell without any window system, then `changes`: "NAME=value"
// sets, "-NAME" unsets; "$X" stands for the test's X display.
QProcessEnvironment TestCommandLine::environment(const QStringList &changes) const
{
    // Starting from the test's own environment keeps PATH and the like. XDG_RUNTIME_DIR stays as
    // well, which is why the Wayland rows set or unset it themselves.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without this, the desktop the test happens to run on would decide the results. With
    // XDG_CONFIG_HOME gone, settings fall back to a folder under HOME, where snapshot() would see
    // them.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "XDG_CONFIG_HOME"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("HOME"), m_home.path());
    // Applied last and in order, so a row can override anything set above, HOME included.
    for (const QString &change : expanded(changes)) {
        // The value is everything after the first "=", so "A=b=c" sets A to "b=c".
        if (change.startsWith(u'-'))
            env.remove(change.mid(1));
        else
            env.insert(change.section(u'=', 0, 0), change.section(u'=', 1));
    }
    return env;
}

QStringList TestCommandLine::expanded(QStringList list) const
{
    // This is plain text replacement: with a display of :99, "--display=$X" becomes
    // "--display=:99". An entry containing "$XDG_..." would be hit by the first replacement too,
    // so rows must not use one.
    for (QString &s : list)
        s.replace(QStringLiteral("$X"), m_xvfb.display()).replace(QStringLiteral("$HOME"), m_home.path());
    return list;
}

// Each row streams its values in the order of the columns. Status 0 is an answer on standard
// output, 2 a command line that is refused, 1 a window system that cannot be reached; the last two
// leave standard output empty.
void TestCommandLine::answersAndExits_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // a pattern for the whole of standard output
    QTest::addColumn<QString>("err"); // a pattern for the one line on standard error, or empty

    // A dot does not match a newline by default, hence (.|\n)* to span the lines of the help text.
    const QString usage = QStringLiteral("Usage: tilt-console \\[options\\]\n(.|\n)*--version(.|\n)*");
    // Escaped because the dots of a version are pattern characters: "1.2" would otherwise match
    // "1x2" as well.
    const QString version = QStringLiteral("tilt-console %1\n").arg(QRegularExpression::escape(QLatin1String(tilt::kVersion)));
    const QStringList none;
    const QStringList x11 = {QStringLiteral("DISPLAY=$X")};
    // The parentheses are escaped since this is a pattern; %1 takes the reason, which differs from
    // row to row.
    const QString noDisplay = QStringLiteral("tilt-console: no display to show the window on \\(%1\\); run it in a "
                                             "desktop session, or name a display with --display or DISPLAY");

    QTest::newRow("--help") << QStringList{"--help"} << none << 0 << usage << QString();
    QTest::newRow("-h with a display") << QStringList{"-h"} << x11 << 0 << usage << QString();
    QTest::newRow("--version") << QStringList{"--version"} << none << 0 << version << QString();
    QTest::newRow("--version with a display") << QStringList{"--version"} << x11 << 0 << version << QString();
    // No DISPLAY is set, so xcb could not start: the version has to be answered before any window
    // system is touched.
    QTest::newRow("--version among Qt options") << QStringList{"-platform", "xcb", "--version"} << none << 0 << version << QString();

    QTest::newRow("unknown option") << QStringList{"--bogus"} << none << 2 << QString()
                                    << QStringLiteral("tilt-console: unknown option '--bogus' \\(see --help\\)");
    QTest::newRow("unknown option with a display") << QStringList{"-v"} << x11 << 2 << QString()
                                                   << QStringLiteral("tilt-console: unknown option '-v' \\(see --help\\)");
    // The wrong option wins over --help although it comes later, so the whole line must be checked
    // before anything is answered.
    QTest::newRow("unknown option after --help") << QStringList{"--help", "--bogus"} << none << 2 << QString()
                                                 << QStringLiteral("tilt-console: unknown option '--bogus' \\(see --help\\)");
    QTest::newRow("argument") << QStringList{"compass.txt"} << x11 << 2 << QString()
                              << QStringLiteral("tilt-console: unexpected argument 'compass.txt' \\(see --help\\)");
    QTest::newRow("flag with a value") << QStringList{"--version=2"} << none << 2 << QString()
                                       << QStringLiteral("tilt-console: option '--version' takes no value \\(see --help\\)");
    QTest::newRow("Qt option without its value") << QStringList{"-style"} << x11 << 2 << QString()
                                                 << QStringLiteral("tilt-console: option '-style' needs a value \\(see --help\\)");

    QTest::newRow("Qt flag with a value") << QStringList{"--reverse=1"} << none << 2 << QString()
                                          << QStringLiteral("tilt-console: option '--reverse' takes no value \\(see --help\\)");
    // DISPLAY names a working server here, so the failure shows that the option takes precedence
    // over the variable.
    QTest::newRow("--display= that does not answer") << QStringList{"--display=:65000"} << x11 << 1 << QString()
                                                     << noDisplay.arg(QStringLiteral("the X display :65000 does not answer or refuses the connection"));
    QTest::newRow("no display") << QStringList{} << none << 1 << QString() << noDisplay.arg(QStringLiteral("DISPLAY is not set"));
    QTest::newRow("X11 asked for, no display") << QStringList{} << QStringList{"QT_QPA_PLATFORM=xcb"} << 1 << QString()
                                               << noDisplay.arg(QStringLiteral("DISPLAY is not set"));
    QTest::newRow("display that does not answer") << QStringList{} << QStringList{"DISPLAY=:65000"} << 1 << QString()
                                                  << noDisplay.arg(QStringLiteral("the X display :65000 does not answer or refuses the connection"));
    QTest::newRow("-display that does not answer") << QStringList{"-display", ":65000"} << x11 << 1 << QString()
                                                   << noDisplay.arg(QStringLiteral("the X display :65000 does not answer or refuses the connection"));
    // HOME serves as a runtime folder that holds no wayland-0 socket. The message must name both
    // ways that were tried.
    QTest::newRow("Wayland session without a compositor")
        << QStringList{} << QStringList{"XDG_SESSION_TYPE=wayland", "XDG_RUNTIME_DIR=$HOME"} << 1 << QString()
        << noDisplay.arg(QStringLiteral("the Wayland display wayland-0 does not answer, and DISPLAY is not set"));
    // The leading "-" removes the variable inherited from the test's own environment.
    QTest::newRow("no runtime folder") << QStringList{} << QStringList{"QT_QPA_PLATFORM=wayland", "-XDG_RUNTIME_DIR"} << 1 << QString()
                                       << noDisplay.arg(QStringLiteral("XDG_RUNTIME_DIR is not set, so the Wayland display wayland-0 cannot be found"));
    // Only the platform's name is required within the parentheses; the wording around it is left
    // open.
    QTest::newRow("window system not installed") << QStringList{"-platform", "nosuch"} << none << 1 << QString()
                                                 << QStringLiteral("tilt-console: the window system cannot be started \\(.*nosuch.*\\)");
}

void TestCommandLine::answersAndExits()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // Taken before the start, so the comparison at the end covers everything the child did.
    const QStringList before = snapshot(m_home.path());
    QProcess p;
    p.setProcessEnvironment(environment(env));
    p.start(tilt::test::binDir() + QStringLiteral("/tilt-console"), expanded(args));
    QVERIFY(p.waitForFinished(30000));
    const QString stdOut = QString::fromUtf8(p.readAllStandardOutput());
    const QString stdErr = QString::fromUtf8(p.readAllStandardError());

    QCOMPARE(p.exitStatus(), QProcess::NormalExit); // no abort, no core dump
    QCOMPARE(p.exitCode(), status);
    // The anchored pattern must cover the whole output, so the empty pattern of the failing rows
    // matches only empty output.
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(out)).match(stdOut).hasMatch(), qPrintable(stdOut));
    // The appended newline and the dot, which does not match one, hold the message to a single
    // line: a further warning from Qt would fail the row.
    if (err.isEmpty())
        QCOMPARE(stdErr, QString());
    else
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(err + u'\n')).match(stdErr).hasMatch(),
                 qPrintable(stdErr));
    // Nothing was read into a window, written or emptied: the earlier run's log is as it was.
    QCOMPARE(snapshot(m_home.path()), before);
}

// Each of these command lines must lead to a running window, on the offscreen platform or on the
// test's X server.
void TestCommandLine::qtOptionsStartTheWindow_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");

    QTest::newRow("-platform offscreen") << QStringList{"-platform", "offscreen"} << QStringList{};
    QTest::newRow("--platform, -style") << QStringList{"--platform", "offscreen", "-style", "Fusion"} << QStringList{};
    QTest::newRow("-style=") << QStringList{"-style=Fusion"} << QStringList{"QT_QPA_PLATFORM=offscreen"};
    QTest::newRow("--trend") << QStringList{"--trend", "-platform", "offscreen"} << QStringList{};
    // The environment has no DISPLAY, so the window can appear only if the option reaches the
    // connection to the server.
    QTest::newRow("-display without DISPLAY") << QStringList{"-display", "$X"} << QStringList{};
    QTest::newRow("--platform=") << QStringList{"--platform=offscreen"} << QStringList{};
    QTest::newRow("-platform=, --style=") << QStringList{"-platform=offscreen", "--style=Fusion"} << QStringList{};
    QTest::newRow("--display= without DISPLAY") << QStringList{"--display=$X"} << QStringList{};
    QTest::newRow("DISPLAY, -geometry, -name") << QStringList{"-geometry", "+10+10", "-name", "tilt"} << QStringList{"DISPLAY=$X"};
}

// Starts the console and waits until its start-up sequence has run (the working log exists).
bool TestCommandLine::startWindow(QProcess &p, const QStringList &args, const QStringList &env)
{
    // A log left by an earlier start would end the wait below at once, before this console had
    // done anything.
    if (QFile::exists(m_workingLog) && !QFile::remove(m_workingLog))
        return false;
    p.setProcessEnvironment(environment(env));
    // The child's errors go straight to the test's own standard error, so they can be read when a
    // start fails.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(tilt::test::binDir() + QStringLiteral("/tilt-console"), expanded(args));
    if (!p.waitForStarted())
        return false;
    QDeadlineTimer deadline(20000);
    // waitForFinished(50) is both the pause between looks and what keeps p.state() current, since
    // no event loop runs here. An early exit of the child thus ends the wait before the 20 seconds
    // are up.
    while (!QFile::exists(m_workingLog) && p.state() == QProcess::Running && !deadline.hasExpired())
        p.waitForFinished(50);
    // Both are needed: a console that wrote its log and then died has not started.
    return p.state() == QProcess::Running && QFile::exists(m_workingLog);
}

void TestCommandLine::qtOptionsStartTheWindow()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);

    QProcess p;
    QVERIFY(startWindow(p, args, env));
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
    // A child killed by SIGTERM's default action would be reported as CrashExit, so a normal exit
    // with 0 shows that the console handled the signal.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
}

void TestCommandLine::quitSignals_data()
{
    QTest::addColumn<QList<int>>("sent");
    QTest::addColumn<bool>("closes"); // true: the window closes and the program exits 0

    QTest::newRow("SIGTERM") << QList<int>{SIGTERM} << true;
    QTest::newRow("SIGINT") << QList<int>{SIGINT} << true;
    QTest::newRow("SIGHUP") << QList<int>{SIGHUP} << true;
    // Here the second signal does insist: it ends the process before the orderly close is done.
    QTest::newRow("SIGINT, then SIGTERM before it is handled") << QList<int>{SIGINT, SIGTERM} << false;
    // As systemd stops a unit: the pending SIGHUP comes first, and neither insists on the other.
    QTest::newRow("SIGTERM and SIGHUP together") << QList<int>{SIGTERM, SIGHUP} << true;
    // The pair above closes normally; with SIGINT added, the process is expected to die by a
    // signal.
    QTest::newRow("SIGHUP, SIGINT and SIGTERM together") << QList<int>{SIGHUP, SIGINT, SIGTERM} << false;
}

void TestCommandLine::quitSignals()
{
    QFETCH(QList<int>, sent);
    QFETCH(bool, closes);

    QProcess p;
    QVERIFY(startWindow(p, {QStringLiteral("-platform"), QStringLiteral("offscreen")}, {}));
    const pid_t pid = pid_t(p.processId());
    // Stopped, the console takes every signal sent at its next instant, before its event loop
    // has turned once: the later ones arrive while the first is still being handled.
    ::kill(pid, SIGSTOP);
    // A signal already pending is not queued a second time, so no row sends the same one twice.
    for (int sig : sent)
        ::kill(pid, sig);
    ::kill(pid, SIGCONT);
    QVERIFY(p.waitForFinished(10000));
    if (closes) {
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    } else {
        // QProcess reports a child ended by a signal as CrashExit. The exit code means nothing
        // then and is not checked.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    }
}

// Every program of the project shows the CMake project's version.
void TestCommandLine::oneVersionEverywhere()
{
    for (const char *program : {"tilt-console", "tilt-sensor-sim", "tilt-record"}) {
        const QString path = tilt::test::binDir() + u'/' + QLatin1String(program);
        // Only tilt-record may be absent; either of the others fails at waitForFinished below if
        // it is not there.
        if (!QFile::exists(path) && qstrcmp(program, "tilt-record") == 0)
            continue; // not built in every tree
        QProcess p;
        // No display is given, so each program must be able to print its version without one.
        p.setProcessEnvironment(environment({}));
        p.start(path, {QStringLiteral("--version")});
        QVERIFY2(p.waitForFinished(10000), program);
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()),
                 QStringLiteral("%1 %2\n").arg(QLatin1String(program), QLatin1String(tilt::kVersion)));
    }
}

// "Not set" needs a marker of its own, because an empty HOME is a separate case with its own row.
void TestCommandLine::homeFromTheAccount_data()
{
    QTest::addColumn<QByteArray>("home"); // "-": not set
    QTest::addColumn<bool>("fromAccount");

    QTest::newRow("not set") << QByteArray("-") << true;
    QTest::newRow("empty") << QByteArray("") << true;
    QTest::newRow("set, also to a folder that is not there") << QByteArray("/nonexistent/home") << false;
}

// A start from a bare environment finds the working log, the caption file and the X cookie
// under the account's home, not under "/".
void TestCommandLine::homeFromTheAccount()
{
    QFETCH(QByteArray, home);
    QFETCH(bool, fromAccount);

    // settleHome() changes this process's own environment, so HOME is saved here and put back
    // before the first check: a failing check returns at once and would leave the wrong HOME
    // behind.
    const QByteArray saved = qgetenv("HOME");
    if (home == "-")
        ::unsetenv("HOME");
    else
        ::setenv("HOME", home.constData(), 1);
    tilt::settleHome();
    const QByteArray settled = qgetenv("HOME");
    ::setenv("HOME", saved.constData(), 1);

    // The entry belongs to the C library and must not be freed.
    const passwd *account = ::getpwuid(::getuid());
    QVERIFY(account && account->pw_dir);
    // An unset or empty HOME becomes the account's folder, while "/nonexistent/home" must come
    // back unchanged.
    QCOMPARE(settled, fromAccount ? QByteArray(account->pw_dir) : home);
}

// A QCoreApplication is enough, so the test program itself needs no display; only its children do.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
