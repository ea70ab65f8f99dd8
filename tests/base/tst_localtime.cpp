// The local time service under zone rules whose clocks jump: where the next local day and hour
// begin, and the minute stamps on either side. The rules are POSIX TZ strings set in this
// process (TZ and tzset()), as the C library that the local time comes from reads them.
#include <QtTest>

#include "base/localtime.h"

#include <ctime>

using namespace tilt;

namespace {

qint64 utc(const char *iso)
{
    QDateTime t = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
    t.setTimeZone(QTimeZone::utc());
    return t.toMSecsSinceEpoch();
}

QString hhmm(int h, int m)
{
    return QStringLiteral("%1%2%3").arg(h, 2, 10, QLatin1Char('0')).arg(LocalTime::timeSeparator()).arg(m, 2, 10, QLatin1Char('0'));
}

class ZoneRules {
public:
    explicit ZoneRules(const QByteArray &tz) : m_old(qgetenv("TZ"))
    {
        qputenv("TZ", tz);
        tzset();
    }
    ~ZoneRules()
    {
        if (m_old.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_old);
        tzset();
    }

private:
    QByteArray m_old;
};

} // namespace

class TestLocalTime : public QObject {
    Q_OBJECT
private slots:
    void nextDayAndHour_data();
    void nextDayAndHour();
};

void TestLocalTime::nextDayAndHour_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("nextDay");
    QTest::addColumn<QString>("dayBeginsAt");  // local hh:mm of the day's first moment
    QTest::addColumn<QDate>("nextDate");
    QTest::addColumn<qint64>("nextHour");
    QTest::addColumn<QString>("hourBeginsAt");

    const QByteArray santiago("<-04>4<-03>,M9.1.6/24,M4.1.6/24");
    const QByteArray newYork("EST5EDT,M3.2.0,M11.1.0");
    const QByteArray berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    const QByteArray shanghai("CST-8");
    const QByteArray lordHowe("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");

    // 2024-09-07 23:59:59 -04 is followed by 2024-09-08 01:00 -03: that midnight never comes.
    QTest::newRow("Santiago, the midnight the clocks skip")
        << santiago << utc("2024-09-08T03:30:00") << utc("2024-09-08T04:00:00") << hhmm(1, 0) << QDate(2024, 9, 8)
        << utc("2024-09-08T04:00:00") << hhmm(1, 0);
    QTest::newRow("Santiago, the day after")
        << santiago << utc("2024-09-08T15:10:00") << utc("2024-09-09T03:00:00") << hhmm(0, 0) << QDate(2024, 9, 9)
        << utc("2024-09-08T16:00:00") << hhmm(13, 0);
    // 2024-04-06 23:59:59 -03 is followed by 23:00 -04 the same day: the repeated hour is the
    // day's own, and an hour of its own.
    QTest::newRow("Santiago, the clocks go back over midnight")
        << santiago << utc("2024-04-07T02:30:00") << utc("2024-04-07T04:00:00") << hhmm(0, 0) << QDate(2024, 4, 7)
        << utc("2024-04-07T03:00:00") << hhmm(23, 0);
    QTest::newRow("New York, the first 01:00 hour")
        << newYork << utc("2024-11-03T05:30:00") << utc("2024-11-04T05:00:00") << hhmm(0, 0) << QDate(2024, 11, 4)
        << utc("2024-11-03T06:00:00") << hhmm(1, 0);
    QTest::newRow("New York, the repeated 01:00 hour")
        << newYork << utc("2024-11-03T06:30:00") << utc("2024-11-04T05:00:00") << hhmm(0, 0) << QDate(2024, 11, 4)
        << utc("2024-11-03T07:00:00") << hhmm(2, 0);
    QTest::newRow("Berlin, the hour the clocks skip")
        << berlin << utc("2024-03-31T00:30:00") << utc("2024-03-31T22:00:00") << hhmm(0, 0) << QDate(2024, 4, 1)
        << utc("2024-03-31T01:00:00") << hhmm(3, 0);
    QTest::newRow("Berlin, the repeated hour")
        << berlin << utc("2024-10-27T00:15:00") << utc("2024-10-27T23:00:00") << hhmm(0, 0) << QDate(2024, 10, 28)
        << utc("2024-10-27T01:00:00") << hhmm(2, 0);
    QTest::newRow("Shanghai, no change")
        << shanghai << utc("2024-06-01T12:34:56.789") << utc("2024-06-01T16:00:00") << hhmm(0, 0) << QDate(2024, 6, 2)
        << utc("2024-06-01T13:00:00") << hhmm(21, 0);
    // 02:00 +10:30 is followed by 02:30 +11: the hour from 02:30 is half an hour long.
    QTest::newRow("Lord Howe, half an hour skipped")
        << lordHowe << utc("2024-10-05T15:15:00") << utc("2024-10-06T13:00:00") << hhmm(0, 0) << QDate(2024, 10, 7)
        << utc("2024-10-05T15:30:00") << hhmm(2, 30);
    // 02:00 +11 is followed by 01:30 +10:30: the half hour repeated is an hour of its own.
    QTest::newRow("Lord Howe, half an hour repeated")
        << lordHowe << utc("2024-04-06T14:45:00") << utc("2024-04-07T13:30:00") << hhmm(0, 0) << QDate(2024, 4, 8)
        << utc("2024-04-06T15:00:00") << hhmm(1, 30);
}

void TestLocalTime::nextDayAndHour()
{
    QFETCH(QByteArray, tz);
    QFETCH(qint64, from);
    QFETCH(qint64, nextDay);
    QFETCH(QString, dayBeginsAt);
    QFETCH(QDate, nextDate);
    QFETCH(qint64, nextHour);
    QFETCH(QString, hourBeginsAt);
    const ZoneRules rules(tz);

    QCOMPARE(LocalTime::nextLocalDay(from), nextDay);
    QCOMPARE(LocalTime::nextLocalHour(from), nextHour);

    // One service asked across each change, as the records ask it: the stamps it keeps for a
    // minute never outlast the change.
    LocalTime local;
    for (const qint64 t : {from, nextHour - 1, nextHour, nextDay - 1, nextDay}) {
        const QDateTime fresh = QDateTime::fromMSecsSinceEpoch(t);
        QCOMPARE(local.stampDate(t), LocalTime::stampDateOf(fresh));
        QCOMPARE(local.stampTime(t), LocalTime::stampTimeOf(fresh));
        QCOMPARE(local.at(t).offsetFromUtc(), fresh.offsetFromUtc());
        QCOMPARE(local.at(t).toMSecsSinceEpoch(), t);
    }
    QCOMPARE(local.stampDate(nextDay), QLocale::system().toString(nextDate, QLocale::ShortFormat));
    QCOMPARE(local.stampTime(nextDay), dayBeginsAt);
    QCOMPARE(local.stampTime(nextHour), hourBeginsAt);
}

QTEST_GUILESS_MAIN(TestLocalTime)
#include "tst_localtime.moc"
