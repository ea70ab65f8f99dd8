// The alarm rules driven through timed sequences, the exact resultant, the reference taken from
// recent readings, the monitoring settings file and the daily events file.
#include <QtTest>

#include "monitor/alarmmonitor.h"
#include "monitor/alarmoption.h"
#include "monitor/eventsfile.h"
#include "monitor/monitorsettings.h"
#include "monitor/tiltmath.h"
#include "tests/fixtures/filelines.h"

#include <QTemporaryDir>
#include <QTimeZone>

#include <cmath>

using namespace tilt;
using namespace tilt::monitor;
using tilt::test::fileBytes;

namespace {

// The same line and address as the "[sensor COM1 2]" header used throughout the tests. runScript
// puts that header before its rules and feeds its readings under this key, and rulesOf looks the
// section up by it, so the key and the header text have to change together.
const SensorKey kSensor{QStringLiteral("COM1"), 2};
// A fixed offset of one hour from UTC, so the wall times do not depend on the time zone of the
// machine that runs the tests.
const QDateTime kStart(QDate(2026, 12, 24), QTime(9, 0), QTimeZone(3600));

// Runs a script of timed steps through a monitor with the rules of `section` (the lines of a
// sensor's section in the settings file) and gives the events as "T rule kind" joined by "; ".
// Steps, separated by ';', each beginning with its steady time T in seconds:
//   T X Y            a sound reading           T bad X Y      a damaged one
//   T tick           time passes               T ack          the operator acknowledges
//   T ref X Y|none   the reference is set      T expect on|off
//   T jump H         the wall clock steps by H hours (the steady clock goes on)
//   T ramp T2 DT X1 X2 Y   sound readings every DT s up to T2, X going from X1 to X2
struct Run {
    QString events;
    // Read after the last step. A cleared but unacknowledged alarm therefore still counts in its
    // `shown` state.
    AlarmMonitor::Status status;
    QString thresholds; // "rule kind threshold" of each event, joined by "; "
};

// Parses the rules, wires them and an event sink into a fresh monitor, and plays the steps into it
// one by one. Each call starts with no history, so two runs never influence each other. No clock
// is read: each steady time comes from the script and each wall time is derived from it.
Run runScript(const QString &section, const QString &script)
{
    const auto loaded = MonitorFile::parseText(QStringLiteral("rules"), QStringLiteral("[sensor COM1 2]\n") + section);
    if (!loaded.ok())
        qFatal("%s", qPrintable(loaded.messages().join(u'\n')));
    // Declared before the monitor because the config source captures it by reference: locals are
    // destroyed in reverse order, so the settings outlive the monitor that asks for them.
    const MonitorSettings settings = loaded.settings;
    AlarmMonitor monitor;
    monitor.setConfigSource([&](const SensorKey &k) { return settings.configFor(k); });
    QStringList events, thresholds;
    monitor.setEventSink([&](const AlarmEvent &e) {
        // The time goes from nanoseconds to seconds and is printed with up to six significant
        // digits and no trailing zeros: 5000000000 ns gives "5", which is how the expected strings
        // write it.
        events << QStringLiteral("%1 %2 %3").arg(double(e.monotonicNs) / 1e9, 0, 'g', 6).arg(e.rule, eventKindName(e.kind));
        thresholds << QStringLiteral("%1 %2 %3").arg(e.rule, eventKindName(e.kind)).arg(e.threshold, 0, 'g', 6);
    });
    // Changed by "jump" alone. wallAt holds it by reference, so each later step sees the shifted
    // wall clock while its steady time stays as the script wrote it.
    qint64 wallShiftMs = 0;
    qint64 recordNo = 0;
    auto wallAt = [&](double t) { return kStart.addMSecs(qint64(t * 1000) + wallShiftMs); };
    auto feed = [&](double t, double x, double y, bool ok) {
        Reading r;
        r.recordNo = ++recordNo;
        // Rounded the same way as the `ns` of a tick, so a reading and a tick written with the
        // same T carry the same stamp. Plain truncation could put a time such as 5.95 s one
        // nanosecond early and shift an edge that a row tests exactly.
        r.monotonicNs = qint64(std::llround(t * 1e9));
        r.time = wallAt(t);
        r.address = kSensor.address;
        // Rounded to a thousandth of a degree and then scaled to micro-degrees: 0.899 becomes 899
        // and then 899000. Finer decimals, such as those in the middle of a ramp, are lost here.
        r.xMicroDeg = std::int32_t(std::lround(x * 1000)) * 1000;
        r.yMicroDeg = std::int32_t(std::lround(y * 1000)) * 1000;
        r.checksumOk = ok;
        monitor.reading(kSensor, r);
    };
    for (const QString &step : script.split(u';', Qt::SkipEmptyParts)) {
        const QStringList w = step.simplified().split(u' ');
        const double t = w[0].toDouble();
        const qint64 ns = qint64(std::llround(t * 1e9));
        // Either a word or the X of a sound reading. A new kind of step needs its own branch
        // before the final else, which takes whatever is left as a number.
        const QString op = w.value(1);
        if (op == QLatin1String("tick"))
            monitor.tick(ns, wallAt(t));
        else if (op == QLatin1String("ack"))
            monitor.acknowledge(kSensor, ns, wallAt(t));
        else if (op == QLatin1String("bad"))
            feed(t, w[2].toDouble(), w[3].toDouble(), false);
        else if (op == QLatin1String("ref"))
            monitor.setReference(kSensor, w[2] == QLatin1String("none") ? std::nullopt
                                                                        : std::optional(ReferenceAngles{w[2].toDouble(), w[3].toDouble()}));
        else if (op == QLatin1String("expect"))
            monitor.setExpecting(kSensor, w[2] == QLatin1String("on"), ns, wallAt(t));
        else if (op == QLatin1String("jump"))
            wallShiftMs += qint64(w[2].toDouble() * 3600 * 1000);
        else if (op == QLatin1String("ramp")) {
            const double t2 = w[2].toDouble(), dt = w[3].toDouble(), x1 = w[4].toDouble(), x2 = w[5].toDouble();
            // The small slack keeps the reading at T2 when repeated adding of DT lands a hair
            // above it. T2 has to differ from T, because X is interpolated by dividing by their
            // distance.
            for (double u = t; u <= t2 + 1e-9; u += dt)
                feed(u, x1 + (x2 - x1) * (u - t) / (t2 - t), w[6].toDouble(), true);
        } else
            feed(t, op.toDouble(), w[2].toDouble(), true);
    }
    return {events.join(QStringLiteral("; ")), monitor.status(kSensor), thresholds.join(QStringLiteral("; "))};
}

} // namespace

// Qt Test runs the private slots, filling a table from each slot ending in _data and then calling
// the slot of the same name once per row. The class has no fields, so a test can run on its own.
// Q_OBJECT in a .cpp file is why the generated .moc is included at the very end.
class TestMonitor : public QObject {
    Q_OBJECT
private slots:
    void sequences_data();
    void sequences();
    void eventThresholds_data();
    void eventThresholds();
    void latchedUntilAcknowledged();
    void resultant_data();
    void resultant();
    void changeColumns_data();
    void changeColumns();
    void changeColumnsFromBuckets_data();
    void changeColumnsFromBuckets();
    void referenceFromRecentReadings();
    void alarmOption_data();
    void alarmOption();
    void fileProblems_data();
    void fileProblems();
    void sensorRanges_data();
    void sensorRanges();
    void writeKeepsTheRestOfTheFile();
    void writeRefusesADamagedFile();
    void eventsFileOnePerDay();
};

// Each row gives the complete list of events and the state shown at the end. Few scripts
// acknowledge anything, so a row whose last event is a clear still expects "warning", "alarm" or
// "silent": a raise stays shown after its condition has gone.
void TestMonitor::sequences_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("shown");

    // Without a delay, each reading is judged at once. In the first row 0.899 clears the warning
    // because it is below 1 − 10 % = 0.9; 0.99 then raises nothing, and 1.0 raises it again, so a
    // value on the level itself counts as reached.
    const QString warnNow = QStringLiteral("x.warning = 1\nx.delay = 0\nsilence = 0\n");
    // Cleared only below the level less the hysteresis: a value on 0.9 keeps it standing.
    QTest::newRow("re-crossed inside the hysteresis: one raise, one clear")
        << warnNow << "0 0.5 0; 1 1.0 0; 2 0.95 0; 3 1.02 0; 4 0.91 0; 5 0.9 0; 6 0.899 0; 7 0.99 0; 8 1.0 0"
        << "1 x.warning raised; 6 x.warning cleared; 8 x.warning raised" << "warning";
    // |−1.2| reaches the level of 1, and |−0.5| is below the clearing threshold of 0.9.
    QTest::newRow("negative change counts by its magnitude")
        << warnNow << "0 0 0; 1 -1.2 0; 2 -0.5 0" << "1 x.warning raised; 2 x.warning cleared" << "warning";
    // A hysteresis without a percent sign is taken in degrees: 1 − 0.3 = 0.7. The value 0.7 keeps
    // the warning standing and 0.699 clears it.
    QTest::newRow("hysteresis in degrees")
        << warnNow + "x.hysteresis = 0.3\n" << "0 1 0; 1 0.75 0; 2 0.7 0; 3 0.699 0" << "0 x.warning raised; 3 x.warning cleared"
        << "warning";
    // One reading of 2 raises both rules, the warning first. At 1.799 the alarm clears, being
    // below 2 − 0.2, but the warning stands because 1.799 is still above its own 0.9. The state
    // shown stays "alarm", since that raise was not acknowledged.
    QTest::newRow("on the alarm's clearing threshold of 1.8: the alarm stands")
        << QStringLiteral("x.warning = 1\nx.alarm = 2\nx.delay = 0\nsilence = 0\n") << "0 2 0; 1 1.8 0; 2 1.799 0"
        << "0 x.warning raised; 0 x.alarm raised; 2 x.alarm cleared" << "alarm";

    const QString warnDelayed = QStringLiteral("x.warning = 1\nsilence = 0\n"); // 5 s by default
    // The condition begins at 1 s and ends with the reading at 5.95 s, 4.95 s later and just short
    // of the 5 s delay.
    QTest::newRow("a condition shorter than the delay raises nothing")
        << warnDelayed << "0 0 0; 1 1.5 0; 3 1.5 0; 5.9 1.5 0; 5.95 0.2 0; 8 0.2 0" << "" << "normal";
    // Raised at 0 + 5 s. The absence that starts at 6 s is broken by the reading at 9 s, so its
    // time starts over at 10 s: 14.9 s is too early and 15 s clears.
    QTest::newRow("held for the delay: raised, its absence held as long: cleared")
        << warnDelayed << "0 1.5 0; 2 1.5 0; 5 1.5 0; 6 0.5 0; 9 1.5 0; 10 0.5 0; 14.9 0.5 0; 15 0.5 0"
        << "5 x.warning raised; 15 x.warning cleared" << "warning";
    // The last reading is taken to hold until the next one, so a tick can complete a delay in both
    // directions: 0 + 5 = 5 s for the raise and 6 + 5 = 11 s for the clear.
    QTest::newRow("time passing without readings ends the delay")
        << warnDelayed << "0 1.5 0; 4 tick; 5 tick; 6 0.5 0; 11 tick" << "5 x.warning raised; 11 x.warning cleared"
        << "warning";

    // Neither axis reaches 1° at 0.8, but the resultant of 0.8 and 0.8 is about 1.13°, and that of
    // 1.5 and 1.5 about 2.12°. On the way down 1.13° is below the alarm's 1.8° and still above the
    // warning's 0.9°, so the alarm clears a step before the warning.
    QTest::newRow("warning then alarm on the resultant, both cleared on the way down")
        << QStringLiteral("tilt.warning = 1\ntilt.alarm = 2\ntilt.delay = 0\nsilence = 0\n")
        << "0 0 0; 1 0.8 0.8; 2 1.5 1.5; 3 0.8 0.8; 4 0 0"
        << "1 tilt.warning raised; 2 tilt.alarm raised; 3 tilt.alarm cleared; 4 tilt.warning cleared" << "alarm";

    // A rate is the change over its window, here 0.05° in 600 s. The scripts below need more than
    // 600 s of readings before the rule has anything to compare.
    const QString rate = QStringLiteral("x.rate = 0.05\nx.rate.window = 600\nsilence = 0\n");
    // X moves 0.2° in 1300 s, about 0.092° per 600 s, well over the rate. The rule compares
    // 10-second means a window apart, so the first comparison needs the means of 0 to 10 s and of
    // 600 to 610 s: hence 610.
    QTest::newRow("a rate over its window")
        << rate << "0 ramp 1300 1 0 0.2 0"
        << "610 x.rate raised" << "warning";
    // 0.06° in 1300 s is about 0.028° per 600 s, below the 0.05° of the rule.
    QTest::newRow("a slower drift than the rate raises nothing")
        << rate << "0 ramp 1300 1 0 0.06 0" << "" << "normal";
    // X climbs 0.12° in 700 s and then rests. The change left in the window falls below 0.05 − 10
    // % = 0.045° when the window starts about 262 s before the climb ends, near 1037 s. With means
    // of 10 s the step at 1040 still gives about 0.0455° and the one at 1050 about 0.0438°, so it
    // clears at 1050. The second ramp starts at 701 so as not to repeat the stamp 700.
    QTest::newRow("a rate that stops: cleared once the window holds no more of it")
        << rate + "x.rate.level = alarm\n" << "0 ramp 700 1 0 0.12 0; 701 ramp 1400 1 0.12 0.12 0"
        << "610 x.rate raised; 1050 x.rate cleared" << "alarm";

    const QString silence = QStringLiteral("silence = 10\n");
    // The 10 s run from the last sound reading: 1 + 10 = 11, with 10.9 still too early. The
    // damaged reading at 12 leaves the silence standing, the sound one at 16 ends it and restarts
    // the time, so the next raise comes at 26 and not at 25.
    QTest::newRow("silence while expected, ended by a sound reading, not by a damaged one")
        << silence << "0 expect on; 1 0 0; 10.9 tick; 11 tick; 12 bad 0 0; 15 tick; 16 0 0; 25 tick; 26 tick"
        << "11 silence raised; 16 silence cleared; 26 silence raised" << "silent";
    // The time starts when expecting begins, not at the old reading: from 61 the silence is due at
    // 71, although the last reading was at 0. Ending the expectation clears the rule at once, yet
    // the unacknowledged silence stays shown.
    QTest::newRow("no silence while nothing is expected; the end of expecting clears it")
        << silence << "0 0 0; 60 tick; 61 expect on; 70 tick; 71 tick; 72 expect off; 100 tick"
        << "71 silence raised; 72 silence cleared" << "silent";

    // The wall clock moves by +2, −5 and +24 hours inside both delays, and the events still come 5
    // s of steady time after 0 and after 6.
    QTest::newRow("a clock jump raises or clears nothing")
        << warnDelayed << "0 1.5 0; 1 jump 2; 2 1.5 0; 3 jump -5; 4 1.5 0; 5 1.5 0; 6 0.5 0; 7 jump 24; 8 0.5 0; 10 0.5 0; 11 0.5 0"
        << "5 x.warning raised; 11 x.warning cleared" << "warning";
    // Setting the reference raises or clears nothing by itself; the next reading does. With the
    // reference at 2.5 the reading at 3 s is a change of 0 and clears both rules. Without a
    // reference the measured 2.5 is judged as it stands, so both are raised again at 5 s.
    QTest::newRow("a reference changed while an alarm stands: judged on the new change")
        << QStringLiteral("x.warning = 1\nx.alarm = 2\nx.delay = 0\nsilence = 0\n")
        << "0 2.5 0; 1 2.5 0; 2 ref 2.5 0; 3 2.5 0; 4 ref none; 5 2.5 0"
        << "0 x.warning raised; 0 x.alarm raised; 3 x.warning cleared; 3 x.alarm cleared; 5 x.warning raised; 5 x.alarm raised"
        << "alarm";
    // The rules have no delay, so the 5° of the damaged frame would raise the warning at once if
    // it were counted.
    QTest::newRow("damaged frames are left out of the rules")
        << warnNow << "0 0 0; 1 bad 5 5; 2 0.2 0" << "" << "normal";
}

// The whole event string is compared, so an extra event, a different order or a different time
// fails as much as an absent one.
void TestMonitor::sequences()
{
    QFETCH(QString, rules);
    QFETCH(QString, script);
    QFETCH(QString, events);
    QFETCH(QString, shown);
    const Run run = runScript(rules, script);
    QCOMPARE(run.events, events);
    QCOMPARE(stateName(run.status.shown), shown);
}

void TestMonitor::eventThresholds_data()
{
    // What each event was held against: the level when raised, the threshold it fell below
    // when cleared, as the events file's column and the terminal's line give it.
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("thresholds");
    // The hysteresis is 10 % of each rule's own level when the file gives none: 1 − 0.1 = 0.9 and
    // 2 − 0.2 = 1.8.
    QTest::newRow("10 % of each level")
        << QStringLiteral("x.warning = 1\nx.alarm = 2\nx.delay = 0\nsilence = 0\n") << "0 2.5 0; 1 0 0"
        << "x.warning raised 1; x.alarm raised 2; x.warning cleared 0.9; x.alarm cleared 1.8";
    QTest::newRow("degrees") << QStringLiteral("y.warning = 1\ny.hysteresis = 0.25\ny.delay = 0\nsilence = 0\n")
                             << "0 0 1.5; 1 0 0.5" << "y.warning raised 1; y.warning cleared 0.75";
    // The axis's hysteresis also applies to its rate: 0.05 less 20 % is 0.04. The readings climb
    // for 700 s and then rest, so the rule is raised once and cleared once.
    QTest::newRow("a percentage of the rate")
        << QStringLiteral("x.rate = 0.05\nx.hysteresis = 20%\nx.rate.window = 600\nsilence = 0\n")
        << "0 ramp 700 1 0 0.12 0; 701 ramp 1400 1 0.12 0.12 0" << "x.rate raised 0.05; x.rate cleared 0.04";
    // Silence has no hysteresis: the raise and the clear both carry the 10 s of the setting.
    QTest::newRow("silence: its seconds") << QStringLiteral("silence = 10\n") << "0 expect on; 11 tick; 12 0 0"
                                          << "silence raised 10; silence cleared 10";
}

void TestMonitor::eventThresholds()
{
    QFETCH(QString, rules);
    QFETCH(QString, script);
    QFETCH(QString, thresholds);
    QCOMPARE(runScript(rules, script).thresholds, thresholds);
}

// Tells the two states of a status apart: `live` follows the rules that stand now, while `shown`
// also keeps a raised state until someone acknowledges it.
void TestMonitor::latchedUntilAcknowledged()
{
    const QString rules = QStringLiteral("x.warning = 1\nx.alarm = 2\nx.delay = 0\nsilence = 0\n");
    // Raised and cleared: still shown as an alarm until it is acknowledged.
    Run run = runScript(rules, QStringLiteral("0 2.5 0; 1 0 0"));
    QCOMPARE(run.status.live, State::Normal);
    QCOMPARE(run.status.shown, State::Alarm);
    QVERIFY(run.status.unacknowledged);
    // One acknowledgement answers both rules and gives an event for each. The second, at 3 s,
    // finds nothing left to acknowledge and must add no event.
    run = runScript(rules, QStringLiteral("0 2.5 0; 1 0 0; 2 ack; 3 ack"));
    QCOMPARE(run.events, QStringLiteral("0 x.warning raised; 0 x.alarm raised; 1 x.warning cleared; 1 x.alarm cleared; "
                                        "2 x.warning acknowledged; 2 x.alarm acknowledged"));
    QCOMPARE(run.status.shown, State::Normal);
    // Acknowledged while it stands: the standing state stays shown, a new raise latches again.
    run = runScript(rules, QStringLiteral("0 1.5 0; 1 ack; 2 1.5 0; 3 0 0"));
    // The raise was acknowledged while it stood, so nothing is latched when the reading of 0
    // clears it.
    QCOMPARE(run.status.shown, State::Normal);
    // The same script without the last reading: the warning is acknowledged but still true, so it
    // must stay shown.
    run = runScript(rules, QStringLiteral("0 1.5 0; 1 ack; 2 1.5 0"));
    QCOMPARE(run.status.shown, State::Warning);
    QVERIFY(!run.status.unacknowledged);
    QCOMPARE(run.status.rule, QStringLiteral("x.warning"));
    // The alarm came and went over the warning: the standing warning's value is the latest
    // reading's, not the one it was raised with.
    run = runScript(rules, QStringLiteral("0 1.2 0; 1 2.5 0; 2 1.5 0"));
    // At 1.5° the alarm has cleared, being below 1.8°, and the warning raised at 1.2° still
    // stands. The status names that rule with the value 1.5, neither the 1.2 of its raise nor the
    // 2.5 of the alarm.
    QCOMPARE(run.status.live, State::Warning);
    QCOMPARE(run.status.rule, QStringLiteral("x.warning"));
    QCOMPARE(run.status.value, 1.5);
}

// The expected direction runs from +X at 0° through +Y at 90°, in [0°, 360°). Where only one axis
// moves, both formulas give that axis's own angle.
void TestMonitor::resultant_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("tilt");
    QTest::addColumn<double>("direction");

    const int sine = int(Resultant::Sine), tangent = int(Resultant::Tangent);
    // A change of zero has no direction of its own; 0 is what the function must give then.
    QTest::newRow("level") << 0.0 << 0.0 << sine << 0.0 << 0.0;
    QTest::newRow("+X only") << 3.0 << 0.0 << sine << 3.0 << 0.0;
    QTest::newRow("+Y only") << 0.0 << 3.0 << tangent << 3.0 << 90.0;
    QTest::newRow("-X only") << -3.0 << 0.0 << sine << 3.0 << 180.0;
    QTest::newRow("-Y only") << 0.0 << -3.0 << sine << 3.0 << 270.0;
    // sin²θ = 2 sin²30° = 0.5: θ = 45°, not the small-angle sum's 42.43°.
    QTest::newRow("sine, 30 and 30") << 30.0 << 30.0 << sine << 45.0 << 45.0;
    // tan²θ = 2: θ = 54.7356°.
    QTest::newRow("tangent, 45 and 45") << 45.0 << 45.0 << tangent << 54.735610317 << 45.0;
    // At 1° the formulas differ by only about 0.0002°, so these rows are about the quadrant. The
    // rows at 30° and 45° are the ones that tell the sine, the tangent and the small-angle sum
    // apart.
    QTest::newRow("sine, quadrant II") << -1.0 << 1.0 << sine << 1.414285 << 135.0;
    QTest::newRow("tangent, quadrant III") << -1.0 << -1.0 << tangent << 1.414070 << 225.0;
    QTest::newRow("sine, quadrant IV") << 1.0 << -1.0 << sine << 1.414285 << 315.0;
    // The direction comes from the ratio of the sines, not of the angles: sin 0.001° / sin 1°
    // gives 0.0572987° below 360°, where the plain angles would give 0.0572958°. The test's
    // tolerance of 1e-6° is fine enough to tell them apart.
    QTest::newRow("just short of +X from below: 359.94°, not negative") << 1.0 << -0.001 << sine << 1.0 << 359.9427013;
    // sin²80° + sin²80° is about 1.94, which no angle can have as its squared sine. The result has
    // to stop at 90° rather than become NaN.
    QTest::newRow("sine, beyond any real tilt") << 80.0 << 80.0 << sine << 90.0 << 45.0;
}

void TestMonitor::resultant()
{
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(int, kind);
    QFETCH(double, tilt);
    QFETCH(double, direction);
    // The reference is added to both inputs and handed in as well, so the change comes back to x
    // and y. A function that ignored the reference, or took it with the opposite sign, would miss
    // the expected values.
    const Change c = changeFrom(x + 0.5, y - 0.25, ReferenceAngles{0.5, -0.25}, Resultant(kind));
    QVERIFY2(std::abs(c.tilt - tilt) < 1e-4, qPrintable(QString::number(c.tilt, 'f', 6)));
    QVERIFY2(std::abs(c.direction - direction) < 1e-6, qPrintable(QString::number(c.direction, 'f', 6)));
}

namespace {

constexpr qint64 kSecondNs = 1'000'000'000;

// Rounds to thousandths of a degree like the readings of runScript, so an expected value has to be
// worked out from the stored micro-degrees when it must match closely.
TrendSample sample(qint64 atNs, double x, double y, bool ok = true)
{
    TrendSample s;
    s.monoNs = atNs;
    s.xMicroDeg = std::int32_t(std::lround(x * 1000)) * 1000;
    s.yMicroDeg = std::int32_t(std::lround(y * 1000)) * 1000;
    s.checksumOk = ok;
    return s;
}

} // namespace

void TestMonitor::changeColumns_data()
{
    // One pixel column of a second, at full resolution: its readings "x y" in order ("x y !" a
    // damaged one) against a reference, and what the column of the change must hold.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("hasReference");
    QTest::addColumn<QString>("readings");
    QTest::addColumn<QList<double>>("dx");   // lo, hi
    QTest::addColumn<QList<double>>("tilt"); // lo, hi, first, last
    QTest::addColumn<double>("damagedTilt"); // the highest, -1 where none is damaged

    const int sine = int(Resultant::Sine), tangent = int(Resultant::Tangent);
    // The reference is (0.5, -0.25): 30° on both axes from it is 45° by sin², 39.23° by tan²,
    // where the small-angle sum would say 42.43°.
    QTest::newRow("sine") << sine << true << QStringLiteral("30.5 29.75; 0.5 -0.25")
                          << QList<double>{0, 30} << QList<double>{0, 45, 45, 0} << -1.0;
    QTest::newRow("tangent") << tangent << true << QStringLiteral("30.5 29.75; 0.5 -0.25")
                             << QList<double>{0, 30} << QList<double>{0, 39.2315205, 39.2315205, 0} << -1.0;
    // The changes are (1, 0), (−1, 0) and (0, 1), each with a resultant of exactly 1°. At full
    // resolution the band holds what the readings had, so its low edge is 1 and not the 0 that X
    // passes between two of them.
    QTest::newRow("across the reference: the least is where it crosses")
        << sine << true << QStringLiteral("1.5 -0.25; -0.5 -0.25; 0.5 0.75")
        << QList<double>{-1, 1} << QList<double>{1, 1, 1, 1} << -1.0;
    // Without a reference the change is the measured angle itself: resultants of 3° and 4°.
    QTest::newRow("no reference: the angles as measured")
        << sine << false << QStringLiteral("3 0; 0 -4") << QList<double>{0, 3} << QList<double>{3, 4, 3, 4} << -1.0;
    // The damaged reading is 20° off on both axes, by the sine formula 28.9266°. It must appear in
    // damagedHi only: ΔX still ends at 1, and the tilt's high, first and last come from the two
    // sound readings.
    QTest::newRow("a damaged reading apart from the band")
        << sine << true << QStringLiteral("1.5 -0.25; 20.5 19.75 !; 0.5 1.75")
        << QList<double>{0, 1} << QList<double>{1, 2, 1, 2} << 28.9266;
}

void TestMonitor::changeColumns()
{
    QFETCH(int, kind);
    QFETCH(bool, hasReference);
    QFETCH(QString, readings);
    QFETCH(QList<double>, dx);
    QFETCH(QList<double>, tilt);
    QFETCH(double, damagedTilt);

    // Column 1 of three holds the readings; the others stay empty.
    TrendStore store;
    const QStringList items = readings.split(u';');
    for (int i = 0; i < items.size(); ++i) {
        const QStringList v = items[i].split(u' ', Qt::SkipEmptyParts);
        // The readings start at 1 s and follow every 0.1 s, so up to ten of them stay inside the
        // middle one of the three one-second columns. A third word, the "!", makes the reading a
        // damaged one.
        store.add(sample(kSecondNs + i * kSecondNs / 10, v[0].toDouble(), v[1].toDouble(), v.size() < 3));
    }
    const std::optional<ReferenceAngles> reference = hasReference ? std::optional(ReferenceAngles{0.5, -0.25}) : std::nullopt;
    const std::vector<PlotColumn> columns = decimate(store, 0, 3 * kSecondNs, 3);
    // Takes the same store and span as decimate, and the columns it returned, and gives one band
    // per column, empty columns included.
    const ChangeBands c = changeBands(store, 0, 3 * kSecondNs, columns, reference, Resultant(kind));
    QCOMPARE(int(c.dx.size()), 3);
    QCOMPARE(int(c.tilt.size()), 3);
    // Makes sure no reading slipped into a neighbouring column, which would make the check of
    // column 1 meaningless.
    QCOMPARE(columns[0].sound + columns[2].sound, 0);

    // Wide enough for the rounded values in the table, such as 28.9266, and far narrower than the
    // gap between the two formulas at 30°.
    const auto same = [](double a, double b) { return std::abs(a - b) < 1e-3; };
    const ColumnBand &x = c.dx[1], &t = c.tilt[1];
    QVERIFY2(same(x.lo, dx[0]) && same(x.hi, dx[1]), qPrintable(QStringLiteral("ΔX %1 .. %2").arg(x.lo).arg(x.hi)));
    QVERIFY2(same(t.lo, tilt[0]) && same(t.hi, tilt[1]) && same(t.first, tilt[2]) && same(t.last, tilt[3]),
             qPrintable(QStringLiteral("tilt %1 .. %2, first %3, last %4").arg(t.lo).arg(t.hi).arg(t.first).arg(t.last)));
    if (damagedTilt >= 0)
        QVERIFY2(same(t.damagedHi, damagedTilt), qPrintable(QString::number(t.damagedHi)));
}

void TestMonitor::changeColumnsFromBuckets_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("sine") << int(Resultant::Sine);
    QTest::newRow("tangent") << int(Resultant::Tangent);
}

void TestMonitor::changeColumnsFromBuckets()
{
    // Over a span too long for full resolution, the columns come from buckets of 8 readings,
    // which keep only their extremes and means. X swings through the reference and back, Y stays
    // a little off it: every reading's own change and resultant must lie in its column's band.
    QFETCH(int, kind);
    TrendStore::Config config;
    // All 640 readings would fit here, so it is the length of the span against the number of
    // columns, not lost readings, that brings the buckets into use.
    config.fullResolution = 1024;
    config.levels = {{8, 1024}, {64, 64}};
    TrendStore store(config);
    std::vector<TrendSample> all;
    // 640 readings at 0.1 s cover 64 s. X swings ±0.6° around the reference for about two and a
    // half turns, and Y stays between 0.03° and 0.07° from it.
    for (int i = 0; i < 640; ++i) {
        const double x = 2.0 + 0.6 * std::sin(i / 40.0);
        const double y = -1.0 + 0.05 + 0.02 * std::sin(i / 100.0);
        all.push_back(sample(kSecondNs + i * kSecondNs / 10, x, y));
        store.add(all.back());
    }
    const ReferenceAngles reference{2.0, -1.0};
    const qint64 t0 = kSecondNs, t1 = kSecondNs + 64 * kSecondNs;
    const int n = 20;
    const std::vector<PlotColumn> columns = decimate(store, t0, t1, n, 4);
    // Guards the premise of the test: a level of 0 or more means that buckets were chosen. 20
    // columns times 4 is 80, just the number of buckets of 8 that 640 readings make.
    QVERIFY(store.select(t0, t1, n * 4).level >= 0);
    const ChangeBands c = changeBands(store, t0, t1, columns, reference, Resultant(kind), 4);
    int outside = 0;
    for (const TrendSample &s : all) {
        // Finds the reading's column by its share of the span: 64 s in 20 columns is 3.2 s, so 32
        // readings or four whole buckets each. The clamp keeps the index valid at the ends.
        const int col = std::clamp(int(double(s.monoNs - t0) * n / double(t1 - t0)), 0, n - 1);
        // Worked out from the stored micro-degrees and not from the sine above, whose finer
        // decimals were rounded away in sample().
        const Change exact = changeFrom(s.xMicroDeg / 1e6, s.yMicroDeg / 1e6, reference, Resultant(kind));
        const ColumnBand &dx = c.dx[std::size_t(col)], &tilt = c.tilt[std::size_t(col)];
        // A band built from extremes may be wider than its readings, so only a reading outside it
        // counts. The count goes on past the first one, so a failure shows how many there were.
        outside += exact.dx < dx.lo - 1e-9 || exact.dx > dx.hi + 1e-9 ? 1 : 0;
        outside += exact.tilt < tilt.lo - 1e-9 || exact.tilt > tilt.hi + 1e-9 ? 1 : 0;
    }
    QCOMPARE(outside, 0);
    // The bound follows the change, not the angles: a column where X crosses the reference
    // reaches down to the resultant of Y alone.
    const auto lowest = std::min_element(c.tilt.begin(), c.tilt.end(), [](const ColumnBand &a, const ColumnBand &b) { return a.lo < b.lo; });
    // Y is never more than 0.07° from the reference, so a column where X crosses it must reach
    // down to about that. A band made from the resultants at the corners of the bucket alone would
    // stay higher.
    QVERIFY2(lowest->lo < 0.075, qPrintable(QString::number(lowest->lo)));
    const auto highest = std::max_element(c.tilt.begin(), c.tilt.end(), [](const ColumnBand &a, const ColumnBand &b) { return a.hi < b.hi; });
    // The largest real resultant is about √(0.6² + 0.07²) = 0.604°. The upper limit stops an
    // overly wide band from passing the containment check above.
    QVERIFY(highest->hi > 0.6 && highest->hi < 0.7);
}

void TestMonitor::referenceFromRecentReadings()
{
    AlarmMonitor monitor;
    // Takes whole thousandths of a degree so that the mean and the spread can be worked out by
    // hand. The wall time is the same for every reading, which leaves the steady stamp as the only
    // way to tell which ones are recent.
    auto feed = [&](double t, int xMilli, int yMilli, bool ok) {
        Reading r;
        r.monotonicNs = qint64(t * 1e9);
        r.time = kStart;
        r.xMicroDeg = std::int32_t(xMilli) * 1000;
        r.yMicroDeg = std::int32_t(yMilli) * 1000;
        r.checksumOk = ok;
        monitor.reading(kSensor, r);
    };
    // The span asked for is the 10 s before 25 s, so it starts at 15 s.
    feed(0, 5000, 5000, true); // older than the span: left out
    for (int i = 0; i < 4; ++i)
        feed(20 + i, 1000 + 2 * i, -500, true);
    feed(24, 9000, 9000, false); // damaged: left out
    // Only four sound readings lie in the span, at 20 to 23 s. The take has no angles then, but it
    // still tells how many it found, and its error names the five it needs.
    ReferenceTake take = monitor.meanOfLast(kSensor, 10, qint64(25e9));
    QVERIFY(!take.angles);
    QCOMPARE(take.count, 4);
    QVERIFY(take.error.contains(u'5'));
    feed(24.5, 1008, -500, true);
    take = monitor.meanOfLast(kSensor, 10, qint64(25e9));
    // Checked before the angles are read: they are an optional, and reading through an empty one
    // is undefined behaviour.
    QVERIFY(take.error.isEmpty());
    QCOMPARE(take.count, 5);
    // The mean of 1.000, 1.002, 1.004, 1.006 and 1.008.
    QCOMPARE(take.angles->x, 1.004);
    QCOMPARE(take.angles->y, -0.5);
    // The squared deviations 16 + 4 + 0 + 4 + 16 = 40 are divided by n − 1 = 4, giving 10. This is
    // the sample deviation; dividing by n would give 8.
    QVERIFY(std::abs(take.spreadX - std::sqrt(0.00001)) < 1e-9); // 0,2,4,6,8 milli: variance 10e-6
    QCOMPARE(take.spreadY, 0.0);
    // A sensor that never sent a reading must give a take without angles too.
    QVERIFY(!monitor.meanOfLast(SensorKey{QStringLiteral("COM3"), 2}, 10, qint64(25e9)).angles);
}

// The text is an optional address with "@", the axis, the warning level, the alarm level and an
// optional delay, separated by colons. An error row gives only the start of the message, which
// quotes the text as typed.
void TestMonitor::alarmOption_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("rules"); // name level delay, or the error's start
    QTest::addColumn<int>("address");   // -1: every address
    QTest::addColumn<double>("most");   // the most a level may be for the sensors; 0: none given

    QTest::newRow("both levels, no delay") << "x:1:2:0" << "x.warning 1 0, x.alarm 2 0" << -1 << 0.0;
    // The delay may be left out and is then 5 s. The address before "@" limits the option to that
    // one sensor address.
    QTest::newRow("default delay, one address") << "7@tilt:0.5:1" << "tilt.warning 0.5 5, tilt.alarm 1 5" << 7 << 0.0;
    // The axis may be a capital letter, and a level of 0 leaves that rule out altogether rather
    // than making one that is always true.
    QTest::newRow("alarm level only") << "Y:0:3" << "y.alarm 3 5" << -1 << 0.0;
    QTest::newRow("unknown axis") << "z:1:2" << "error: \"z:1:2\": the axis" << -1 << 0.0;
    QTest::newRow("too few fields") << "x:1" << "error: \"x:1\": write" << -1 << 0.0;
    QTest::newRow("negative level") << "x:-1:2" << "error: \"x:-1:2\": the levels" << -1 << 0.0;
    // An address is held in eight bits, so 256 is the first value too large.
    QTest::newRow("address out of range") << "256@x:1:2" << "error: \"256@x:1:2\": the address" << -1 << 0.0;
    QTest::newRow("a delay of 1e10 s") << "x:1:2:1e10" << "error: \"x:1:2:1e10\": the delay is seconds from 0 to 86400" << -1 << 0.0;
    QTest::newRow("a level beyond any tilt") << "x:1:1e300" << "error: \"x:1:1e300\": the levels are degrees from 0 to 90" << -1 << 0.0;
    // A sensor whose change reaches 180° (±90°), and one of this sensor's kind (90° the least).
    QTest::newRow("up to a ±90° sensor's 180°") << "3@x:100:180" << "x.warning 100 5, x.alarm 180 5" << 3 << 180.0;
    QTest::newRow("past a ±90° sensor's 180°") << "3@x:100:180.5" << "error: \"3@x:100:180.5\": the levels are degrees from 0 to 180," << -1
                                              << 180.0;
    // The bound for the axes is 180° here, but a resultant tilt ends at 90° for every sensor.
    QTest::newRow("a tilt's 90° whatever the sensor") << "tilt:1:90.5" << "error: \"tilt:1:90.5\": the levels are degrees from 0 to 90," << -1
                                                     << 180.0;
}

void TestMonitor::alarmOption()
{
    QFETCH(QString, text);
    QFETCH(QString, rules);
    QFETCH(int, address);
    QFETCH(double, most);
    QString error;
    // Plays the part of the known sensors: the resultant keeps its fixed limit and the axes get
    // the row's value. When `most` is 0 an empty bound is passed instead, and the rows then expect
    // the parser to hold the levels to 90°.
    const LevelBound bound = [most](std::optional<std::uint8_t>, Quantity q) {
        return q == Quantity::Tilt ? kMaxLevelDeg : most;
    };
    const auto option = parseAlarmOption(text, &error, most > 0 ? bound : LevelBound());
    if (rules.startsWith(QLatin1String("error: "))) {
        QVERIFY(!option);
        QVERIFY2(error.startsWith(rules.mid(7)), qPrintable(error));
        // An error row ends here, before the code below reads through the empty option.
        return;
    }
    QVERIFY2(option, qPrintable(error));
    QStringList got;
    for (const Rule &r : option->rules) {
        // The option has no field for a hysteresis, so each rule gets 10 % of its own level.
        QCOMPARE(r.hysteresisDeg(), r.level * 0.1);
        got << QStringLiteral("%1 %2 %3").arg(r.name()).arg(r.level).arg(r.delayS);
    }
    QCOMPARE(got.join(QStringLiteral(", ")), rules);
    QCOMPARE(option->address ? int(*option->address) : -1, address);
}

namespace {

// The rules a file gives [sensor COM1 2], "name level" (a rate "/window"), or "none" without
// the section.
QString rulesOf(const MonitorSettings &settings)
{
    // "none" and an empty string differ: the first means the section was not used at all, the
    // second that it was kept but has no rule left.
    const auto it = settings.sensors.find(kSensor);
    if (it == settings.sensors.end())
        return QStringLiteral("none");
    QStringList out;
    for (const Rule &r : it->second.rules)
        out << QStringLiteral("%1 %2").arg(r.name()).arg(r.level)
                + (r.kind == RuleKind::Rate ? QStringLiteral("/%1").arg(r.windowS) : QString());
    return out.join(QStringLiteral(", "));
}

} // namespace

// The rows show how far each mistake reaches: a line, a rule, the rules of one axis, or a whole
// section. What lies outside that reach must still hold, which is why most rows carry a second,
// sound rule.
void TestMonitor::fileProblems_data()
{
    // A file with what a person writes in it: what is said of each line ("f:LINE: " and the
    // start of the text, joined by " | "), and which rules of [sensor COM1 2] hold.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("problems");
    QTest::addColumn<QString>("rules");

    const QString section = QStringLiteral("[sensor COM1 2]\n");
    QTest::newRow("the README's example, comments after the values")
        << QStringLiteral("[general]\nresultant = sine          # sine (MEMS: sin²θ = sin²X + sin²Y) or tangent\n"
                          "silence = 10              ; seconds\n\n"
                          "[sensor COM1 2]           # the line, then the address\n"
                          "reference = 0.1200, -1.2500   # written by 设为基准; x then y\n"
                          "x.warning = 1             # levels on |ΔX| in degrees\nx.alarm = 2\n"
                          "x.hysteresis = 10%        # a level clears only below level − hysteresis\n"
                          "x.delay = 5               # seconds\ntilt.rate = 0.05          # degrees\n"
                          "tilt.rate.window = 600    # seconds\ntilt.rate.level = warning # or alarm\n")
        << "" << "x.warning 1, x.alarm 2, tilt.rate 0.05/600";
    QTest::newRow("a '#' without a blank before it is part of the value")
        << section + "x.warning = 1#2\nx.alarm = 2\n" << "f:2: x.warning: a level in degrees above 0, up to 90; x.warning is not used in [sensor COM1 2]"
        << "x.alarm 2";
    QTest::newRow("a key before any section") << "x.warning = 1\n" + section + "x.alarm = 2\n"
                                              << "f:1: \"x.warning\" before any [section]; the line is not used" << "x.alarm 2";
    QTest::newRow("a typo in a key: the line, the rest holds")
        << "# c\n" + section + "x.warnig = 1\nx.alarm = 2\n" << "f:3: unknown key \"x.warnig\"; the line is not used" << "x.alarm 2";
    QTest::newRow("not a number: that rule") << section + "\nx.alarm = two\nx.warning = 1\n"
                                             << "f:3: x.alarm: a level in degrees above 0" << "x.warning 1";
    QTest::newRow("a level beyond any tilt") << section + "x.alarm = 1e300\nx.warning = 1\n"
                                             << "f:2: x.alarm: a level in degrees above 0, up to 90" << "x.warning 1";
    // A bad reference takes the whole section with it, x.warning included, because every level is
    // measured from the reference. A bad level takes only its own rule.
    QTest::newRow("a reference with one angle: the section")
        << section + "reference = 0.1\nx.warning = 1\n" << "f:2: reference: two angles in degrees, x then y (\"0.120, -1.250\"); [sensor COM1 2] is not used" << "none";
    QTest::newRow("a reference beyond what a sensor reports")
        << section + "reference = -40.5, 0\nx.warning = 1\n" << "f:2: reference: -40.5000, 0.0000 is beyond the ±32.767° a sensor reports; [sensor COM1 2] is not used"
        << "none";
    QTest::newRow("an unknown section: its lines; the next section holds")
        << "[sensors]\nx.warning = 1\n" + section + "x.alarm = 2\n"
        << "f:1: unknown section [sensors] (sections: [general], [sensor LINE ADDRESS]); its lines are not used" << "x.alarm 2";
    QTest::newRow("an address out of range") << "[sensor COM1 300]\n" << "f:1: unknown section [sensor COM1 300]" << "none";
    // For a repeated section the first one holds and the second is dropped whole. For a repeated
    // key, in the last row, it is the later one that holds.
    QTest::newRow("a sensor twice: the first holds")
        << section + "x.warning = 1\n" + section + "x.warning = 3\n"
        << "f:3: [sensor COM1 2] a second time (first on line 1); this section is not used" << "x.warning 1";
    // Only the tilt rules depend on the resultant, so the level on X stays.
    QTest::newRow("a bad resultant: the tilt rules")
        << "[general]\nresultant = cosine\n" + section + "tilt.warning = 1\nx.warning = 1\n"
        << "f:2: resultant: sine or tangent; the tilt rules of every sensor are not used" << "x.warning 1";
    QTest::newRow("a stray line") << "[general]\nsilence\n" + section + "x.warning = 1\n"
                                  << "f:2: neither [section], key = value, nor a comment; the line is not used" << "x.warning 1";
    // The delay of X shapes both levels of X, so both go, while the warning on Y stays.
    QTest::newRow("a delay of 1e10 s: the levels it shapes")
        << section + "x.warning = 1\nx.alarm = 2\nx.delay = 1e10\ny.warning = 1\n"
        << "f:4: x.delay: seconds, from 0 to 86400; x.warning, x.alarm are not used in [sensor COM1 2]" << "y.warning 1";
    // Silence falls back to its default of 10 s instead of being switched off.
    QTest::newRow("a silence of 1e300 s") << "[general]\nsilence = 1e300\n" << "f:2: silence: seconds, from 0 to 86400; 10 s is used" << "none";
    QTest::newRow("a rate window of 1e10 s")
        << section + "x.rate = 0.1\nx.rate.window = 1e10\nx.warning = 1\n"
        << "f:3: x.rate.window: seconds, from 10 to 86400; x.rate is not used in [sensor COM1 2]" << "x.warning 1";
    // The window must be a whole number of 10-second steps: 27 s becomes 30 s, and the rule is
    // kept with that value.
    QTest::newRow("a rate window between the 10 s steps: said, the step used")
        << section + "x.rate = 0.1\nx.rate.window = 27\n"
        << "f:3: x.rate.window: the rate compares 10-second means, so the window is 30 s, not 27 s" << "x.rate 0.1/30";
    // 1 − 1 = 0 and a magnitude is never below 0, so the warning could not clear. The alarm's
    // threshold is 2 − 1 = 1, so that rule is kept.
    QTest::newRow("a hysteresis as large as its level: that rule never clears")
        << section + "x.warning = 1\nx.alarm = 2\nx.hysteresis = 1\n"
        << "f:4: x.hysteresis: 1° is not below x.warning's level 1°, which would never clear; x.warning is not used in [sensor COM1 2]"
        << "x.alarm 2";
    // One line spoils two rules and gives a message for each. The section itself remains, hence
    // the empty string and not "none".
    QTest::newRow("a hysteresis larger than both levels")
        << section + "y.hysteresis = 5\ny.warning = 1\ny.alarm = 2\n"
        << "f:2: y.hysteresis: 5° is not below y.warning's | f:2: y.hysteresis: 5° is not below y.alarm's" << "";
    QTest::newRow("a warning above the alarm: said, both hold")
        << section + "x.warning = 3\nx.alarm = 2\n" << "f:2: x.warning 3° is not below x.alarm 2°: the alarm comes without a warning first"
        << "x.warning 3, x.alarm 2";
    QTest::newRow("a section by a device path of COM1's device is COM1's")
        << "[sensor /dev/ttyUSB0 2]\nx.warning = 1\n" << "" << "x.warning 1";
    // The repeat is found by the line's name after mapping, not by the text in the header. The
    // message gives both names, so the reader can see why the two sections are one.
    QTest::newRow("two names of one device: the second section is not used")
        << section + "x.warning = 1\n[sensor /dev/serial/by-id/usb-x 2]  # pier 2\nx.warning = 3\n"
        << "f:3: [sensor /dev/serial/by-id/usb-x 2] a second time, which names the line COM1 (first on line 1); this section is not used"
        << "x.warning 1";
    QTest::newRow("a key twice: said, the later holds")
        << section + "x.warning = 1\nx.warning = 1.5\n" << "f:3: x.warning a second time in [sensor COM1 2] (first on line 2); this one holds"
        << "x.warning 1.5";
}

void TestMonitor::fileProblems()
{
    QFETCH(QString, text);
    QFETCH(QString, problems);
    QFETCH(QString, rules);
    // The lines' names as the port map gives them: COM1 links to /dev/ttyUSB0, its by-id link
    // names the same device.
    const auto namer = [](const QString &line) {
        return line == QLatin1String("/dev/ttyUSB0") || line.startsWith(QLatin1String("/dev/serial/by-id/")) ? QStringLiteral("COM1") : line;
    };
    const auto loaded = MonitorFile::parseText(QStringLiteral("f"), text, namer);
    // `error` stays empty for mistakes inside the text; those arrive through messages().
    QVERIFY(loaded.error.isEmpty());
    const QStringList said = loaded.messages();
    const QStringList expected = problems.isEmpty() ? QStringList() : problems.split(QStringLiteral(" | "));
    // Compared first so that expected[i] stays in range below, and with all the messages printed
    // when the counts differ.
    QVERIFY2(said.size() == expected.size(), qPrintable(said.join(u'\n')));
    for (qsizetype i = 0; i < said.size(); ++i)
        QVERIFY2(said[i].startsWith(expected[i]), qPrintable(said[i]));
    QCOMPARE(rulesOf(loaded.settings), rules);
}

void TestMonitor::sensorRanges_data()
{
    // [sensor COM1 2] judged by what the sensor reports on both axes (lo, hi; none: this
    // sensor's frames): what is said, the reference it keeps ("none": the section is not used)
    // and its rules.
    QTest::addColumn<QList<double>>("range");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("problems");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("rules");
    const QList<double> frames;
    const QList<double> ninety{-90, 90};
    const QString section = QStringLiteral("[sensor COM1 2]\n");
    // Both edges are allowed: the limit itself is accepted, and the row below goes 0.001° past it.
    QTest::newRow("this sensor: its edges") << frames << section + "reference = 32.767, -32.767\nx.alarm = 90\n" << ""
                                            << "32.767,-32.767" << "x.alarm 90";
    QTest::newRow("this sensor: past its edge, as before")
        << frames << section + "reference = 32.768, 0\n"
        << "f:2: reference: 32.7680, 0.0000 is beyond the ±32.767° a sensor reports; [sensor COM1 2] is not used" << "none" << "none";
    QTest::newRow("this sensor: a level past 90°, as before")
        << frames << section + "x.alarm = 90.001\n" << "f:2: x.alarm: a level in degrees above 0, up to 90; x.alarm is not used in [sensor COM1 2]"
        << "" << "";
    // From −90° to 90° an axis can change by 180°, so levels and rates on an axis may go that far,
    // while the tilt still ends at 90°.
    QTest::newRow("±90°: its edges") << ninety << section + "reference = -90, 90\nx.alarm = 180\ny.rate = 180\ntilt.alarm = 90\n" << ""
                                     << "-90,90" << "x.alarm 180, y.rate 180/600, tilt.alarm 90";
    // A millionth of a degree is the smallest step a reading has. The message must show all six
    // decimals here, since four would print the limit itself.
    QTest::newRow("±90°: a micro-degree past")
        << ninety << section + "reference = 0, -90.000001\n"
        << "f:2: reference: 0.0000, -90.000001 is beyond the ±90° Modbus sensor 2 reports (m); [sensor COM1 2] is not used" << "none" << "none";
    QTest::newRow("±90°: levels past its change, a tilt past 90°")
        << ninety << section + "x.alarm = 180.001\ntilt.warning = 90.5\n"
        << "f:2: x.alarm: a level in degrees above 0, up to 180; | f:3: tilt.warning: a level in degrees above 0, up to 90;" << "" << "";
    // The two ends need not mirror each other: the reference is held to −10° to 80°, and the
    // largest change is 80 − (−10) = 90°.
    QTest::newRow("-10° to 80°") << QList<double>{-10, 80} << section + "reference = -10, 80\nx.warning = 90\n" << "" << "-10,80"
                                 << "x.warning 90";
    QTest::newRow("-10° to 80°: below its low end")
        << QList<double>{-10, 80} << section + "reference = -10.5, 0\n"
        << "f:2: reference: -10.5000, 0.0000 is beyond the -10° to 80° Modbus sensor 2 reports (m)" << "none" << "none";
    // The largest 32-bit number of micro-degrees, 2147483647, is 2147.483647°.
    QTest::newRow("all a reading holds") << QList<double>{-2147.483647, 2147.483647} << section + "reference = 2147.483647, 0\n" << ""
                                         << "2147.483647,0" << "";
    // The wider range belongs to COM1 alone. The same reference of 40° is refused for COM2 and
    // kept for COM1.
    QTest::newRow("another line's sensor is this sensor's kind")
        << ninety << "[sensor COM2 2]\nreference = 40, 0\n" + section + "reference = 40, 0\n"
        << "f:2: reference: 40.0000, 0.0000 is beyond the ±32.767° a sensor reports; [sensor COM2 2] is not used" << "40,0" << "";
}

void TestMonitor::sensorRanges()
{
    QFETCH(QList<double>, range);
    QFETCH(QString, text);
    QFETCH(QString, problems);
    QFETCH(QString, reference);
    QFETCH(QString, rules);
    // Gives the row's range for kSensor and an untouched SensorRange for any other key or an empty
    // list, which stands for this sensor's own limits of ±32.767°.
    const SensorRanges ranges = [range](const SensorKey &key) {
        SensorRange r;
        if (key == kSensor && !range.isEmpty()) {
            r.x = r.y = {range[0], range[1]};
            r.source = QStringLiteral("Modbus sensor 2 reports (m)");
        }
        return r;
    };
    const auto loaded = MonitorFile::parseText(QStringLiteral("f"), text, {}, ranges);
    const QStringList said = loaded.messages();
    const QStringList expected = problems.isEmpty() ? QStringList() : problems.split(QStringLiteral(" | "));
    QVERIFY2(said.size() == expected.size(), qPrintable(said.join(u'\n')));
    for (qsizetype i = 0; i < said.size(); ++i)
        QVERIFY2(said[i].startsWith(expected[i]), qPrintable(said[i]));
    const auto it = loaded.settings.sensors.find(kSensor);
    // Three outcomes: "none" when the section was dropped, an empty string when it was kept
    // without a reference, and otherwise the two angles with enough digits to show a micro-degree.
    const QString kept = it == loaded.settings.sensors.end() ? QStringLiteral("none")
        : !it->second.reference ? QString()
                                : QStringLiteral("%1,%2").arg(it->second.reference->x, 0, 'g', 10).arg(it->second.reference->y, 0, 'g', 10);
    QCOMPARE(kept, reference);
    QCOMPARE(rulesOf(loaded.settings), rules);
}

// Follows one file through a first write, edits by hand, a clear, many new references and a
// comment behind a value. After each write by the program, what a person wrote must still be
// there.
void TestMonitor::writeKeepsTheRestOfTheFile()
{
    QTemporaryDir dir;
    // The folder "sub" does not exist yet, so the first write has to create it as well as the
    // file.
    const QString path = dir.filePath(QStringLiteral("sub/monitor.ini"));
    MonitorFile file(path);
    QVERIFY(file.load().ok()); // no file yet: no rules, no error

    HistoryEntry set = HistoryEntry::here(kStart);
    set.angles = {0.12, -1.25};
    set.count = 50;
    set.spreadX = 0.002;
    set.account = QStringLiteral("Ops Team"); // a space survives the round trip
    // writeReference returns an error text, so an empty string means success.
    QCOMPARE(file.writeReference(kSensor, ReferenceAngles{0.12, -1.25}, set), QString());

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray text = f.readAll();
    f.close();
    // A person's edits: a comment, a rule and a second sensor.
    text = "# the bridge\n[general]\nresultant = tangent\n\n" + text + "x.warning = 1 \n\n# pier 3\n[sensor /dev/ttyUSB0 2]\nsilence = 0\n";
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    // Closed before the next write so that the edits are on disk when MonitorFile reads the path
    // again.
    f.close();

    HistoryEntry clear = HistoryEntry::here(kStart.addSecs(60));
    // An entry that records a clearing: no reference is given to the write, but the history still
    // gains a line.
    clear.set = false;
    QCOMPARE(file.writeReference(kSensor, std::nullopt, clear), QString());
    // Writes more entries than are kept, so the oldest must go. The last i is kHistoryKept + 2,
    // which is the X expected below both as the reference and as the newest entry.
    for (int i = 0; i < MonitorFile::kHistoryKept + 3; ++i) {
        HistoryEntry typed = HistoryEntry::here(kStart.addSecs(120 + i));
        typed.typed = true;
        typed.angles = {double(i), 0};
        QCOMPARE(file.writeReference(kSensor, typed.angles, typed), QString());
    }

    const auto loaded = file.load();
    QVERIFY2(loaded.ok(), qPrintable(loaded.error));
    QCOMPARE(loaded.settings.resultant, Resultant::Tangent);
    const SensorSettings &s = loaded.settings.sensors.at(kSensor);
    QCOMPARE(s.reference->x, double(MonitorFile::kHistoryKept + 2));
    QCOMPARE(s.rules.size(), size_t(1));
    QCOMPARE(int(s.history.size()), MonitorFile::kHistoryKept);
    QCOMPARE(s.history.back().angles.x, double(MonitorFile::kHistoryKept + 2));
    QVERIFY(s.history.back().typed);
    // The second section, added by hand, keeps its own silence. No name mapping is in play here,
    // so it is found under the path as written.
    QCOMPARE(loaded.settings.sensors.at(SensorKey{QStringLiteral("/dev/ttyUSB0"), 2}).silenceS, 0.0);

    const QByteArray after = fileBytes(path);
    QVERIFY(after.startsWith("# the bridge\n[general]\nresultant = tangent\n\n[sensor COM1 2]\nreference = "));
    QVERIFY(after.contains("x.warning = 1"));
    // The history stays in its section, before the comment that leads the next one.
    QVERIFY(after.lastIndexOf("history = ") < after.indexOf("# pier 3"));

    // A comment after the reference stays when the program writes it anew.
    QFile edit(path);
    QVERIFY(edit.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // 22 is kHistoryKept + 2 with 20 entries kept. If that constant changes, the text is not
    // found, no comment is added and the check below fails.
    edit.write(QByteArray(after).replace("\nreference = 22.0000, 0.0000\n", "\nreference = 22.0000, 0.0000   # pier 1, spring\n"));
    edit.close();
    QCOMPARE(file.writeReference(kSensor, ReferenceAngles{0.5, -0.5}, set), QString());
    QVERIFY2(fileBytes(path).contains("\nreference = 0.5000, -0.5000   # pier 1, spring\n"), fileBytes(path).constData());
    QCOMPARE(file.load().settings.sensors.at(kSensor).reference->y, -0.5);

    // The first entry went out with the trimming; the round trip of one entry on its own.
    const auto back = MonitorFile::parseHistory(MonitorFile::historyText(set));
    QVERIFY(back);
    QCOMPARE(back->account, QStringLiteral("Ops Team"));
    QCOMPARE(back->count, 50);
    QCOMPARE(back->spreadX, 0.002);
    QCOMPARE(back->time, set.time);
}

// The new reference is a sound one; the file is what stops the write. An unreadable line elsewhere
// in the file must make writeReference return that line's message and leave every byte as it was.
void TestMonitor::writeRefusesADamagedFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("monitor.ini"));
    const QByteArray damaged = "[sensor COM1 2]\nx.warning = lots\n";
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(damaged);
    f.close();
    MonitorFile file(path);
    QVERIFY(file.load().messages().constFirst().startsWith(path + QStringLiteral(":2: ")));
    const QString error = file.writeReference(kSensor, ReferenceAngles{1, 1}, HistoryEntry::here(kStart));
    QVERIFY(error.startsWith(path + QStringLiteral(":2: ")));
    QCOMPARE(fileBytes(path), damaged);
}

void TestMonitor::eventsFileOnePerDay()
{
    QTemporaryDir dir;
    EventsFile events(dir.path());
    AlarmEvent e;
    // Half a second before midnight, so adding one second moves the next event into the following
    // day and thus into a second file.
    e.time = QDateTime(QDate(2026, 12, 24), QTime(23, 59, 59, 500), QTimeZone(3600));
    // The comma in the name forces the field into quotes in the CSV; without them the columns
    // would shift.
    e.sensor = SensorKey{QStringLiteral("/dev/serial/by-id/a,b"), 2};
    e.rule = QStringLiteral("x.warning");
    e.level = State::Warning;
    e.value = 1.0321;
    e.threshold = 1;
    e.stateAfter = State::Warning;
    QVERIFY(events.write(e));
    // The event keeps its value and threshold, and only the kind, the state and the time change.
    // The day in the event's own time picks the file, not the date on which the test runs.
    e.time = e.time.addSecs(1);
    e.kind = EventKind::Cleared;
    e.stateAfter = State::Normal;
    QVERIFY(events.write(e));
    events.close();
    // The second writer finds the file of the 25th already there. It must append to it and not
    // repeat the header, so that file ends with one header and two equal rows.
    EventsFile again(dir.path()); // a second run the same day continues the file
    QVERIFY(again.write(e));
    again.close();

    // Compared byte by byte: this fixes the CR LF line ends, the milliseconds with the offset from
    // UTC, and the four decimals of value and threshold.
    QCOMPARE(fileBytes(events.pathFor(QDate(2026, 12, 24))),
             QByteArray("time,line,address,rule,event,level,value,threshold,state\r\n"
                        "2026-12-24T23:59:59.500+01:00,\"/dev/serial/by-id/a,b\",2,x.warning,raised,warning,1.0321,1.0000,warning\r\n"));
    QCOMPARE(fileBytes(events.pathFor(QDate(2026, 12, 25))),
             QByteArray("time,line,address,rule,event,level,value,threshold,state\r\n"
                        "2026-12-25T00:00:00.500+01:00,\"/dev/serial/by-id/a,b\",2,x.warning,cleared,warning,1.0321,1.0000,normal\r\n"
                        "2026-12-25T00:00:00.500+01:00,\"/dev/serial/by-id/a,b\",2,x.warning,cleared,warning,1.0321,1.0000,normal\r\n"));
}

// Starts a QCoreApplication without any GUI, so the tests also run on a machine that has no
// display.
QTEST_GUILESS_MAIN(TestMonitor)
#include "tst_monitor.moc"
