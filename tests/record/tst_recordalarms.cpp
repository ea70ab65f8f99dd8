// tilt-record's alarm rules as a user runs them: the real program against the simulated
// sensor, whose X angle swings past the levels (3 sin(2 pi t / 20 s)), a real mosquitto broker
// on a loopback port of the test's own, and an --on-alarm program that writes down what it got.
#include "tests/e2e/simrig.h"
#include "tests/fixtures/filelines.h"
#include "tests/fixtures/recorderprocess.h"
#include "tests/fixtures/testhome.h"
#include "tests/record/mqttfixture.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace tilt;
using namespace tilt::test;

class TestRecordAlarms : public QObject {
    Q_OBJECT
private slots:
    void init();
    void badAlarmOptions_data();
    void badAlarmOptions();
    void eventsReachFileBrokerAndProgram();
    void sectionsByTheLinesName_data();
    void sectionsByTheLinesName();

private:
    RecorderProcess *record(const QStringList &args, const QStringList &env = {});
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<RecorderProcess> m_recorder;
};

void TestRecordAlarms::init()
{
    m_recorder.reset();
    m_home = std::make_unique<TestHome>();
}

RecorderProcess *TestRecordAlarms::record(const QStringList &args, const QStringList &extraEnv)
{
    m_recorder = std::make_unique<RecorderProcess>(args, extraEnv);
    return m_recorder.get();
}

void TestRecordAlarms::badAlarmOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    QTest::newRow("an axis that is none") << QStringList{"--alarm", "z:1:2"} << "--alarm: \"z:1:2\": the axis is x, y or tilt";
    QTest::newRow("a program that is not there")
        << QStringList{"--on-alarm", "/nonexistent/notify"} << "--on-alarm: expected the path of an executable file";
    QTest::newRow("a program that cannot be run")
        << QStringList{"--on-alarm", "HOME/plain.txt"} << "--on-alarm: expected the path of an executable file";
    QTest::newRow("a monitoring file that is not there")
        << QStringList{"--monitor", "/nonexistent/monitor.ini"} << "--monitor: ";
}

void TestRecordAlarms::badAlarmOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QFile plain(m_home->path() + QStringLiteral("/plain.txt"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    args.replaceInStrings(QStringLiteral("HOME/"), m_home->path() + u'/');
    RecorderProcess *p = record(args);
    QCOMPARE(p->finish(), 2);
    const QString err = p->errors();
    QVERIFY2(err.startsWith(QStringLiteral("tilt-record: ") + error), qPrintable(err));
    QCOMPARE(err.count(u'\n'), 1);
}

void TestRecordAlarms::eventsReachFileBrokerAndProgram()
{
    Broker broker;
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "tilt/+/alarm");
    QVERIFY(sub.waitSubscribed());
    QTemporaryDir records(m_home->path() + QStringLiteral("/records-XXXXXX"));
    SimProcess sim(m_home->portsDir() + QStringLiteral("/COM1"), records.path(), {"--pace", "frame", "--period-ms", "40"});
    QVERIFY(sim.isReady());

    // The operator's program: by path, no shell of ours; it notes the event and whether the
    // broker's password reached it.
    const QString told = records.filePath(QStringLiteral("told.txt"));
    const QString program = records.filePath(QStringLiteral("notify"));
    QVERIFY(writeExecutable(program, "#!/bin/sh\necho \"$# $TILT_LINE $TILT_ADDRESS $TILT_EVENT $TILT_RULE $TILT_STATE "
                                     "pw=${TILT_MQTT_PASSWORD-none} $TILT_VALUE $TILT_LEVEL $TILT_TIME\" >> '"
                                         + told.toUtf8() + "'\n"));
    // A monitoring file of the console's with a reference that leaves X as measured, comments
    // after values, and a line that cannot work: said, and the rest of the file holds.
    QDir().mkpath(m_home->configDir());
    {
        QFile f(m_home->configDir() + QStringLiteral("/monitor.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[sensor COM1 2]   # the pier\nreference = 0, 0   # x then y\ny.warnig = 1\nsilence = 0 # none\n");
    }
    const QString logDir = m_home->path() + QStringLiteral("/logs");
    const QDate firstDay = QDate::currentDate();
    RecorderProcess *r = record({"--port", "1", "--log-dir", logDir, "--mqtt", broker.url(), "--mqtt-user", "ops", "--alarm",
                                "x:1:2:0", "--alarm", "9@y:3:2", "--on-alarm", program, "--quiet"},
                               {"TILT_MQTT_PASSWORD=secret"});
    // One events file a day: a run across midnight writes into two, their rows in order under
    // one header.
    const auto eventRows = [&] {
        QList<QByteArray> rows;
        for (QDate day = firstDay; day <= QDate::currentDate(); day = day.addDays(1)) {
            QList<QByteArray> lines = fileLines(
                logDir + QStringLiteral("/tilt-events-") + day.toString(Qt::ISODate) + QStringLiteral(".csv"),
                LineEnd::DropCr);
            if (!rows.isEmpty() && !lines.isEmpty())
                lines.removeFirst();
            rows += lines;
        }
        return rows;
    };
    // Up past both levels and back below the warning's hysteresis: four events at least.
    QVERIFY2(waitUntil([&] { return eventRows().size() >= 5 && fileLines(told).size() >= 4; }), qPrintable(r->errors()));
    QCOMPARE(r->stop(), 0);
    const QString err = r->errors();

    const QList<QByteArray> rows = eventRows();
    QCOMPARE(rows.first(), QByteArray("time,line,address,rule,event,level,value,threshold,state"));
    QStringList sequence;
    QByteArray previousTime;
    for (const QByteArray &row : rows.mid(1)) {
        const QList<QByteArray> c = row.split(',');
        QCOMPARE(c.size(), 9);
        QCOMPARE(c[1], QByteArray("COM1"));
        QCOMPARE(c[2], QByteArray("2"));
        QVERIFY(c[0] >= previousTime);
        previousTime = c[0];
        sequence << QString::fromLatin1(c[3] + ' ' + c[4] + ' ' + c[8]);
    }
    // X rises from 0 past 1 and 2, then falls back (or the other way when it starts falling).
    QVERIFY2(sequence.mid(0, 4) == QStringList({"x.warning raised warning", "x.alarm raised alarm", "x.alarm cleared warning", "x.warning cleared normal"}),
             qPrintable(sequence.join(u'|')));

    // The program saw each event in the order it came, without arguments and without the password.
    const QList<QByteArray> seen = fileLines(told, LineEnd::DropCr);
    QVERIFY(seen.size() >= 4);
    QVERIFY2(seen[0].startsWith("0 COM1 2 raised x.warning warning pw=none 1."), seen[0].constData());
    QVERIFY(seen[1].startsWith("0 COM1 2 raised x.alarm alarm pw=none 2."));
    QVERIFY(seen[3].startsWith("0 COM1 2 cleared x.warning normal pw=none "));

    // The broker: every state as it came, and the last one retained for a dashboard that
    // starts later; the summary counts the events.
    QStringList states;
    for (const Message &m : sub.messages())
        if (!m.retained || states.isEmpty())
            states << QJsonDocument::fromJson(m.payload).object().value("state").toString();
    states.removeDuplicates();
    QVERIFY2(states.mid(0, 3) == QStringList({"normal", "warning", "alarm"}), qPrintable(states.join(u'|')));
    const QJsonObject last = QJsonDocument::fromJson(retainedMessage(broker.port(), "tilt/2/alarm")).object();
    QCOMPARE(last.value("state").toString(), QString::fromLatin1(rows.last().split(',')[8]));
    QCOMPARE(last.value("address").toInt(), 2);
    QVERIFY(last.contains("since"));
    QVERIFY2(err.contains(QStringLiteral("alarm events %1").arg(rows.size() - 1)), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("COM1 #2 x.alarm raised: 2.")), qPrintable(err));
    // A cleared line shows the threshold the value fell below: 1.8 for the alarm at 2.
    QVERIFY2(err.contains(QStringLiteral(" x.alarm cleared: 1.")) && err.contains(QStringLiteral("° < 1.800°; now warning")),
             qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("monitor.ini:3: unknown key \"y.warnig\"; the line is not used")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("warning: --alarm \"9@y:3:2\": the warning level 3° is not below the alarm level 2°")),
             qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("warning: --alarm \"9@y:3:2\": address 9 is not recorded by this run (--address 2)")),
             qPrintable(err));
    QVERIFY(!err.contains(QStringLiteral("silence raised")));
}

void TestRecordAlarms::sectionsByTheLinesName_data()
{
    // The console's [sensor COM1 2] for a recorder given a device path: COM1's link, another
    // link to the same device with a detour in it, or a link of its own. `line`: the line the
    // events are filed under; `said`: a note of the start.
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("said");
    QTest::newRow("the port link itself") << "PORTS/COM1" << "COM1"
                                          << "[sensor COM1 5] is for address 5, which this run does not record (--address 2)";
    QTest::newRow("another link to the same device, with .. in it")
        << "HOME/records/../records/pier" << "COM1" << "[sensor COM1 5] is for address 5";
    QTest::newRow("a line no port link reaches")
        << "HOME/records/other" << "HOME/records/other"
        << "has no section for this run's line HOME/records/other ([sensor COM1 2], [sensor COM1 5], [sensor COM3 2] is for another line)";
}

void TestRecordAlarms::sectionsByTheLinesName()
{
    QFETCH(QString, port);
    QFETCH(QString, line);
    QFETCH(QString, said);
    QDir().mkpath(m_home->path() + QStringLiteral("/records"));
    const QString records = m_home->path() + QStringLiteral("/records");
    const bool own = port.endsWith(QLatin1String("/other"));
    SimProcess sim(own ? records + QStringLiteral("/other") : m_home->portsDir() + QStringLiteral("/COM1"), records,
                   {"--pace", "frame", "--period-ms", "40"});
    QVERIFY(sim.isReady());
    QVERIFY(QFile::link(sim.slavePath(), records + QStringLiteral("/pier")));
    QDir().mkpath(m_home->configDir());
    {
        QFile f(m_home->configDir() + QStringLiteral("/monitor.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[sensor COM1 2]\nsilence = 0\nx.warning = 0.001\nx.delay = 0\n[sensor COM1 5]\n[sensor COM3 2]\n");
    }
    for (QString *s : {&port, &line, &said}) {
        s->replace(QStringLiteral("PORTS/"), m_home->portsDir() + u'/');
        s->replace(QStringLiteral("HOME/"), m_home->path() + u'/');
    }
    const QString logDir = m_home->path() + QStringLiteral("/logs");
    RecorderProcess *r = record({"--port", port, "--log-dir", logDir, "--quiet", "--duration", "1.5"});
    QCOMPARE(r->finish(), 0);
    const QString err = r->errors();
    QVERIFY2(err.contains(said), qPrintable(err));
    const QList<QByteArray> rows
        = fileLines(logDir + QStringLiteral("/tilt-events-") + QDate::currentDate().toString(Qt::ISODate) + QStringLiteral(".csv"), LineEnd::DropCr);
    if (own) {
        QVERIFY2(rows.isEmpty(), qPrintable(err)); // no rules of the file for it
        return;
    }
    QVERIFY2(rows.size() >= 2, qPrintable(err));
    QCOMPARE(QString::fromUtf8(rows[1].split(',')[1]), line);
    QVERIFY2(err.contains(line + QStringLiteral(" #2 x.warning raised")), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestRecordAlarms)
#include "tst_recordalarms.moc"
