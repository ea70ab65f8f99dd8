// The console's alarm rules in a whole run against the simulated sensor, whose X angle swings
// past the levels (3 sin(2 pi t / 20 s)): the reference set from the trend window and kept in
// the monitoring file, the events in the day's events file in order, the trend window opened
// by a raised alarm, the state latched until 确认.
#include "app/alarmpanel.h"
#include "app/trendwindow.h"
#include "tests/e2e/simrig.h"
#include "tests/fixtures/filelines.h"

#include <QDate>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace tilt;
using namespace tilt::test;

class TestConsoleAlarms : public QObject {
    Q_OBJECT
private slots:
    void referenceAndEventsInOrder();
    void readingsGoUnderThePortOpen();
};

void TestConsoleAlarms::referenceAndEventsInOrder()
{
    const QDate firstDay = QDate::currentDate();
    SimRig r({QStringLiteral("--pace"), QStringLiteral("frame")});
    QVERIFY(r.isReady());
    const QString settings = r.home().configDir() + QStringLiteral("/monitor.ini");
    {
        QFile f(settings);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("# the test's bridge\n[sensor COM1 2]\nx.warning = 1\nx.alarm = 2\nx.delay = 0\nsilence = 0\n");
    }
    ConsoleAlarms &alarms = r.window().alarms();
    alarms.reload();
    r.window().prepareTrendWindow();
    AlarmPanel *panel = r.window().alarmPanel();
    QVERIFY(panel);
    QVERIFY(!r.window().trendWindow()->isVisible());

    // Before any reading: refused, with the count it had.
    panel->button(QStringLiteral("设为基准"))->click();
    QVERIFY2(panel->message().startsWith(QStringLiteral("基准未设：")), qPrintable(panel->message()));
    QVERIFY(!fileBytes(settings).contains("reference"));

    // A typed reference that leaves X as measured, kept in the file with its history.
    panel->typedX()->setValue(0);
    panel->typedY()->setValue(0);
    panel->button(QStringLiteral("输入基准"))->click();
    QCOMPARE(panel->message(), QStringLiteral("基准已设"));
    const QByteArray kept = fileBytes(settings);
    QVERIFY(kept.startsWith("# the test's bridge\n[sensor COM1 2]\nreference = 0.0000, 0.0000\n"));
    QVERIFY(kept.contains("history = "));
    QCOMPARE(panel->history()->count(), 1);

    r.click("sudu4");
    r.click("LX_shuchu");
    // The swing past 2° raises the warning and the alarm; the raise opens the trend window.
    TILT_TRY_VERIFY(panel->stateLines().value(0) == QStringLiteral("COM1 #2 报警"));
    TILT_TRY_VERIFY(r.window().trendWindow()->isVisible());
    // Back below the warning's hysteresis: both clear, the alarm stays shown until 确认.
    QVERIFY(spinUntil([&] { return alarms.monitor().status(alarms.keyFor(2)).live == monitor::State::Normal; }, 30000));
    QCOMPARE(panel->stateLines().value(0), QStringLiteral("COM1 #2 报警"));
    panel->button(QStringLiteral("确认"))->click();
    QVERIFY(panel->stateLines().value(0) == QStringLiteral("COM1 #2 正常")
            || alarms.monitor().status(alarms.keyFor(2)).live != monitor::State::Normal);
    r.click("sudu1"); // another command: the stream ends
    alarms.flushEvents();

    QStringList sequence;
    // A run across midnight writes into two days' files: their rows in order, under one header.
    QList<QByteArray> rows;
    for (QDate day = firstDay; day <= QDate::currentDate(); day = day.addDays(1)) {
        QList<QByteArray> lines = fileLines(alarms.eventsPath(day), LineEnd::DropCr);
        if (!rows.isEmpty() && !lines.isEmpty())
            lines.removeFirst();
        rows += lines;
    }
    QVERIFY(rows.size() > 1);
    QCOMPARE(rows.first(), QByteArray("time,line,address,rule,event,level,value,threshold,state"));
    QByteArray previous;
    for (const QByteArray &row : rows.mid(1)) {
        const QList<QByteArray> c = row.split(',');
        QCOMPARE(c.size(), 9);
        QVERIFY(c[0] >= previous);
        previous = c[0];
        sequence << QString::fromLatin1(c[3] + ' ' + c[4]);
    }
    QVERIFY2(sequence.mid(0, 6) == QStringList({"x.warning raised", "x.alarm raised", "x.alarm cleared", "x.warning cleared",
                                                 "x.warning acknowledged", "x.alarm acknowledged"}),
             qPrintable(sequence.join(u'|')));
    QCOMPARE(panel->eventRows(), rows.size() - 1);

    // The event list exported is the events file's rows.
    const QString exported = r.home().path() + QStringLiteral("/events.csv");
    panel->exportEventsTo(exported);
    QCOMPARE(fileLines(exported, LineEnd::DropCr), rows);

    // A reference from the stream's last seconds: its mean, count and spread in the history.
    // The simulated X swings by degrees: set, and the spread said.
    panel->spanBox()->setValue(5);
    panel->button(QStringLiteral("设为基准"))->click();
    QVERIFY2(panel->message().startsWith(QStringLiteral("基准已设，但这 ")), qPrintable(panel->message()));
    const auto loaded = monitor::MonitorFile(settings).load();
    QVERIFY(loaded.ok());
    const monitor::SensorSettings &s = loaded.settings.sensors.at(alarms.keyFor(2));
    QCOMPARE(int(s.history.size()), 2);
    QVERIFY(s.history.back().count >= 5);
    QVERIFY(!s.history.back().typed);
    QCOMPARE(s.history.back().program, QCoreApplication::applicationName());
    panel->button(QStringLiteral("清除基准"))->click();
    QVERIFY(!monitor::MonitorFile(settings).load().settings.sensors.at(alarms.keyFor(2)).reference);
}

void TestConsoleAlarms::readingsGoUnderThePortOpen()
{
    // A sensor at address 2 on port 1 and another at address 2 on port 3: two sensors.
    SimRig r({QStringLiteral("--pace"), QStringLiteral("frame")});
    QVERIFY(r.isReady());
    QTemporaryDir records;
    SimProcess third(r.home().portsDir() + QStringLiteral("/COM3"), records.path(),
                     {QStringLiteral("--pace"), QStringLiteral("frame")});
    QVERIFY(third.isReady());
    ConsoleAlarms &alarms = r.window().alarms();
    const monitor::SensorKey onPort1{QStringLiteral("COM1"), 2};
    const monitor::SensorKey onPort3{QStringLiteral("COM3"), 2};

    r.click("LX_shuchu");
    TILT_TRY_VERIFY(alarms.monitor().status(onPort1).hasReading);
    r.click("sudu1");
    QVERIFY(r.waitUntilAllReceived());
    QVERIFY(!alarms.monitor().status(onPort3).hasReading);

    // 打开串口 with another number: the rules take what it reads as the other port's sensor.
    r.typeInto("Text1", QStringLiteral("3"));
    r.click("Command1");
    QCOMPARE(r.text("Command1"), Console::kPortOpenCaption);
    QCOMPARE(alarms.line(), QStringLiteral("COM3"));
    const double xOnPort1 = alarms.monitor().status(onPort1).x;
    const qint64 before = r.console().log().nextRecordNo();
    r.click("sudu4");
    r.click("LX_shuchu");
    TILT_TRY_VERIFY(alarms.monitor().status(onPort3).hasReading);
    TILT_TRY_VERIFY(r.console().log().nextRecordNo() > before + 20);
    QCOMPARE(alarms.monitor().status(onPort1).x, xOnPort1);
    QCOMPARE(alarms.counts().taken, r.console().readingPath().taken());
    r.click("sudu1");
}

QTEST_MAIN(TestConsoleAlarms)
#include "tst_consolealarms.moc"
