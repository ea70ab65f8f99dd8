// The statistics of the angles and of the line, and the ticks of the plots' axes, against
// cases worked out by hand.
#include <QtTest>

#include <ctime>

#include "base/localtime.h"
#include "readings/axisticks.h"
#include "readings/clock.h"
#include "readings/linestats.h"
#include "readings/reading.h"
#include "readings/runningstats.h"

using namespace tilt;

class TestReadingStats : public QObject {
    Q_OBJECT
private slots:
    void runningStats_data();
    void runningStats();
    void mergedEqualsInOnePass();
    void lineStats();
    void valueTicks_data();
    void valueTicks();
    void timeTicksOnWholeLocalMinutes();
    void wallTimeFollowsTheSteadyClock();
    void localClockAsTheZoneRulesSay_data();
    void localClockAsTheZoneRulesSay();
};

void TestReadingStats::runningStats_data()
{
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<double>("mean");
    QTest::addColumn<double>("stddev");
    QTest::newRow("none") << QList<double>{} << 0.0 << 0.0;
    // With one value n - 1 is 0, so the deviation has to be given as 0 and not come from a
    // division by zero.
    QTest::newRow("one value has no spread") << QList<double>{-1.25} << -1.25 << 0.0;
    // Squared distances from 5: 9 1 1 1 0 0 4 16 = 32, over n - 1 = 7.
    QTest::newRow("textbook eight") << QList<double>{2, 4, 4, 4, 5, 5, 7, 9} << 5.0 << std::sqrt(32.0 / 7.0);
    // A sum of squares would lose the spread of 30 in the 1e18 of the offset.
    QTest::newRow("small spread on a large offset")
        << QList<double>{1e9 + 4, 1e9 + 7, 1e9 + 13, 1e9 + 16} << 1e9 + 10 << std::sqrt(30.0);
    // Both values lie 32767.5 from the mean. The squares add up to 2 * 32767.5^2 over n - 1 = 1,
    // and the root of that is 65535 / sqrt(2).
    QTest::newRow("the angle's extremes") << QList<double>{-32768, 32767} << -0.5 << 65535.0 / std::sqrt(2.0);
}

void TestReadingStats::runningStats()
{
    QFETCH(QList<double>, values);
    QFETCH(double, mean);
    QFETCH(double, stddev);
    RunningStats s;
    for (double v : values)
        s.add(v);
    QCOMPARE(s.count, values.size());
    QCOMPARE(s.mean, mean);
    // The tolerance is relative for deviations above 1 and absolute below, so an expected 0 can be
    // compared too.
    QVERIFY2(std::abs(s.stddev() - stddev) < 1e-9 * std::max(1.0, stddev),
             qPrintable(QString::number(s.stddev(), 'g', 17)));
    // For an empty list min_element returns the end, which must not be dereferenced.
    if (!values.isEmpty()) {
        QCOMPARE(s.min, *std::min_element(values.begin(), values.end()));
        QCOMPARE(s.max, *std::max_element(values.begin(), values.end()));
    }
}

void TestReadingStats::mergedEqualsInOnePass()
{
    const QList<double> values{3, -1, 4, 1, -5, 9, 2, 6, 5, 3, 5};
    RunningStats whole;
    for (double v : values)
        whole.add(v);
    // The cut runs from 0 to the full size inclusive, so the first round merges into empty
    // statistics and the last merges empty ones in. Neither may disturb the count, the mean or the
    // extremes.
    for (qsizetype cut = 0; cut <= values.size(); ++cut) {
        RunningStats a, b;
        for (qsizetype i = 0; i < values.size(); ++i)
            (i < cut ? a : b).add(values[i]);
        a.merge(b);
        QCOMPARE(a.count, whole.count);
        QVERIFY(std::abs(a.mean - whole.mean) < 1e-12);
        QVERIFY(std::abs(a.stddev() - whole.stddev()) < 1e-12);
        QCOMPARE(a.min, -5.0);
        QCOMPARE(a.max, 9.0);
    }
}

void TestReadingStats::lineStats()
{
    constexpr qint64 s = 1'000'000'000;
    LineStats line;
    // Before the first frame the rate is 0, while the time since a reply and the address are
    // absent, so a caller has to test them before use.
    QCOMPARE(line.framesPerSecond(10 * s), 0.0);
    QVERIFY(!line.sinceLastReplyNs(10 * s));
    QVERIFY(!line.lastAddress());

    // 12 frames a second apart from t = 1 s: the 2nd and the 7th damaged, from address 9.
    for (int i = 0; i < 12; ++i)
        line.frameDecoded((1 + i) * s, i != 1 && i != 6, i == 6 ? 9 : 2);
    // Sizes 7 and 30 come twice each and size 1 once. Asking for two sizes below therefore tests
    // both the tie and that the rarest is left out.
    line.blockDropped(12 * s + s / 2, 7);
    line.blockDropped(12 * s + s / 2, 30);
    line.blockDropped(12 * s + s / 2, 7);
    line.blockDropped(12 * s + s / 2, 30);
    line.blockDropped(12 * s + s / 2, 1);
    line.setRecords(11, 1);

    QCOMPARE(line.framesDecoded(), 12);
    QCOMPARE(line.checksumFailures(), 2);
    QCOMPARE(line.blocksDropped(), 5);
    // Ties go to the smaller size.
    const std::vector<std::pair<qint64, qint64>> sizes{{7, 2}, {30, 2}};
    QCOMPARE(line.mostSeenSizes(2), sizes);
    // (8 s, 13 s] holds the frames of 9..12 s: 4 in 5 s. Later, fewer; past them, none.
    QCOMPARE(line.framesPerSecond(13 * s), 0.8);
    // At 16 s the window (11 s, 16 s] holds just the frame of 12 s, 1 in 5 s. At 17 s that frame
    // lies exactly on the open left edge and no longer counts.
    QCOMPARE(line.framesPerSecond(16 * s), 0.2);
    QCOMPARE(line.framesPerSecond(17 * s), 0.0);
    // The dropped block was the last reply; the damaged frame from 9 named no address.
    QCOMPARE(*line.sinceLastReplyNs(14 * s), 1 * s + s / 2);
    QCOMPARE(int(*line.lastAddress()), 2);
    QCOMPARE(line.recordsWritten(), 11);
    QCOMPARE(line.recordsWaiting(), 1);
}

void TestReadingStats::valueTicks_data()
{
    QTest::addColumn<double>("lo");
    QTest::addColumn<double>("hi");
    QTest::addColumn<int>("maxTicks");
    QTest::addColumn<QList<double>>("ticks");
    QTest::addColumn<int>("decimals");
    QTest::newRow("tenths") << 0.1 << 0.9 << 6 << QList<double>{0, 0.2, 0.4, 0.6, 0.8, 1.0} << 1;
    QTest::newRow("across zero") << -2.3 << 0.4 << 5 << QList<double>{-3, -2, -1, 0, 1} << 0;
    // A range of zero width has to be widened around its value, or no step could be derived from
    // it. The step of 0.005 needs three decimals to be told apart in the labels.
    QTest::newRow("a flat line still has a scale")
        << 1.5 << 1.5 << 4 << QList<double>{1.495, 1.5, 1.505} << 3;
    // Whole tens around the range give nine ticks although maxTicks is 8, so a caller must not
    // take that argument as a strict limit on the number of values.
    QTest::newRow("the widest angles") << -32.768 << 32.767 << 8 << QList<double>{-40, -30, -20, -10, 0, 10, 20, 30, 40} << 0;
}

void TestReadingStats::valueTicks()
{
    QFETCH(double, lo);
    QFETCH(double, hi);
    QFETCH(int, maxTicks);
    QFETCH(QList<double>, ticks);
    QFETCH(int, decimals);
    // The namespace is needed because the test method of the same name hides the free function in
    // here.
    const ValueTicks t = tilt::valueTicks(lo, hi, maxTicks);
    QCOMPARE(t.decimals, decimals);
    // QCOMPARE leaves the method when it fails, so the loop below runs only with equal sizes and
    // its index stays inside t.values.
    QCOMPARE(qsizetype(t.values.size()), ticks.size());
    for (qsizetype i = 0; i < ticks.size(); ++i)
        QVERIFY2(std::abs(t.values[std::size_t(i)] - ticks[i]) < 1e-9,
                 qPrintable(QString::number(t.values[std::size_t(i)])));
    QVERIFY(t.lo <= std::min(lo, hi) && t.hi >= std::max(lo, hi));
}

void TestReadingStats::timeTicksOnWholeLocalMinutes()
{
    // 10:03:20 to 10:13:20 local time at UTC+05:30: ticks on whole local 2 minutes.
    const qint64 offsetMs = 5'400'000 + 1'800'000;
    const qint64 localFrom = (10 * 3600 + 3 * 60 + 20) * 1000LL;
    const TimeTicks t = timeTicks(localFrom - offsetMs, localFrom - offsetMs + 600'000, 19'800, 6);
    // 600 s over 6 ticks would be 100 s apart, and 120 s is the next step of whole minutes. Inside
    // the span that leaves minutes 4, 6, 8, 10 and 12, hence five ticks.
    QCOMPARE(t.stepMs, 120'000);
    QCOMPARE(qsizetype(t.wallMs.size()), 5);
    QCOMPARE(t.wallMs.front() + offsetMs, (10 * 3600 + 4 * 60) * 1000LL);
    QCOMPARE(t.wallMs.back() + offsetMs, (10 * 3600 + 12 * 60) * 1000LL);
    // Unlike a flat range of values, a span of no length is not widened and has no ticks.
    QVERIFY(timeTicks(5, 5, 0, 6).wallMs.empty());
}

void TestReadingStats::wallTimeFollowsTheSteadyClock()
{
    WallTimeMap map;
    QVERIFY(!map.isValid());
    // The anchor ties one steady moment, in nanoseconds, to one wall time, in milliseconds. Both
    // conversions below are distances from that pair.
    map.setAnchor(5'000'000'000, 1'700'000'000'000);
    QCOMPARE(map.wallMsAt(5'000'000'000), 1'700'000'000'000);
    // Cutting toward zero would give 1'699'999'999'000 here, one millisecond late, and only for
    // moments before the anchor.
    QCOMPARE(map.wallMsAt(3'999'600'000), 1'699'999'998'999); // 1000.4 ms before: floor
    QCOMPARE(map.monoNsAt(1'700'000'000'250), 5'250'000'000);
    const qint64 a = monotonicNowNs();
    // Two readings in a row may be equal, so only going backwards is a failure.
    QVERIFY(monotonicNowNs() >= a);
}

// The clock keeps the offset for a minute; asked in any order around a change of offset, it
// must still give what the zone rules give for each moment. Zones as POSIX rules, which need
// no zone files.
void TestReadingStats::localClockAsTheZoneRulesSay_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<qint64>("changeMs"); // a change of offset, in ms since the epoch
    const qint64 spring2026 = QDateTime(QDate(2026, 3, 29), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 autumn2026 = QDateTime(QDate(2026, 10, 25), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
    // POSIX rules count offsets westward, so CET-1 is UTC+01:00. The change falls on the last
    // Sunday of March at 02:00 standard time and of October at 03:00 summer time, both 01:00 UTC.
    QTest::newRow("central Europe, spring") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << spring2026;
    QTest::newRow("central Europe, autumn") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << autumn2026;
    QTest::newRow("half-hour offset, no change") << QByteArray("IST-5:30") << spring2026;
    const qint64 newfoundland = QDateTime(QDate(2026, 11, 1), QTime(4, 30), Qt::UTC).toMSecsSinceEpoch();
    // The change is at 02:00 daylight time, UTC-02:30, on the first Sunday of November, which is
    // 04:30 UTC and so not on a whole UTC hour.
    QTest::newRow("half-hour offset west, autumn") << QByteArray("NST3:30NDT,M3.2.0,M11.1.0") << newfoundland;
    // Milliseconds are negative 400 days before the epoch, where a truncating division would put a
    // moment into the wrong minute.
    QTest::newRow("before 1970") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << qint64(-86'400'000LL * 400);
}

void TestReadingStats::localClockAsTheZoneRulesSay()
{
    QFETCH(QByteArray, tz);
    QFETCH(qint64, changeMs);
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", tz);
    // The C library takes up the changed TZ here, before the clock is made and asked.
    tzset();
    LocalTime clock;
    // The moments jump back and forth over the change and over the edges of a minute, such as
    // 59'999 and 60'000. One clock serves them all, so an offset kept from an earlier question
    // would show up as a wrong answer.
    const qint64 offsets[] = {-60'001, -1, 0, 1, 59'999, 60'000, -30'000, 3'600'000, -1, 0, -3'600'000};
    for (const qint64 d : offsets) {
        const qint64 ms = changeMs + d;
        const QDateTime expected = QDateTime::fromMSecsSinceEpoch(ms);
        const QDateTime got = clock.at(ms);
        QCOMPARE(got.toMSecsSinceEpoch(), ms);
        QCOMPARE(got.offsetFromUtc(), expected.offsetFromUtc());
        QCOMPARE(isoTimeWithOffset(got), isoTimeWithOffset(expected));
    }
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing, and the two are restored differently.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

QTEST_GUILESS_MAIN(TestReadingStats)
#include "tst_readingstats.moc"
