// The store of the readings for viewing: what it keeps at full resolution, what its levels keep
// of the rest, and the columns a plot draws from it.
#include <QtTest>

#include "readings/trendstore.h"
#include "tests/fixtures/columnshape.h"

#include <algorithm>

using namespace tilt;

namespace {

constexpr qint64 kMs = 1'000'000;

TrendSample sample(qint64 i, std::int16_t x, std::int16_t y, bool ok = true)
{
    TrendSample s;
    s.monoNs = 1'000 * kMs + i * kMs; // one reading a millisecond
    s.wallMs = 1'700'000'000'000 + i;
    s.recordNo = i + 1;
    s.xMicroDeg = std::int32_t(x) * 1000;
    s.yMicroDeg = std::int32_t(y) * 1000;
    s.checksumOk = ok;
    return s;
}

// A small store: 8 readings at full resolution, buckets of 2 (4 held), then the whole run in
// buckets of 4 that widen when 4 are full.
TrendStore::Config smallConfig()
{
    TrendStore::Config c;
    c.fullResolution = 8;
    c.levels = {{2, 4}, {4, 4}};
    return c;
}

// x follows a slow saw inside +-100 with one low and one high extreme put in.
std::int16_t sawX(qint64 i) { return std::int16_t((i * 7) % 201 - 100); }

} // namespace

class TestTrendStore : public QObject {
    Q_OBJECT
private slots:
    void boundedAndWholeRunKept_data();
    void boundedAndWholeRunKept();
    void damagedReadingsKeptApart();
    void selectTakesTheFinestSourceThatReaches();
    void summaryAtFullResolutionIsExact();
    void columnsKeepTheExtremes_data();
    void columnsKeepTheExtremes();
    void columnsOfAPauseStayEmpty();
    void columnsDrawTheTrueShape_data();
    void columnsDrawTheTrueShape();
    void defaultStoreHoldsADayWithinItsBudget();
};

void TestTrendStore::boundedAndWholeRunKept_data()
{
    QTest::addColumn<int>("readings");
    QTest::addColumn<int>("extremeAt"); // where the run's lowest and highest readings are
    QTest::newRow("fewer than the full resolution") << 5 << 2;
    QTest::newRow("exactly the full resolution") << 8 << 7;
    QTest::newRow("one past it: the first is let go") << 9 << 0;
    QTest::newRow("past the first level, extremes first") << 40 << 0;
    QTest::newRow("many widenings, extremes in the middle") << 1000 << 517;
    QTest::newRow("many widenings, extremes last") << 1001 << 999;
}

void TestTrendStore::boundedAndWholeRunKept()
{
    QFETCH(int, readings);
    QFETCH(int, extremeAt);
    TrendStore store(smallConfig());
    for (int i = 0; i < readings; ++i) {
        std::int16_t x = sawX(i);
        if (i == extremeAt)
            x = -30000;
        if (i == extremeAt + 1)
            x = 30000;
        store.add(sample(i, x, std::int16_t(-x)));
    }

    // Full resolution: exactly the newest readings, in order, the older ones counted.
    const qint64 held = std::min(readings, 8);
    QCOMPARE(qint64(store.samples().size()), held);
    QCOMPARE(store.letGo(), readings - held);
    QCOMPARE(store.total(), qint64(readings));
    for (qint64 i = 0; i < held; ++i)
        QCOMPARE(store.samples().at(std::size_t(i)).recordNo, readings - held + i + 1);
    QCOMPARE(store.latest().recordNo, qint64(readings));

    // The middle level holds at most its 4 buckets and the open one; the whole-run level stays
    // within its 4 and reaches back to the first reading.
    QVERIFY(store.levels()[0].done.size() <= 4);
    const CurveLevels::Level &whole = store.levels()[1];
    QVERIFY(whole.done.size() <= 4);
    QCOMPARE(store.reachNs(1), sample(0, 0, 0).monoNs);
    const CurveBucket tail = store.levels().tail(1);
    qint64 counted = tail.count();
    RunningStats x = tail.xStats();
    for (std::size_t i = 0; i < whole.done.size(); ++i) {
        counted += whole.done.at(i).count();
        x.merge(whole.done.at(i).xStats());
    }
    QCOMPARE(counted, qint64(readings));
    QCOMPARE(x.min, -30000.0);
    if (extremeAt + 1 < readings)
        QCOMPARE(x.max, 30000.0);
    // The summary of the whole run through the levels holds the extremes too.
    const SpanSummary all = summarize(store, 0, std::numeric_limits<qint64>::max(), 3);
    QCOMPARE(all.readings, qint64(readings));
    QCOMPARE(all.x.min, -30000.0);
    QCOMPARE(all.y.max, 30000.0);
}

void TestTrendStore::damagedReadingsKeptApart()
{
    TrendStore store(smallConfig());
    store.add(sample(0, 10, 20));
    store.add(sample(1, 32767, -32768, false));
    store.add(sample(2, 30, 40));
    for (int i = 3; i < 20; ++i)
        store.add(sample(i, 20, 30));

    const SpanSummary s = summarize(store, 0, std::numeric_limits<qint64>::max(), 1);
    QCOMPARE(s.readings, 20);
    QCOMPARE(s.damaged, 1);
    QCOMPARE(s.x.count, 19);
    QCOMPARE(s.x.max, 30.0);
    QCOMPARE(s.y.min, 20.0);

    const std::vector<PlotColumn> cols = decimate(store, sample(0, 0, 0).monoNs, sample(20, 0, 0).monoNs, 1, 1);
    QCOMPARE(cols.size(), std::size_t(1));
    QCOMPARE(cols[0].xMax, 30.0);
    QCOMPARE(cols[0].damaged, 1);
    QCOMPARE(cols[0].damagedX.hi, std::int16_t(32767));
    QCOMPARE(cols[0].damagedY.lo, std::int16_t(-32768));
}

void TestTrendStore::selectTakesTheFinestSourceThatReaches()
{
    TrendStore store(smallConfig());
    for (int i = 0; i < 20; ++i)
        store.add(sample(i, 0, 0));
    const qint64 t = sample(0, 0, 0).monoNs;
    // The last 4 readings: full resolution has them.
    QCOMPARE(store.select(t + 16 * kMs, t + 19 * kMs, 100).level, -1);
    QCOMPARE(store.select(t + 16 * kMs, t + 19 * kMs, 100).items(), 4);
    // Too many for the budget: the next level.
    QCOMPARE(store.select(t + 16 * kMs, t + 19 * kMs, 3).level, 0);
    // Older than full resolution reaches (it holds 12..19): a level.
    QCOMPARE(store.select(t + 5 * kMs, t + 19 * kMs, 100).level, 1);
    // Before the run began: full resolution still has the whole run while nothing was let go.
    TrendStore young(smallConfig());
    young.add(sample(0, 0, 0));
    QCOMPARE(young.select(0, t, 100).level, -1);
}

void TestTrendStore::summaryAtFullResolutionIsExact()
{
    TrendStore store(smallConfig());
    const std::int16_t xs[] = {2, 4, 4, 4, 5, 5, 7, 9};
    for (int i = 0; i < 8; ++i)
        store.add(sample(i, xs[i], std::int16_t(-xs[i])));
    // Readings 1..6 only: 4 4 4 5 5 7.
    const SpanSummary s = summarize(store, sample(1, 0, 0).monoNs, sample(6, 0, 0).monoNs);
    QCOMPARE(s.readings, 6);
    QCOMPARE(s.x.mean, 29.0 / 6.0);
    QCOMPARE(s.x.min, 4.0);
    QCOMPARE(s.y.min, -7.0);
    // Sum of squared distances from 29/6: 3 * (5/6)^2 + 2 * (1/6)^2 + (13/6)^2 = 246/36.
    QCOMPARE(s.x.stddev(), std::sqrt(246.0 / 36.0 / 5.0));
}

void TestTrendStore::columnsKeepTheExtremes_data()
{
    QTest::addColumn<int>("readings");
    QTest::addColumn<int>("spikeAt");
    QTest::addColumn<int>("columns");
    QTest::newRow("full resolution, spike first") << 8 << 0 << 3;
    QTest::newRow("full resolution, spike last") << 8 << 7 << 2;
    QTest::newRow("from the levels, spike in the middle") << 500 << 250 << 7;
    QTest::newRow("from the levels, spike in the open bucket") << 501 << 500 << 5;
    QTest::newRow("one column for the whole run") << 1000 << 3 << 1;
}

void TestTrendStore::columnsKeepTheExtremes()
{
    QFETCH(int, readings);
    QFETCH(int, spikeAt);
    QFETCH(int, columns);
    TrendStore store(smallConfig());
    for (int i = 0; i < readings; ++i) {
        const bool spike = i == spikeAt;
        store.add(sample(i, spike ? 2500 : sawX(i), spike ? -2500 : 0));
    }
    const qint64 t0 = sample(0, 0, 0).monoNs;
    const qint64 t1 = sample(readings, 0, 0).monoNs;
    const std::vector<PlotColumn> cols = decimate(store, t0, t1, columns, 2);
    QCOMPARE(int(cols.size()), columns);
    double hi = -1e9, lo = 1e9;
    qint64 sound = 0;
    for (const PlotColumn &c : cols) {
        if (c.sound == 0)
            continue;
        QVERIFY(c.xMin <= c.xMax);
        QVERIFY(c.firstNs <= c.lastNs);
        hi = std::max(hi, c.xMax);
        lo = std::min(lo, c.yMin);
        sound += c.sound;
    }
    QCOMPARE(hi, 2500.0);
    QCOMPARE(lo, -2500.0);
    QVERIFY(sound >= readings);
    // The spike is in the column its time falls in.
    const int at = int((sample(spikeAt, 0, 0).monoNs - t0) * columns / (t1 - t0));
    QVERIFY2(cols[std::size_t(at)].xMax == 2500.0 || readings > 8, "spike in the wrong column");
}

void TestTrendStore::columnsDrawTheTrueShape_data()
{
    QTest::addColumn<int>("readings");
    QTest::addColumn<int>("columns");
    for (const int n : {3000, 4500, 12000, 60000, 400000})
        QTest::newRow(qPrintable(QStringLiteral("%1 readings").arg(n))) << n << 700;
    QTest::newRow("more columns than readings") << 300 << 700;
}

void TestTrendStore::columnsDrawTheTrueShape()
{
    // At every size each column holds the extremes of its own readings, and none of another's
    // but a neighbour's (a bucket across a column's edge): no staircase of wide buckets.
    QFETCH(int, readings);
    QFETCH(int, columns);
    TrendStore store;
    auto at = [](qint64 i) { return 1'000 * kMs + i * 22'700'000; }; // 44 a second
    auto x = [](qint64 i) { return std::int16_t(std::lround(1000 * std::sin(double(i) / 700.0)) + i % 5); };
    for (qint64 i = 0; i < readings; ++i) {
        TrendSample s = sample(i, x(i), 0);
        s.monoNs = at(i);
        store.add(s);
    }
    const qint64 t0 = at(0), t1 = at(readings);
    const std::vector<PlotColumn> cols = decimate(store, t0, t1, columns);
    test::ColumnTruth truth = test::emptyTruth(columns);
    for (qint64 i = 0; i < readings; ++i)
        test::addToTruth(truth, int(double(at(i) - t0) * columns / double(t1 - t0)), double(x(i)));
    // A column that a bucket passes over is joined by the line to the next.
    const QString fault = test::columnShapeFault(truth, [&cols](int c) {
        const PlotColumn &col = cols[std::size_t(c)];
        return col.sound > 0 ? std::optional(std::pair(col.xMin, col.xMax)) : std::nullopt;
    }, false);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestTrendStore::columnsOfAPauseStayEmpty()
{
    TrendStore store(smallConfig());
    // 4 readings, 100 s of silence, 4 readings: the columns of the pause have nothing.
    for (int i = 0; i < 4; ++i)
        store.add(sample(i, 100, 0));
    for (int i = 0; i < 4; ++i)
        store.add(sample(100'000 + i, 200, 0));
    const qint64 t0 = sample(0, 0, 0).monoNs;
    const std::vector<PlotColumn> cols = decimate(store, t0, sample(100'004, 0, 0).monoNs, 10);
    QVERIFY(cols.front().sound > 0);
    QVERIFY(cols.back().sound > 0);
    for (std::size_t i = 1; i + 1 < cols.size(); ++i)
        QCOMPARE(cols[i].sound, 0);
}

void TestTrendStore::defaultStoreHoldsADayWithinItsBudget()
{
    // A day at the line's ceiling, 44 frames a second: the full resolution holds more than the
    // last hour, the whole run stays in the levels, and the store within 64 MB.
    TrendStore store;
    const qint64 day = 24LL * 3600 * 44;
    TrendSample s;
    s.checksumOk = true;
    for (qint64 i = 0; i < day; ++i) {
        s.monoNs = i * 1'000'000'000 / 44;
        s.xMicroDeg = std::int32_t(i % 1000) * 1000;
        store.add(s);
    }
    QVERIFY(qint64(store.samples().size()) >= 3600 * 44);
    QCOMPARE(store.reachNs(int(store.levels().size()) - 1), 0);
    QVERIFY2(store.bytesHeld() < 64u << 20, qPrintable(QString::number(store.bytesHeld())));
}

QTEST_GUILESS_MAIN(TestTrendStore)
#include "tst_trendstore.moc"
