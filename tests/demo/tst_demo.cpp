// scripts/demo as the README's first command: its scripted run, whole, with the programs of
// this build, a real Xvfb and real clicks; and what it says and leaves behind when it cannot
// finish. Every process a demo starts inherits a mark in its environment, so that whatever
// outlives the demo is found by /proc, whoever its parent has become.
#include <QtTest>

#include "app/layout.h"
#include "app/mainwindow.h"
#include "log/recordformat.h"
#include "tests/fixtures/testhome.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <csignal>
#include <memory>
#include <sys/resource.h>

using namespace tilt;
using tilt::test::TestHome;

namespace {

const QString kMarkName = QStringLiteral("TILT_DEMO_TEST_MARK");

QString sourceDir()
{
    return qEnvironmentVariable("TILT_SOURCE_DIR");
}

QString demoScript()
{
    return sourceDir() + QStringLiteral("/scripts/demo");
}

QPoint designedCentre(const ControlSpec &c)
{
    return QPoint(twipsToPixels(c.left) + twipsToPixels(c.width) / 2,
                  twipsToPixels(c.top) + twipsToPixels(c.height) / 2);
}

// The processes whose environment holds `mark`, with the programs they run.
QStringList marked(const QByteArray &mark)
{
    QStringList found;
    const QByteArray entry = kMarkName.toLatin1() + '=' + mark;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid == self || pid.front() < u'0' || pid.front() > u'9')
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().split('\0').contains(entry))
            continue;
        found << pid + u' ' + QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    }
    return found;
}

// Everything below a folder: paths, link targets, sizes and contents.
QStringList snapshot(const QString &dir)
{
    QStringList items;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QString item = info.filePath().mid(dir.size());
        if (info.isSymLink()) {
            item += QStringLiteral(" -> ") + info.symLinkTarget();
        } else if (info.isFile()) {
            QFile f(info.filePath());
            f.open(QIODevice::ReadOnly);
            item += u' ' + QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1).toHex());
        }
        items << item;
    }
    items.sort();
    return items;
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// The pixels of one colour in a screenshot.
int pixelsOf(const QImage &image, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) == colour ? 1 : 0;
    return n;
}

QString field(const QString &output, const QString &key)
{
    const QRegularExpression re(QStringLiteral("^%1: +(.*)$").arg(key), QRegularExpression::MultilineOption);
    return re.match(output).captured(1);
}

// One run of scripts/demo, with a mark of its own, and never left running: a test that fails
// half-way stops it with SIGTERM, which lets the script stop what it started.
class Demo {
public:
    Demo(const QStringList &args, const QProcessEnvironment &env)
        : m_mark(QUuid::createUuid().toByteArray(QUuid::WithoutBraces))
    {
        QProcessEnvironment e = env;
        e.insert(kMarkName, QString::fromLatin1(m_mark));
        m_process.setProcessEnvironment(e);
        m_process.start(QStringLiteral("bash"), QStringList{demoScript()} + args);
    }
    ~Demo()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(30000))
                m_process.kill();
        }
    }
    Demo(const Demo &) = delete;
    Demo &operator=(const Demo &) = delete;

    bool finish(int ms) { return m_process.waitForFinished(ms); }
    int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }
    QString out() { return m_out += QString::fromUtf8(m_process.readAllStandardOutput()); }
    QString err() { return m_err += QString::fromUtf8(m_process.readAllStandardError()); }
    QProcess &process() { return m_process; }
    QStringList leftovers() const { return marked(m_mark); }
    // The pid of a process of this demo that runs `program`, or 0.
    qint64 pidOf(const QString &program) const
    {
        for (const QString &p : marked(m_mark))
            if (p.section(u' ', 1).endsWith(u'/' + program))
                return p.section(u' ', 0, 0).toLongLong();
        return 0;
    }

private:
    QByteArray m_mark;
    QProcess m_process;
    QString m_out;
    QString m_err;
};

// Under AddressSanitizer on a loaded machine a demo takes several times its duration.
constexpr int kRunMs = 150000;

} // namespace

class TestDemo : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void clicksLandOnTheirButtons();
    void scriptedRunsSideBySide();
    void refusals_data();
    void refusals();
    void endsEarly_data();
    void endsEarly();

private:
    QProcessEnvironment baseEnv() const;
    QStringList scriptedArgs(const QString &duration) const;

    TestHome m_home;
    QTemporaryDir m_scratch;
    QString m_tmp; // TMPDIR of every demo: empty again after each
};

void TestDemo::initTestCase()
{
    QVERIFY2(QFileInfo(demoScript()).isExecutable(), qPrintable(demoScript()));
    m_tmp = m_scratch.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(m_tmp));
    // A console that is made to crash leaves no core file in the build.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
}

// No display: the scripted run is the demo's path whatever the desktop that runs the tests.
QProcessEnvironment TestDemo::baseEnv() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("TMPDIR"), m_tmp);
    return env;
}

QStringList TestDemo::scriptedArgs(const QString &duration) const
{
    return {QStringLiteral("--headless"), QStringLiteral("--duration"), duration,
            QStringLiteral("--no-build"), QStringLiteral("--bin-dir"), test::binDir()};
}

// The script clicks at pixel centres it holds itself; they must be those of the layout table
// and hit the buttons of the real window.
void TestDemo::clicksLandOnTheirButtons()
{
    QFile f(demoScript());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString script = QString::fromUtf8(f.readAll());

    QHash<QString, QPoint> centres;
    const QRegularExpression entry(QStringLiteral(R"re(^\s*\[(\w+)\]="(\d+) (\d+)"\s*$)re"),
                                   QRegularExpression::MultilineOption);
    for (auto m = entry.globalMatch(script); m.hasNext();) {
        const auto e = m.next();
        centres.insert(e.captured(1), QPoint(e.captured(2).toInt(), e.captured(3).toInt()));
    }
    QVERIFY(!centres.isEmpty());

    const QRegularExpression clickLine(QStringLiteral(R"(^\s*click(?:_until)? (\w+))"),
                                       QRegularExpression::MultilineOption);
    int clicks = 0;
    for (auto m = clickLine.globalMatch(script); m.hasNext(); ++clicks) {
        const QString name = m.next().captured(1);
        QVERIFY2(centres.contains(name), qPrintable(name + QStringLiteral(" is clicked but has no centre")));
    }
    QVERIFY(clicks >= 6);

    Vestrana window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (auto it = centres.cbegin(); it != centres.cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const ControlSpec *c = findControl(std::string_view(name.constData(), std::size_t(name.size())));
        QVERIFY2(c && c->kind == ControlKind::Button, name.constData());
        QCOMPARE(it.value(), designedCentre(*c));
        QWidget *button = window.control(it.key());
        QVERIFY2(button && button->isEnabled(), name.constData());
        QCOMPARE(window.childAt(it.value()), button);
    }
}

// Two demos at once, sharing an output folder: separate displays and homes, no name taken
// twice, every frame a record; the operator's own home untouched.
void TestDemo::scriptedRunsSideBySide()
{
    const QString operatorHome = m_scratch.filePath(QStringLiteral("operator"));
    const QString config = operatorHome + QStringLiteral("/.config/tilt-console");
    QVERIFY(QDir().mkpath(config + QStringLiteral("/ports")));
    {
        QFile log(operatorHome + QStringLiteral("/倾角数据记录.txt"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write(toGbk(QStringLiteral("1     X轴：0.001  Y轴：0.002  2006/7/3 14:05\r\n")));
        QFile caption(config + QStringLiteral("/compass.txt"));
        QVERIFY(caption.open(QIODevice::WriteOnly));
        caption.write("operator's console\n");
    }
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), config + QStringLiteral("/ports/COM1")));
    const QStringList before = snapshot(operatorHome);

    QProcessEnvironment env = baseEnv();
    env.insert(QStringLiteral("HOME"), operatorHome);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), operatorHome + QStringLiteral("/.config"));
    const QString out = m_scratch.filePath(QStringLiteral("out"));
    const QStringList args = scriptedArgs(QStringLiteral("2")) + QStringList{QStringLiteral("--out"), out};
    Demo a(args, env);
    Demo b(args, env);
    QVERIFY(a.finish(kRunMs));
    QVERIFY(b.finish(kRunMs));

    QSet<QString> kept;
    for (Demo *d : {&a, &b}) {
        const QString stdoutText = d->out();
        QVERIFY2(d->exitCode() == 0, qPrintable(stdoutText + d->err()));
        QVERIFY2(d->err().isEmpty(), qPrintable(d->err()));

        const QString archive = field(stdoutText, QStringLiteral("archive"));
        const QString screenshot = field(stdoutText, QStringLiteral("screenshot"));
        QCOMPARE(QFileInfo(archive).absolutePath(), QFileInfo(out).absoluteFilePath());
        QCOMPARE(QFileInfo(screenshot).absolutePath(), QFileInfo(out).absoluteFilePath());
        kept << archive << screenshot;

        const QRegularExpressionMatch counts = QRegularExpression(QStringLiteral(R"(^(\d+) \(frames sent: (\d+)\)$)"))
                                                   .match(field(stdoutText, QStringLiteral("records")));
        QVERIFY2(counts.hasMatch(), qPrintable(stdoutText));
        QCOMPARE(counts.captured(1), counts.captured(2));
        // The single reading and at least one of the stream.
        QVERIFY(counts.captured(1).toInt() >= 2);

        QFile f(archive);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines.size() - 1, counts.captured(1).toInt());
        QVERIFY(lines.first().startsWith("1     X"));
        QCOMPARE(fromGbk(lines.first()).trimmed(), field(stdoutText, QStringLiteral("first line")));

        // Taken while readings came in: the x angle's box holds text, not its blank.
        const QImage shot(screenshot, "PNG");
        QCOMPARE(shot.size(), QSize(twipsToPixels(kClientWidthTwips), twipsToPixels(kClientHeightTwips)));
        const ControlSpec *xAngle = findControl("Label4");
        const QRect box(twipsToPixels(xAngle->left), twipsToPixels(xAngle->top),
                        twipsToPixels(xAngle->width), twipsToPixels(xAngle->height));
        QSet<QRgb> colours;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                colours.insert(shot.pixel(x, y));
        QVERIFY2(colours.size() > 2, "the x angle is blank in the screenshot");

        // The trend window, opened with F2 during the stream: its X curve is drawn.
        const QString trend = field(stdoutText, QStringLiteral("trend"));
        QCOMPARE(QFileInfo(trend).absolutePath(), QFileInfo(out).absoluteFilePath());
        kept << trend;
        const QImage trendShot(trend, "PNG");
        QVERIFY2(!trendShot.isNull(), qPrintable(trend));
        QVERIFY2(pixelsOf(trendShot, qRgb(0, 84, 190)) > 20, "no X curve in the trend window's screenshot");

        // The trend window once X has passed the warning level of the demo's monitoring file:
        // the warning's colour in the state, the level lines and the event list; the first event
        // told is the warning raised.
        const QString alarm = field(stdoutText, QStringLiteral("alarm"));
        QCOMPARE(QFileInfo(alarm).absolutePath(), QFileInfo(out).absoluteFilePath());
        kept << alarm;
        const QImage alarmShot(alarm, "PNG");
        QVERIFY2(!alarmShot.isNull(), qPrintable(alarm));
        const int warning = pixelsOf(alarmShot, qRgb(230, 140, 0));
        QVERIFY2(warning > 500, qPrintable(QStringLiteral("%1 pixels of the warning's colour").arg(warning)));
        const QString events = field(stdoutText, QStringLiteral("events"));
        QVERIFY2(events.startsWith(QStringLiteral("x.warning raised")), qPrintable(events));

        QCOMPARE(d->leftovers(), QStringList());
    }
    QCOMPARE(kept.size(), 8);
    QCOMPARE(entries(out).size(), 8);
    QCOMPARE(entries(m_tmp), QStringList());
    QCOMPARE(snapshot(operatorHome), before);
}

void TestDemo::refusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env"); // NAME=VALUE, or NAME= to remove it
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");

    const QStringList run = scriptedArgs(QStringLiteral("1"));
    const QString empty = m_scratch.filePath(QStringLiteral("empty"));
    QDir().mkpath(empty);
    const QString aFile = m_scratch.filePath(QStringLiteral("a-file"));
    QFile(aFile).open(QIODevice::WriteOnly);

    // A PATH with every program this one has, but Xvfb.
    const QString noXvfb = m_scratch.filePath(QStringLiteral("path-without-xvfb"));
    QDir().mkpath(noXvfb);
    for (const QString &dir : qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts)) {
        for (const QFileInfo &program : QDir(dir).entryInfoList(QDir::Files | QDir::Executable)) {
            if (program.fileName() != QLatin1String("Xvfb"))
                QFile::link(program.absoluteFilePath(), noXvfb + u'/' + program.fileName());
        }
    }
    const QString noFonts = m_scratch.filePath(QStringLiteral("no-fonts.conf"));
    {
        QFile conf(noFonts);
        conf.open(QIODevice::WriteOnly);
        conf.write("<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
    }

    QTest::newRow("unknown option") << QStringList{QStringLiteral("--speed"), QStringLiteral("3")}
                                    << QStringList{} << 2 << QStringLiteral("unknown option --speed");
    QTest::newRow("no duration") << QStringList{QStringLiteral("--duration"), QStringLiteral("0")}
                                 << QStringList{} << 2 << QStringLiteral("--duration");
    QTest::newRow("no programs") << QStringList{QStringLiteral("--headless"), QStringLiteral("--no-build"),
                                                QStringLiteral("--bin-dir"), empty}
                                 << QStringList{} << 1 << QStringLiteral("no tilt-console in ") + empty;
    QTest::newRow("output folder below a file")
        << run + QStringList{QStringLiteral("--out"), aFile + QStringLiteral("/out")} << QStringList{} << 1
        << QStringLiteral("cannot make the output folder");
    QTest::newRow("no temporary folder") << run << QStringList{QStringLiteral("TMPDIR=/nonexistent/tmp")} << 1
                                         << QStringLiteral("cannot make a temporary folder in /nonexistent/tmp");
    QTest::newRow("no Xvfb") << run << QStringList{QStringLiteral("PATH=") + noXvfb} << 1
                             << QStringLiteral("Xvfb is not installed: run scripts/setup");
    QTest::newRow("no Chinese font") << run << QStringList{QStringLiteral("FONTCONFIG_FILE=") + noFonts} << 1
                                     << QStringLiteral("no Chinese font");
    // A display that no server answers: the operator's window cannot open, and the demo says
    // how to run without one instead of starting anything.
    QTest::newRow("display that does not answer")
        << QStringList{QStringLiteral("--duration"), QStringLiteral("1"), QStringLiteral("--no-build"),
                       QStringLiteral("--bin-dir"), test::binDir()}
        << QStringList{QStringLiteral("DISPLAY=:32123")} << 1 << QStringLiteral("--headless");
}

// What the script cannot work with: one line that says what, nothing started or left.
void TestDemo::refusals()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, status);
    QFETCH(QString, says);

    QProcessEnvironment e = baseEnv();
    for (const QString &var : env) {
        const QString name = var.section(u'=', 0, 0);
        const QString value = var.section(u'=', 1);
        e.insert(name, value);
    }
    const QString out = m_scratch.filePath(QStringLiteral("refused-out"));
    if (!args.contains(QStringLiteral("--out")))
        args << QStringLiteral("--out") << out;
    Demo d(args, e);
    QVERIFY(d.finish(30000));
    const QString err = d.err();
    QCOMPARE(d.exitCode(), status);
    QCOMPARE(err.count(u'\n'), 1);
    QVERIFY2(err.startsWith(QStringLiteral("demo: ")) && err.contains(says), qPrintable(err));
    QCOMPARE(d.leftovers(), QStringList());
    QCOMPARE(entries(m_tmp), QStringList());
    QVERIFY2(!QFileInfo::exists(out), "an output folder was left for a run that did not happen");
}

void TestDemo::endsEarly_data()
{
    QTest::addColumn<bool>("crashConsole"); // else the demo itself is interrupted
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");

    QTest::newRow("console crashes") << true << int(SIGABRT) << 1
                                     << QStringLiteral("demo: tilt-console was killed by SIGABRT before the demo was over");
    QTest::newRow("demo interrupted") << false << int(SIGINT) << 130 << QStringLiteral("demo: stopped by SIGINT");
    QTest::newRow("demo terminated") << false << int(SIGTERM) << 143 << QStringLiteral("demo: stopped by SIGTERM");
}

// A run cut short once the window is up: the simulator, Xvfb and the console are gone after
// it, and so are its temporary files and its (still empty) output folder.
void TestDemo::endsEarly()
{
    QFETCH(bool, crashConsole);
    QFETCH(int, signal);
    QFETCH(int, status);
    QFETCH(QString, says);

    const QString out = m_scratch.filePath(QStringLiteral("early-out"));
    Demo d(scriptedArgs(QStringLiteral("120")) + QStringList{QStringLiteral("--out"), out}, baseEnv());
    QTRY_VERIFY_WITH_TIMEOUT(d.out().contains(QStringLiteral("the console's window is")) || d.process().state() == QProcess::NotRunning, 60000);
    QVERIFY2(d.process().state() == QProcess::Running, qPrintable(d.err()));
    const qint64 target = crashConsole ? d.pidOf(QStringLiteral("tilt-console")) : d.process().processId();
    QVERIFY(target > 0);
    QCOMPARE(::kill(pid_t(target), signal), 0);

    QVERIFY(d.finish(30000));
    const QString err = d.err();
    QCOMPARE(d.exitCode(), status);
    QCOMPARE(err.count(u'\n'), 1);
    QVERIFY2(err.startsWith(says), qPrintable(err));
    QCOMPARE(d.leftovers(), QStringList());
    QCOMPARE(entries(m_tmp), QStringList());
    QVERIFY(!QFileInfo::exists(out));
}

QTEST_MAIN(TestDemo)
#include "tst_demo.moc"
