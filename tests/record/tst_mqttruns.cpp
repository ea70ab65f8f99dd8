// tilt-record's MQTT output in whole runs: the real program against the simulated sensor and
// a peer on a loopback port of the test's own (a real mosquitto, or a port that never answers).
#include "log/recordformat.h"
#include "tests/e2e/simrig.h"
#include "tests/fixtures/filelines.h"
#include "tests/fixtures/ptypair.h"
#include "tests/fixtures/testhome.h"
#include "tests/fixtures/unansweredport.h"
#include "tests/record/mqttfixture.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>


using namespace tilt;
using namespace tilt::test;

namespace {

constexpr int kLongWaitMs = 30000;

bool waitFor(const std::function<bool()> &done, int timeoutMs = kLongWaitMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

// The lines of the run's logs, decoded from GBK, file after file (a run that passes local
// midnight goes on in the next day's file, its numbering with it); a last line without CR LF
// is marked.
QStringList logLines(const QString &dir)
{
    QStringList lines;
    for (const QString &name : QDir(dir).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name)) {
        QFile f(dir + u'/' + name);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList more = fromGbk(f.readAll()).split(QStringLiteral("\r\n"));
        if (more.last().isEmpty())
            more.removeLast();
        else
            more.last() += QStringLiteral("<no CR LF>");
        lines += more;
    }
    return lines;
}

// The MQTT figures of the summary at the end: sent, queued, dropped.
QList<int> mqttFigures(const QString &errors)
{
    static const QRegularExpression re(QStringLiteral("stopped after .*messages sent (\\d+), queued (\\d+), dropped (\\d+)"));
    const QRegularExpressionMatch m = re.match(errors);
    if (!m.hasMatch())
        return {};
    return {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
}

QString framesFigure(const QString &errors)
{
    static const QRegularExpression re(QStringLiteral("stopped after .*frames (\\d+)"));
    return re.match(errors).captured(1);
}

} // namespace

class TestMqttRuns : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void brokerThatNeverAnswersHoldsNoEnd();
    void passwordReachesNoChildProcess();
    void notesBetweenWholeProgressLines();

private:
    // tilt-record with the test's HOME and `env` added; stderr to `stderrFile` when given.
    QProcess &record(const QStringList &args, const QStringList &env = {}, const QString &stderrFile = {});
    QString logDir() const { return m_home->path() + QStringLiteral("/logs"); }
    QString comLink() const { return m_home->portsDir() + QStringLiteral("/COM1"); }

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<QTemporaryDir> m_records;
    std::unique_ptr<QProcess> m_recorder;
};

void TestMqttRuns::init()
{
    m_home = std::make_unique<TestHome>();
    m_records = std::make_unique<QTemporaryDir>(m_home->path() + QStringLiteral("/records-XXXXXX"));
}

void TestMqttRuns::cleanup()
{
    if (m_recorder && m_recorder->state() != QProcess::NotRunning) {
        m_recorder->kill();
        m_recorder->waitForFinished(kWaitMs);
    }
    m_recorder.reset();
}

QProcess &TestMqttRuns::record(const QStringList &args, const QStringList &extraEnv, const QString &stderrFile)
{
    m_recorder = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("TILT_MQTT_PASSWORD"));
    for (const QString &e : extraEnv)
        env.insert(e.section(u'=', 0, 0), e.section(u'=', 1));
    m_recorder->setProcessEnvironment(env);
    if (!stderrFile.isEmpty())
        m_recorder->setStandardErrorFile(stderrFile);
    m_recorder->start(binDir() + QStringLiteral("/tilt-record"), args);
    m_recorder->waitForStarted(kWaitMs);
    return *m_recorder;
}

void TestMqttRuns::brokerThatNeverAnswersHoldsNoEnd()
{
    // A broker behind a firewall that drops packets: the connect neither succeeds nor fails.
    loopback::UnansweredPort peer;
    QVERIFY(peer.isValid());
    SimProcess sim(comLink(), m_records->path(), {"--pace", "frame", "--max-frames", "40", "--period-ms", "30"});
    QVERIFY(sim.isReady());
    QProcess &r = record({"--log-dir", logDir(), "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(peer.port())});
    QVERIFY2(waitFor([&] { return logLines(logDir()).size() >= 40; }), r.readAllStandardError().constData());

    ::kill(pid_t(r.processId()), SIGTERM);
    QVERIFY(r.waitForFinished(kLongWaitMs));
    QCOMPARE(r.exitStatus(), QProcess::NormalExit);
    QCOMPARE(r.exitCode(), 0);
    const QString err = QString::fromUtf8(r.readAllStandardError());
    const QStringList lines = logLines(logDir());
    QCOMPARE(lines.size(), 40);
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith(QString::number(i + 1) + u' ') && !lines[i].endsWith(u"<no CR LF>"), qPrintable(lines[i]));
    QCOMPARE(framesFigure(err), QStringLiteral("40"));
    // None delivered: what waited at the end is counted as dropped, and said.
    QCOMPARE(mqttFigures(err), (QList<int>{0, 0, 40}));
    QVERIFY2(err.contains(QStringLiteral("mqtt: 40 readings could not be delivered to broker")), qPrintable(err));
}

void TestMqttRuns::passwordReachesNoChildProcess()
{
    const QString password = QStringLiteral("pw-6Tq9-only-for-the-broker");
    QProcess passwd;
    passwd.start(QStringLiteral("mosquitto_passwd"), {"-c", "-b", m_records->filePath("passwords"), "tilt", password});
    QVERIFY(passwd.waitForFinished(kWaitMs) && passwd.exitCode() == 0);
    Broker broker({}, QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(m_records->filePath("passwords")));
    QVERIFY(broker.start());
    SimProcess sim(comLink(), m_records->path(), {"--pace", "frame", "--period-ms", "40"});
    QVERIFY(sim.isReady());

    // The operator's program writes down the whole environment it was given.
    const QString seen = m_records->filePath(QStringLiteral("environment.txt"));
    const QString program = m_records->filePath(QStringLiteral("notify"));
    QVERIFY(writeExecutable(program, "#!/bin/sh\nenv >> '" + seen.toUtf8() + "'\n"));
    // The simulated X angle swings past 1 degree within the first seconds.
    QDir().mkpath(m_home->configDir());
    {
        QFile f(m_home->configDir() + QStringLiteral("/monitor.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[sensor COM1 2]\nreference = 0, 0\nsilence = 0\n");
    }
    QProcess &r = record({"--port", "1", "--log-dir", logDir(), "--mqtt", broker.url(), "--mqtt-user", "tilt", "--alarm",
                          "x:1:2:0", "--on-alarm", program, "--quiet"},
                         {QStringLiteral("TILT_MQTT_PASSWORD=") + password});
    const auto environment = [&] {
        QFile f(seen);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    QVERIFY2(waitFor([&] { return environment().contains(QStringLiteral("TILT_EVENT=")); }), r.readAllStandardError().constData());
    ::kill(pid_t(r.processId()), SIGTERM);
    QVERIFY(r.waitForFinished(kLongWaitMs));
    QCOMPARE(r.exitCode(), 0);

    const QString env = environment();
    QVERIFY2(env.contains(QStringLiteral("HOME=")), qPrintable(env));
    QVERIFY(!env.contains(password));
    QVERIFY(!env.contains(QStringLiteral("TILT_MQTT_PASSWORD")));
    // The password still reached the broker, which takes no one without it.
    const QString err = QString::fromUtf8(r.readAllStandardError());
    QVERIFY2(!err.contains(QStringLiteral("refused")), qPrintable(err));
    const QList<int> mqtt = mqttFigures(err);
    QVERIFY2(mqtt.size() == 3 && mqtt[0] > 0 && QString::number(mqtt[0]) == framesFigure(err), qPrintable(err));
}

void TestMqttRuns::notesBetweenWholeProgressLines()
{
    Broker broker;
    QVERIFY(broker.start());
    SimProcess sim(comLink(), m_records->path(), {"--pace", "frame", "--period-ms", "40"});
    QVERIFY(sim.isReady());
    // The recorder's stderr is a terminal, where the progress line is redrawn in place.
    PtyPair terminal;
    QVERIFY(terminal.setWindowSize(24, 200));
    QProcess &r = record({"--log-dir", logDir(), "--mqtt", broker.url()}, {}, terminal.slavePath());
    QByteArray out;
    const auto said = [&](const char *text) {
        return waitFor([&] {
            out += terminal.drain();
            return out.contains(text);
        });
    };
    // Lost and back twice, while the progress line is redrawn every second.
    for (int round = 1; round <= 2; ++round) {
        QVERIFY2(said("frames"), out.constData());
        QVERIFY(broker.stop());
        QVERIFY2(waitFor([&] {
                     out += terminal.drain();
                     return out.count("lost; readings wait for it") == round;
                 }),
                 out.constData());
        QTest::qWait(1500);
        QVERIFY(broker.start());
        QVERIFY2(waitFor([&] {
                     out += terminal.drain();
                     return out.count("connected;") == round;
                 }),
                 out.constData());
    }
    QTest::qWait(1500);
    ::kill(pid_t(r.processId()), SIGTERM);
    QVERIFY(r.waitForFinished(kLongWaitMs));
    QCOMPARE(r.exitCode(), 0);
    out += terminal.drain();

    // What the terminal keeps of each line: the text after its last carriage return, without
    // the erase that cleared the progress line for it. Each is a whole note.
    const QString text = QString::fromUtf8(out);
    QVERIFY2(text.endsWith(u'\n'), qPrintable(text));
    int notes = 0;
    for (const QString &line : text.split(u'\n', Qt::SkipEmptyParts)) {
        QString kept = line.section(u'\r', -1);
        if (kept.startsWith(QStringLiteral("\x1b[K")))
            kept = kept.mid(3);
        QVERIFY2(kept.startsWith(QStringLiteral("tilt-record: ")) && !kept.contains(u'\x1b')
                     && kept.count(QStringLiteral("tilt-record:")) == 1,
                 qPrintable(QString(line).replace(u'\r', QStringLiteral("<CR>")).replace(u'\x1b', QStringLiteral("<ESC>"))));
        notes += kept.contains(QStringLiteral("broker")) ? 1 : 0;
    }
    QVERIFY(notes >= 4);
    // And each redraw of the progress line is whole.
    int redraws = 0;
    for (const QString &piece : text.split(u'\r')) {
        if (!piece.endsWith(QStringLiteral("\x1b[K")) || piece.size() == 3)
            continue;
        QVERIFY2(piece.startsWith(QStringLiteral("tilt-record: ")) && piece.count(QStringLiteral("tilt-record:")) == 1,
                 qPrintable(piece));
        ++redraws;
    }
    QVERIFY(redraws >= 4);
}

QTEST_GUILESS_MAIN(TestMqttRuns)
#include "tst_mqttruns.moc"
