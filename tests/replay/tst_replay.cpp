// Kept runs read back from the files the console, the recorder and the trend window write.

#include "log/measurementlog.h"
#include "log/recordformat.h"
#include "protocol/measurement.h"
#include "readings/csvwriter.h"
#include "readings/trendexport.h"
#include "readings/trendstore.h"
#include "record/logfiles.h"
#include "replay/localedates.h"
#include "replay/replayalarms.h"
#include "replay/replayrun.h"
#include "tests/fixtures/columnshape.h"
#include "tests/fixtures/fifo.h"
#include "tests/fixtures/testhome.h"

#include <QFile>
#include <QLocale>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace tilt;

namespace {

struct Rec {
    std::int16_t x = 0;
    std::int16_t y = 0;
    QString date;
    QString time;
    bool damaged = false;
};

// A log as the console writes it, through its own log writer.
void writeLog(const QString &path, const std::vector<Rec> &recs, const QString &separator = QStringLiteral("."),
              bool create = true)
{
    const QFileInfo info(path);
    MeasurementLog log(info.absolutePath(), info.fileName());
    if (create)
        QVERIFY(log.create());
    for (const Rec &r : recs)
        QVERIFY(log.append(QString::fromStdString(angleText(r.x, separator.toStdString())),
                           QString::fromStdString(angleText(r.y, separator.toStdString())), r.date, r.time, r.damaged));
    QVERIFY(log.drain());
    log.close();
}

// `n` records of one minute, x counting up from `x0`.
std::vector<Rec> minute(int n, const QString &date, const QString &time, std::int16_t x0 = 0)
{
    std::vector<Rec> out;
    for (int i = 0; i < n; ++i)
        out.push_back({std::int16_t(x0 + i), std::int16_t(-i), date, time, false});
    return out;
}

Reading reading(qint64 no, const QDateTime &t, std::int16_t x, std::int16_t y, bool ok = true)
{
    Reading r;
    r.recordNo = no;
    r.time = t;
    r.address = 2;
    r.xMicroDeg = std::int32_t(x) * 1000;
    r.yMicroDeg = std::int32_t(y) * 1000;
    r.xRaw = std::uint16_t(x);
    r.yRaw = std::uint16_t(y);
    r.checksumOk = ok;
    return r;
}

void append(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::Append));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

ReplayRun::Options berlin()
{
    ReplayRun::Options o;
    o.zone = QTimeZone("Europe/Berlin");
    return o;
}

std::vector<ReplaySample> all(const ReplayRun &run, int file = 0)
{
    std::vector<ReplaySample> out;
    run.readSamples(file, 0, run.files()[std::size_t(file)].records, out);
    return out;
}

} // namespace

class TestReplay : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void formats_data();
    void formats();
    void shortDates_data();
    void shortDates();
    void ambiguousDates();
    void minuteSpreading();
    void summerTimeEnds();
    void minutePlacement_data();
    void minutePlacement();
    void minutesReadAgain();
    void filesInTimeOrder();
    void skippedLines();
    void damagedDate();
    void badInput();
    void vanishedFile();
    void statisticsExact();
    void columnsDrawTheTrueShape_data();
    void columnsDrawTheTrueShape();
    void csvRoundTrip();
    void referenceInForce_data();
    void referenceInForce();
    void csvTimes_data();
    void csvTimes();
    void modbusCsvRoundTrip();
    void followsGrowingFile();
    void followsRotation();

private:
    test::TestHome m_home;
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }
};

void TestReplay::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestReplay::formats_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("format"); // -1: refused
    QTest::addColumn<qint64>("records");
    QTest::addColumn<qint64>("damaged");
    QTest::addColumn<int>("firstX");

    const QDateTime t0(QDate(2026, 12, 24), QTime(3, 17, 5), QTimeZone(3600));

    // The console's log: Chinese short date, a damaged frame among them.
    {
        std::vector<Rec> recs = minute(5, QStringLiteral("2026/12/24"), QStringLiteral("03:17"), 120);
        recs[2].damaged = true;
        writeLog(path(QStringLiteral("倾角数据记录 2026-12-24 03.18.txt")), recs);
        QTest::newRow("console log") << QStringLiteral("倾角数据记录 2026-12-24 03.18.txt") << 0 << qint64(5) << qint64(1) << 120;
    }
    // A log from a German system: day first, two-digit year, decimal comma.
    writeLog(path(QStringLiteral("de.txt")), minute(4, QStringLiteral("24.12.26"), QStringLiteral("03:17"), -1500),
             QStringLiteral(","));
    QTest::newRow("log, decimal comma") << QStringLiteral("de.txt") << 0 << qint64(4) << qint64(0) << -1500;
    // The recorder's logs of two addresses.
    {
        record::LogFiles files(m_dir.filePath(QString()), record::Rotate::None, true);
        QString failed;
        QVERIFY(files.begin(&failed));
        for (int i = 0; i < 6; ++i)
            files.append(std::uint8_t(i % 2 ? 7 : 3), QStringLiteral("0.%1").arg(i, 3, 10, QLatin1Char('0')),
                         QStringLiteral("1.000"), QStringLiteral("2026/12/24"), QStringLiteral("03:17"), t0, i == 4);
        QVERIFY(files.drain());
        files.close();
    }
    QTest::newRow("recorder, address 3") << QStringLiteral("倾角数据记录 2026-12-24 03.17 地址3.txt") << 0 << qint64(3) << qint64(1) << 0;
    QTest::newRow("recorder, address 7") << QStringLiteral("倾角数据记录 2026-12-24 03.17 地址7.txt") << 0 << qint64(3) << qint64(0) << 1;
    // The recorder's CSV.
    {
        CsvWriter csv;
        QVERIFY(csv.open(path(QStringLiteral("record.csv"))));
        for (int i = 0; i < 7; ++i)
            QVERIFY(csv.write(reading(i + 1, t0.addMSecs(i * 23), std::int16_t(-20 + i), 5, i != 3)));
    }
    QTest::newRow("recorder CSV") << QStringLiteral("record.csv") << 1 << qint64(7) << qint64(1) << -20;
    // The trend window's export.
    {
        std::vector<TrendSample> samples;
        for (int i = 0; i < 3; ++i)
            samples.push_back(toSample(reading(i + 10, t0.addSecs(i), std::int16_t(300 + i), 0)));
        QString error;
        QVERIFY(writeFileWhole(path(QStringLiteral("export.dat")), csvText(samples), &error));
    }
    QTest::newRow("trend export, any name") << QStringLiteral("export.dat") << 1 << qint64(3) << qint64(0) << 300;
    // A Modbus sensor's log: angles past this sensor's ±32.767°.
    {
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("modbus")));
        record::LogFiles files(m_dir.filePath(QStringLiteral("modbus")), record::Rotate::None, true);
        QString failed;
        QVERIFY(files.begin(&failed));
        for (int i = 0; i < 3; ++i)
            files.append(9, QStringLiteral("-8%1.125").arg(i), QStringLiteral("45.000"), QStringLiteral("2026/12/24"),
                         QStringLiteral("03:17"), t0, false);
        QVERIFY(files.drain());
        files.close();
    }
    QTest::newRow("Modbus sensor's log") << QStringLiteral("modbus/倾角数据记录 2026-12-24 03.17 地址9.txt") << 0 << qint64(3)
                                         << qint64(0) << -80125;
    // A CSV written before the temperature column.
    {
        QFile f(path(QStringLiteral("older.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok\r\n"
                "2026-12-24T03:17:05.000+01:00,1,2,1.500,0.000,1500,0,1\r\n"
                "2026-12-24T03:17:05.025+01:00,2,2,1.501,0.000,1501,0,0\r\n");
    }
    QTest::newRow("CSV without temperature") << QStringLiteral("older.csv") << 1 << qint64(2) << qint64(1) << 1500;
    // Not records at all.
    {
        QFile f(path(QStringLiteral("random.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray bytes(256 * 1024, '\0');
        QRandomGenerator rng(7);
        for (char &c : bytes)
            c = char(rng.bounded(256));
        f.write(bytes);
    }
    QTest::newRow("random bytes") << QStringLiteral("random.txt") << -1 << qint64(0) << qint64(0) << 0;
    {
        QFile f(path(QStringLiteral("notes.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a shopping list\r\nmilk\r\n");
    }
    QTest::newRow("other text") << QStringLiteral("notes.txt") << -1 << qint64(0) << qint64(0) << 0;
    // Notepad's and the spreadsheets' "UTF-8" put a mark before the first line; an editor may
    // convert a log to UTF-8 altogether.
    {
        const QByteArray bom = "\xEF\xBB\xBF";
        const QByteArray log = readAll(path(QStringLiteral("倾角数据记录 2026-12-24 03.18.txt")));
        writeBytes(path(QStringLiteral("bom.txt")), bom + log);
        writeBytes(path(QStringLiteral("utf8.txt")), bom + fromGbk(log).toUtf8());
        writeBytes(path(QStringLiteral("utf8 without mark.txt")), fromGbk(log).toUtf8());
        writeBytes(path(QStringLiteral("bom.csv")), bom + readAll(path(QStringLiteral("record.csv"))));
    }
    QTest::newRow("log with a BOM") << QStringLiteral("bom.txt") << 0 << qint64(5) << qint64(1) << 120;
    QTest::newRow("log in UTF-8 with a BOM") << QStringLiteral("utf8.txt") << 0 << qint64(5) << qint64(1) << 120;
    QTest::newRow("log in UTF-8") << QStringLiteral("utf8 without mark.txt") << 0 << qint64(5) << qint64(1) << 120;
    QTest::newRow("CSV with a BOM") << QStringLiteral("bom.csv") << 1 << qint64(7) << qint64(1) << -20;
    // A working log just created: a log with nothing in it yet.
    writeLog(path(QStringLiteral("empty.txt")), {});
    QTest::newRow("empty log") << QStringLiteral("empty.txt") << 0 << qint64(0) << qint64(0) << 0;
}

void TestReplay::formats()
{
    QFETCH(QString, name);
    QFETCH(int, format);
    QFETCH(qint64, records);
    QFETCH(qint64, damaged);
    QFETCH(int, firstX);

    ReplayRun run;
    QString error;
    const bool ok = run.load({path(name)}, {}, {}, &error);
    if (format < 0) {
        QVERIFY(!ok);
        QVERIFY2(error.startsWith(name + QStringLiteral(": ")), qPrintable(error));
        return;
    }
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(int(run.files()[0].format), format);
    QCOMPARE(run.records(), records);
    QCOMPARE(run.files()[0].skipped, qint64(0));
    const ReplayRun::Stats st = run.summarize(run.firstNs(), run.lastNs());
    QCOMPARE(st.readings, records);
    QCOMPARE(st.damaged, damaged);
    if (records > 0)
        QCOMPARE(int(all(run).front().xMicroDeg / 1000), firstX);
}

void TestReplay::shortDates_data()
{
    QTest::addColumn<QString>("locale");
    for (const char *name : {"zh_CN", "en_US", "en_GB", "de_DE", "C", "ko_KR", "sv_SE", "fi_FI"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestReplay::shortDates()
{
    QFETCH(QString, locale);
    // The form the writer's locale gives, read back by the same locale, this century.
    for (const QDate d : {QDate(2026, 12, 24), QDate(2031, 1, 5)}) {
        const QString text = QLocale(locale).toString(d, QLocale::ShortFormat);
        QCOMPARE(readShortDate(text, locale), d);
        const DateReading r = readDates({text}, locale);
        QCOMPARE(r.localeName, locale);
    }
    // Every common form is among the ones tried without a choice.
    const QString text = QLocale(locale).toString(QDate(2026, 12, 24), QLocale::ShortFormat);
    const DateReading r = readDates({text}, QString());
    QVERIFY2(!r.localeName.isEmpty(), qPrintable(text));
    QCOMPARE(r.dates.front(), QDate(2026, 12, 24));
}

void TestReplay::ambiguousDates()
{
    // 3/7/26 is 7 March to an American system, 3 July to a British or Spanish one.
    const DateReading us = readDates({QStringLiteral("3/7/26")}, QStringLiteral("en_US"));
    QCOMPARE(us.dates.front(), QDate(2026, 3, 7));
    const DateReading es = readDates({QStringLiteral("3/7/26")}, QStringLiteral("es_ES"));
    QCOMPARE(es.dates.front(), QDate(2026, 7, 3));
    const DateReading guess = readDates({QStringLiteral("3/7/26")}, QString());
    QVERIFY(!guess.localeName.isEmpty());
    QVERIFY(!guess.otherReadings.isEmpty());
    // A later date of the same file that only one reading takes settles it.
    const DateReading settled = readDates({QStringLiteral("3/7/26"), QStringLiteral("3/17/26")}, QString());
    QCOMPARE(settled.dates.back(), QDate(2026, 3, 17));
    QVERIFY(settled.otherReadings.isEmpty());
    // The archive's name written on 3 July breaks the tie.
    const DateReading byName = readDates({QStringLiteral("3/7/26")}, QString(), QStringLiteral("3-7-26"), QDate(2026, 7, 3));
    QCOMPARE(byName.dates.front(), QDate(2026, 7, 3));
    const DateReading byName2 = readDates({QStringLiteral("3/7/26")}, QString(), QStringLiteral("3-7-26"), QDate(2026, 3, 8));
    QCOMPARE(byName2.dates.front(), QDate(2026, 3, 7));
    QCOMPARE(archiveNameDate(QStringLiteral("倾角数据记录 3-7-26 14.05 (2).txt")), QStringLiteral("3-7-26"));
    QCOMPARE(archiveNameDate(QStringLiteral("倾角数据记录 2026-12-24 03.17 地址7.txt")), QStringLiteral("2026-12-24"));

    // Through a file: --locale reads it as asked.
    writeLog(path(QStringLiteral("us.txt")), minute(3, QStringLiteral("3/7/26"), QStringLiteral("10:00")));
    ReplayRun run;
    ReplayRun::Options options;
    options.localeName = QStringLiteral("es_ES");
    QVERIFY(run.load({path(QStringLiteral("us.txt"))}, options));
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(all(run).front().wallMs, QTimeZone(all(run).front().utcOffsetS)).date(),
             QDate(2026, 7, 3));
    QVERIFY(run.load({path(QStringLiteral("us.txt"))}, {}));
    QVERIFY(run.notes().join(u'\n').contains(QStringLiteral("--locale")));
    // A locale that cannot read it refuses the file with its name and why.
    options.localeName = QStringLiteral("de_DE");
    QString error;
    QVERIFY(!run.load({path(QStringLiteral("us.txt"))}, options, {}, &error));
    QVERIFY2(error.startsWith(QStringLiteral("us.txt: ")) && error.contains(QStringLiteral("de_DE")), qPrintable(error));
}

void TestReplay::minuteSpreading()
{
    // 15 readings in the run's first minute, 60 a minute after, 20 in its last: the first
    // minute's readings fill its last 15 s, the last minute's its first 20 s.
    std::vector<Rec> recs = minute(15, QStringLiteral("2026/12/24"), QStringLiteral("03:16"));
    for (const QString &t : {QStringLiteral("03:17"), QStringLiteral("03:18")}) {
        const std::vector<Rec> m = minute(60, QStringLiteral("2026/12/24"), t);
        recs.insert(recs.end(), m.begin(), m.end());
    }
    const std::vector<Rec> last = minute(20, QStringLiteral("2026/12/24"), QStringLiteral("03:19"));
    recs.insert(recs.end(), last.begin(), last.end());
    writeLog(path(QStringLiteral("spread.txt")), recs);

    ReplayRun run;
    QVERIFY(run.load({path(QStringLiteral("spread.txt"))}, berlin()));
    const std::vector<ReplaySample> s = all(run);
    QCOMPARE(qint64(s.size()), qint64(155));
    const qint64 m16 = QDateTime(QDate(2026, 12, 24), QTime(3, 16), QTimeZone("Europe/Berlin")).toMSecsSinceEpoch() * 1'000'000;
    const qint64 second = 1'000'000'000;
    for (std::size_t i = 1; i < s.size(); ++i)
        QVERIFY(s[i].ns > s[i - 1].ns);
    QCOMPARE(s.front().ns, m16 + 45 * second + second / 2);
    QCOMPARE(s[14].ns, m16 + 59 * second + second / 2);
    QCOMPARE(s[15].ns, m16 + 60 * second + second / 2);
    QCOMPARE(s[134].ns, m16 + 179 * second + second / 2);
    QCOMPARE(s.back().ns, m16 + 199 * second + second / 2);
    // Each says the minute as its record wrote it.
    QVERIFY(s.front().minuteOnly);
    QCOMPARE(s.front().hour, 3);
    QCOMPARE(s.front().minute, 16);
    QCOMPARE(s.back().minute, 19);
    QCOMPARE(s.back().recordNo, qint64(155));
    QCOMPARE(s.front().utcOffsetS, 3600);
}

void TestReplay::minutePlacement_data()
{
    QTest::addColumn<QStringList>("minutes"); // "hh:mm count"
    QTest::addColumn<QString>("written");     // the file's last change, "hh:mm:ss"
    QTest::addColumn<QString>("first");       // the first and the last reading's time, "hh:mm:ss"
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("gaps");            // lines not drawn between readings in a whole-run view

    QTest::newRow("a run of one minute that ended at :40") << QStringList{"16:32 30"} << "16:32:40" << "16:32:00" << "16:32:39" << 0;
    QTest::newRow("its last minute ends when the file was written")
        << QStringList{"16:30 60", "16:31 60", "16:32 20"} << "16:32:40" << "16:30:00" << "16:32:39" << 0;
    QTest::newRow("written later: the line's rate") << QStringList{"16:30 60", "16:31 60", "16:32 20"} << "18:00:00"
                                                    << "16:30:00" << "16:32:19" << 0;
    QTest::newRow("a minute missing is an outage")
        << QStringList{"16:30 60", "16:31 60", "16:33 60", "16:34 60"} << "18:00:00" << "16:30:00" << "16:34:59" << 1;
}

void TestReplay::minutePlacement()
{
    QFETCH(QStringList, minutes);
    QFETCH(QString, written);
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(int, gaps);
    const QString p = path(QStringLiteral("placed.txt"));
    QFile::remove(p);
    std::vector<Rec> recs;
    for (const QString &m : minutes)
        for (const Rec &r : minute(m.section(u' ', 1).toInt(), QStringLiteral("2026/12/24"), m.section(u' ', 0, 0)))
            recs.push_back(r);
    writeLog(p, recs);
    const QTimeZone berlinZone("Europe/Berlin");
    {
        QFile f(p);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime(QDate(2026, 12, 24), QTime::fromString(written, QStringLiteral("HH:mm:ss")), berlinZone),
                              QFileDevice::FileModificationTime));
    }
    ReplayRun run;
    QVERIFY(run.load({p}, berlin()));
    const std::vector<ReplaySample> s = all(run);
    auto shown = [&](const ReplaySample &r) {
        return QDateTime::fromMSecsSinceEpoch(r.ns / 1'000'000, berlinZone).toString(QStringLiteral("HH:mm:ss"));
    };
    QCOMPARE(shown(s.front()), first);
    QCOMPARE(shown(s.back()), last);
    const std::vector<ReplayRun::Column> cols = run.columns(run.firstNs(), run.lastNs() + 1, 600);
    int notJoined = -1; // the first column with readings is never joined
    for (const ReplayRun::Column &c : cols)
        notJoined += c.sound > 0 && !c.joined;
    QCOMPARE(notJoined, gaps);
}

void TestReplay::minutesReadAgain()
{
    // A log whose minute changes on nearly every line has too many minutes to hold: they are
    // placed again from the file, and read the same as when they are held. Across the night
    // summer time ends, a minute of many readings, an outage, a damaged date and a clock set
    // back.
    const QTimeZone zone("Europe/Berlin");
    std::vector<Rec> recs;
    QDateTime at(QDate(2026, 10, 24), QTime(21, 0), QTimeZone::utc());
    // Two readings a minute, one in every third: whole minutes of one reading are spread over
    // the whole minute, a first or a last one over half of it.
    auto add = [&](int minutes, int perMinute = 0, const QString &date = {}) {
        for (int m = 0; m < minutes; ++m, at = at.addSecs(60)) {
            const QDateTime local = at.toTimeZone(zone);
            const QString d = date.isEmpty() ? local.toString(QStringLiteral("yyyy/MM/dd")) : date;
            const int n = perMinute > 0 ? perMinute : m % 3 == 2 ? 1 : 2;
            for (const Rec &r : minute(n, d, local.toString(QStringLiteral("HH:mm")), std::int16_t(recs.size() % 1000)))
                recs.push_back(r);
        }
    };
    add(300);
    add(1, 1500);
    add(20);
    at = at.addSecs(30 * 60);
    add(40);
    add(1, 3, QStringLiteral("2026/1x/25"));
    add(40);
    at = at.addSecs(-10 * 60);
    add(40);
    add(1, 5);
    add(10);
    const std::size_t held = recs.size();
    const QString few = path(QStringLiteral("few minutes.txt"));
    writeLog(few, recs);
    const QDateTime afterFew = at;
    add(6000);
    const QString many = path(QStringLiteral("many minutes.txt"));
    writeLog(many, recs);
    const QDateTime afterMany = at;

    ReplayRun a;
    QVERIFY(a.load({few}, berlin()));
    ReplayRun b;
    QVERIFY(b.load({many}, berlin()));
    QVERIFY(!a.files()[0].minutesInFile);
    QVERIFY(b.files()[0].minutesInFile);
    QCOMPARE(b.files()[0].undated, qint64(3));
    const std::vector<ReplaySample> sa = all(a);
    const std::vector<ReplaySample> sb = all(b);
    QCOMPARE(sb.size(), recs.size());
    // All but the last minute of the shorter file, which the longer one goes on after.
    for (std::size_t i = 0; i + 2 < held; ++i) {
        QCOMPARE(sb[i].ns, sa[i].ns);
        QCOMPARE(sb[i].utcOffsetS, sa[i].utcOffsetS);
    }
    for (std::size_t i = 1; i < sb.size(); ++i)
        QVERIFY2(sb[i].ns > sb[i - 1].ns, qPrintable(QString::number(i)));
    // Read back where the load placed them: each bucket's first and last reading.
    for (const ReplayRun *run : {&a, &b}) {
        const std::vector<ReplaySample> s = all(*run);
        const CurveLevels &levels = run->files()[0].levels;
        const std::size_t n = ReplayRun::kBucketSize;
        for (std::size_t k = 0; k < levels.items(0); ++k) {
            QCOMPARE(s[k * n].ns, levels.item(0, k).firstNs);
            QCOMPARE(s[std::min(s.size(), (k + 1) * n) - 1].ns, levels.item(0, k).lastNs);
        }
    }
    // Read back from anywhere, the same readings at the same times.
    for (const qint64 from : {1, 300, 511, 512, 1000, 1799, 1850, 2100, 5000}) {
        std::vector<ReplaySample> part;
        QVERIFY(b.readSamples(0, from, from + 300, part));
        QCOMPARE(part.size(), std::size_t(300));
        for (std::size_t i = 0; i < part.size(); ++i) {
            QCOMPARE(part[i].ns, sb[std::size_t(from) + i].ns);
            QCOMPARE(part[i].lineNo, sb[std::size_t(from) + i].lineNo);
        }
        QCOMPARE(b.ordinalAt(0, sb[std::size_t(from)].ns), from);
    }

    // Followed as it grows, as read anew: the last minute going on, minutes at the same rate
    // (placed on from the last), at another (placed anew).
    auto grow = [&](ReplayRun &run, const QString &p, const std::function<void()> &write) {
        recs.clear();
        write();
        writeLog(p, recs, QStringLiteral("."), false);
        QVERIFY(run.follow());
        ReplayRun fresh;
        QVERIFY(fresh.load({p}, berlin()));
        const std::vector<ReplaySample> s = all(run);
        const std::vector<ReplaySample> t = all(fresh);
        QCOMPARE(s.size(), t.size());
        QCOMPARE(run.records(), fresh.records());
        for (std::size_t i = 0; i < t.size(); ++i)
            QCOMPARE(s[i].ns, t[i].ns);
        const CurveLevels &b0 = run.files()[0].levels;
        const CurveLevels &f0 = fresh.files()[0].levels;
        QCOMPARE(b0.size(), f0.size());
        for (std::size_t level = 0; level < b0.size(); ++level) {
            QCOMPARE(b0.items(level), f0.items(level));
            for (std::size_t k = 0; k < b0.items(level); ++k) {
                QCOMPARE(b0.item(level, k).firstNs, f0.item(level, k).firstNs);
                QCOMPARE(b0.item(level, k).lastNs, f0.item(level, k).lastNs);
            }
        }
        QCOMPARE(run.files()[0].perMinute, fresh.files()[0].perMinute);
        QCOMPARE(run.notes(), fresh.notes());
    };
    struct Grown {
        ReplayRun *run;
        QString path;
        QDateTime after;
    };
    for (const Grown &g : {Grown{&b, many, afterMany}, Grown{&a, few, afterFew}}) {
        at = g.after;
        grow(*g.run, g.path, [&] {
            at = at.addSecs(-60);
            add(1, 70);
            add(5);
        });
        grow(*g.run, g.path, [&] { add(700); });
        grow(*g.run, g.path, [&] { add(3000, 5); });
    }
}

void TestReplay::summerTimeEnds()
{
    // The night summer time ends: 02:00 to 02:59 comes twice; the second pass follows the first.
    std::vector<Rec> recs;
    for (const char *t : {"02:58", "02:59", "02:00", "02:01"}) {
        const std::vector<Rec> m = minute(30, QStringLiteral("2026/10/25"), QString::fromLatin1(t));
        recs.insert(recs.end(), m.begin(), m.end());
    }
    writeLog(path(QStringLiteral("dst.txt")), recs);
    ReplayRun run;
    QVERIFY(run.load({path(QStringLiteral("dst.txt"))}, berlin()));
    const std::vector<ReplaySample> s = all(run);
    for (std::size_t i = 1; i < s.size(); ++i)
        QVERIFY2(s[i].ns > s[i - 1].ns, qPrintable(QString::number(i)));
    QCOMPARE(s[59].utcOffsetS, 7200);
    QCOMPARE(s[60].utcOffsetS, 3600);
    // 02:59 summer time is 00:59 UTC, the second 02:00 is 01:00 UTC: one minute on, not an hour back.
    QCOMPARE((s[60].ns - s[30].ns) / 1'000'000'000, qint64(60));
}

void TestReplay::filesInTimeOrder()
{
    writeLog(path(QStringLiteral("b.txt")), minute(60, QStringLiteral("2026/12/24"), QStringLiteral("05:00"), 500));
    writeLog(path(QStringLiteral("a.txt")), minute(60, QStringLiteral("2026/12/24"), QStringLiteral("04:00"), 100));
    writeLog(path(QStringLiteral("e.txt")), {});
    ReplayRun run;
    // An empty file among them neither cuts the run nor holds up the order.
    QVERIFY(run.load({path(QStringLiteral("b.txt")), path(QStringLiteral("e.txt")), path(QStringLiteral("a.txt"))}, berlin()));
    QCOMPARE(run.files().size(), std::size_t(3));
    QVERIFY(run.files()[0].path.endsWith(QStringLiteral("a.txt")));
    QVERIFY(run.files()[1].path.endsWith(QStringLiteral("b.txt")));
    QVERIFY(run.files()[0].lastNs < run.files()[1].firstNs);
    QCOMPARE(run.firstNs(), run.files()[0].firstNs);
    QCOMPARE(run.lastNs(), run.files()[1].lastNs);
    QString error;
    QVERIFY2(run.writeCsv(path(QStringLiteral("whole.csv")), run.firstNs(), run.lastNs(), &error), qPrintable(error));
    QCOMPARE(readAll(path(QStringLiteral("whole.csv"))).count('\n'), qsizetype(1 + 120));
    // The whole run in 200 columns: readings on both sides, none in the hour between, and no
    // line drawn across it.
    const std::vector<ReplayRun::Column> cols = run.columns(run.firstNs(), run.lastNs() + 1, 200);
    int firstOfB = -1;
    for (int i = 0; i < 200; ++i) {
        if (cols[std::size_t(i)].sound > 0 && cols[std::size_t(i)].xMin >= 500) {
            firstOfB = i;
            break;
        }
    }
    QVERIFY(firstOfB > 100);
    QVERIFY(!cols[std::size_t(firstOfB)].joined);
    QCOMPARE(cols[std::size_t(firstOfB - 1)].sound, qint64(0));
    QVERIFY(cols[std::size_t(firstOfB + 1)].joined || cols[std::size_t(firstOfB + 1)].sound == 0);
    qint64 shown = 0;
    for (const ReplayRun::Column &c : cols)
        shown += c.sound;
    QCOMPARE(shown, qint64(120));
}

void TestReplay::skippedLines()
{
    const QString p = path(QStringLiteral("skips.txt"));
    writeLog(p, minute(10, QStringLiteral("2026/12/24"), QStringLiteral("03:17")));
    append(p, QByteArrayLiteral("garbage\r\n\r\n"));
    writeLog(p, minute(10, QStringLiteral("2026/12/24"), QStringLiteral("03:18"), 10), QStringLiteral("."), false);
    append(p, QByteArrayLiteral("12    X\xD6\xE1\xA3\xBA" "1.0  Y\xD6\xE1\xA3\xBA" "0.000  2026/12/24 03:18\r\n"));
    ReplayRun run;
    QVERIFY(run.load({p}, berlin()));
    QCOMPARE(run.records(), qint64(20));
    QCOMPARE(run.files()[0].skipped, qint64(3));
    QCOMPARE(run.files()[0].firstSkippedLine, qint64(11));
    QVERIFY(run.notes().join(u'\n').contains(QStringLiteral("跳过 3 行（第一行是第 11 行）")));
    const std::vector<ReplaySample> s = all(run);
    QCOMPARE(s[10].xMicroDeg / 1000, 10);
    QCOMPARE(s[10].lineNo, qint64(13));
}

void TestReplay::damagedDate()
{
    // A date that no form reads, between sound minutes: the file is read, its records go on
    // after the minute before, and the window says how many and where.
    const QString p = path(QStringLiteral("baddate.txt"));
    std::vector<Rec> recs = minute(10, QStringLiteral("2026/12/24"), QStringLiteral("03:17"));
    for (const Rec &r : minute(5, QStringLiteral("2026/1x/24"), QStringLiteral("03:18"), 10))
        recs.push_back(r);
    for (const Rec &r : minute(10, QStringLiteral("2026/12/24"), QStringLiteral("03:19"), 15))
        recs.push_back(r);
    writeLog(p, recs);
    ReplayRun run;
    QString error;
    QVERIFY2(run.load({p}, berlin(), {}, &error), qPrintable(error));
    QCOMPARE(run.records(), qint64(25));
    QCOMPARE(run.files()[0].undated, qint64(5));
    QCOMPARE(run.files()[0].firstUndatedLine, qint64(11));
    QCOMPARE(run.files()[0].dates.localeName, QStringLiteral("zh_CN"));
    const std::vector<ReplaySample> s = all(run);
    for (std::size_t i = 1; i < s.size(); ++i)
        QVERIFY(s[i].ns > s[i - 1].ns);
    QVERIFY(run.notes().join(u'\n').contains(QStringLiteral("5 条记录的日期读不出（第一条在第 11 行）")));
}

void TestReplay::badInput()
{
    ReplayRun run;
    QString error;
    QVERIFY(!run.load({path(QStringLiteral("missing.txt"))}, {}, {}, &error));
    QVERIFY(error.startsWith(QStringLiteral("missing.txt: ")));
    QVERIFY(!run.load({m_dir.path()}, {}, {}, &error));
    QVERIFY(!error.isEmpty());
    // A pipe would block the load for ever: what is not a file is refused at once.
    const QString fifo = path(QStringLiteral("pipe.txt"));
    if (test::makeFifo(fifo)) {
        QVERIFY(!run.load({fifo}, {}, {}, &error));
        QCOMPARE(error, QStringLiteral("pipe.txt: 不是普通文件（管道、设备或套接字）"));
        QFile::remove(fifo);
    }

    // A gigabyte without a line end between records: skipped as one line, read in bounded
    // memory (the gap is a hole in the file, so the disk is spared).
    const QString p = path(QStringLiteral("longline.txt"));
    writeLog(p, minute(10, QStringLiteral("2026/12/24"), QStringLiteral("03:17")));
    {
        QFile f(p);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.resize(f.size() + (qint64(1) << 30)));
    }
    append(p, QByteArrayLiteral("\r\n"));
    writeLog(p, minute(5, QStringLiteral("2026/12/24"), QStringLiteral("03:18"), 10), QStringLiteral("."), false);
    QVERIFY2(run.load({p}, berlin(), {}, &error), qPrintable(error));
    QCOMPARE(run.records(), qint64(15));
    QCOMPARE(run.files()[0].skipped, qint64(1));
    QCOMPARE(all(run).back().xMicroDeg / 1000, 14);
    QFile::remove(p);

    // Cancelled through the progress.
    const QString big = path(QStringLiteral("big.txt"));
    writeLog(big, minute(200000, QStringLiteral("2026/12/24"), QStringLiteral("03:17")));
    bool cancelled = false;
    QVERIFY(!run.load({big}, berlin(), [](qint64, qint64) { return false; }, &error, &cancelled));
    QVERIFY(cancelled);
    QFile::remove(big);
}

void TestReplay::vanishedFile()
{
    QTemporaryDir folder;
    const QString p = folder.filePath(QStringLiteral("gone.txt"));
    writeLog(p, minute(3000, QStringLiteral("2026/12/24"), QStringLiteral("03:17")));
    ReplayRun run;
    QVERIFY(run.load({p}, berlin()));
    QVERIFY(folder.remove());
    std::vector<ReplaySample> s;
    QString error;
    QVERIFY(!run.readSamples(0, 0, 10, s, &error));
    QVERIFY(error.startsWith(QStringLiteral("gone.txt: ")));
    // The whole-run picture still comes from the levels; a close view is empty, not a crash.
    const std::vector<ReplayRun::Column> wide = run.columns(run.firstNs(), run.lastNs() + 1, 40);
    QVERIFY(std::any_of(wide.begin(), wide.end(), [](const ReplayRun::Column &c) { return c.sound > 0; }));
    run.columns(run.firstNs(), run.firstNs() + 1'000'000'000, 400);
    QVERIFY(run.notes().join(u'\n').contains(QStringLiteral("gone.txt")));
    QVERIFY(!run.follow());
}

void TestReplay::statisticsExact()
{
    // 5000 readings over four minutes, a damaged one with a wild value among them.
    std::vector<Rec> recs;
    double sum = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::int16_t x = std::int16_t((i * 37) % 2001 - 1000);
        const QString t = QStringLiteral("03:%1").arg(17 + i / 1250);
        recs.push_back({x, std::int16_t(i % 7), QStringLiteral("2026/12/24"), t, i == 2500});
        if (i != 2500)
            sum += x;
    }
    recs[2500].x = 30000;
    writeLog(path(QStringLiteral("stats.txt")), recs);
    ReplayRun run;
    QVERIFY(run.load({path(QStringLiteral("stats.txt"))}, berlin()));
    const std::vector<ReplaySample> s = all(run);
    // A span that starts and ends inside buckets.
    const qint64 t0 = s[100].ns;
    const qint64 t1 = s[4900].ns;
    const ReplayRun::Stats st = run.summarize(t0, t1);
    double ref = 0, ref2 = 0;
    qint64 n = 0;
    int minAt = -1;
    for (int i = 100; i <= 4900; ++i) {
        if (i == 2500)
            continue;
        ref += s[std::size_t(i)].xMicroDeg / 1000;
        ++n;
        if (minAt < 0 || s[std::size_t(i)].xMicroDeg / 1000 < s[std::size_t(minAt)].xMicroDeg / 1000)
            minAt = i;
    }
    const double mean = ref / double(n);
    for (int i = 100; i <= 4900; ++i)
        if (i != 2500)
            ref2 += (s[std::size_t(i)].xMicroDeg / 1000 - mean) * (s[std::size_t(i)].xMicroDeg / 1000 - mean);
    QCOMPARE(st.readings, qint64(4801));
    QCOMPARE(st.damaged, qint64(1));
    QCOMPARE(st.sound, n);
    QVERIFY(qAbs(st.xMean - mean) < 1e-9);
    QVERIFY(qAbs(st.xSpread - std::sqrt(ref2 / double(n - 1))) < 1e-6);
    QCOMPARE(st.xMin.value, double(s[std::size_t(minAt)].xMicroDeg / 1000));
    QCOMPARE(st.xMin.at.recordNo, s[std::size_t(minAt)].recordNo);
    QCOMPARE(st.xMax.value, 1000.0); // the damaged 30000 moves nothing
    QCOMPARE(st.yMax.value, 6.0);
    // A close view, from the file, has every reading of the span.
    const std::vector<ReplayRun::Column> cols = run.columns(s[1000].ns, s[1200].ns, 800);
    qint64 shown = 0;
    for (const ReplayRun::Column &c : cols)
        shown += c.sound + c.damaged;
    QCOMPARE(shown, qint64(200));
    Q_UNUSED(sum);
}

void TestReplay::modbusCsvRoundTrip()
{
    // A Modbus sensor's readings: finer than thousandths, no raw words, a temperature.
    const QDateTime t0(QDate(2026, 12, 24), QTime(3, 17, 5), QTimeZone(3600));
    {
        CsvWriter csv;
        QVERIFY(csv.open(path(QStringLiteral("modbus.csv"))));
        for (int i = 0; i < 4; ++i) {
            Reading r = reading(i + 1, t0.addMSecs(i * 30), 0, 0);
            r.address = 17;
            r.source = ReadingSource::Modbus;
            r.xRaw = r.yRaw = 0;
            r.xMicroDeg = -89'999'999 + i;
            r.yMicroDeg = 45'000'500;
            if (i != 2)
                r.temperatureMilliC = 21'500 - i;
            QVERIFY(csv.write(r));
        }
    }
    ReplayRun run;
    QString error;
    QVERIFY2(run.load({path(QStringLiteral("modbus.csv"))}, {}, {}, &error), qPrintable(error));
    const std::vector<ReplaySample> s = all(run);
    QCOMPARE(s.size(), std::size_t(4));
    QCOMPARE(s[1].xMicroDeg, -89'999'998);
    QCOMPARE(s[1].yMicroDeg, 45'000'500);
    QVERIFY(!s[1].rawKnown);
    QCOMPARE(s[1].temperatureMilliC, std::optional<std::int32_t>(21'499));
    QVERIFY(!s[2].temperatureMilliC);
    // The view's statistics keep the millionths, as the live window's do (millidegrees).
    QCOMPARE(run.summarize(run.firstNs(), run.lastNs()).xMin.value, -89'999.999);
    // Exported again, every row is as the recorder wrote it.
    QVERIFY2(run.writeCsv(path(QStringLiteral("modbus-again.csv")), run.firstNs(), run.lastNs(), &error), qPrintable(error));
    QFile a(path(QStringLiteral("modbus.csv")));
    QFile b(path(QStringLiteral("modbus-again.csv")));
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    const QByteArray written = a.readAll();
    QCOMPARE(b.readAll(), written);
    QVERIFY(written.contains(",17,-89.999998,45.0005,,,1,21.499\r\n"));
}

void TestReplay::columnsDrawTheTrueShape_data()
{
    QTest::addColumn<int>("readings");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("pauseAt"); // ten minutes without readings before this one; -1: none
    for (const int n : {3000, 4500, 12000, 60000})
        QTest::newRow(qPrintable(QStringLiteral("%1 readings").arg(n))) << n << 700 << -1;
    QTest::newRow("a narrow view") << 12000 << 90 << -1;
    QTest::newRow("a pause, from the readings") << 3000 << 700 << 1000;
    QTest::newRow("a pause, from the levels") << 60000 << 700 << 41000;
}

void TestReplay::columnsDrawTheTrueShape()
{
    // The same readings in the live store and in a kept file, in millionths of a degree: through
    // the one level structure both draw each column's own extremes at every size, none of
    // another's but a neighbour's (a bucket across a column's edge), no staircase of wide
    // buckets, and nothing across a pause. Where both draw from the readings themselves, their
    // columns are the same.
    QFETCH(int, readings);
    QFETCH(int, columns);
    QFETCH(int, pauseAt);
    const QString p = path(QStringLiteral("shape %1 %2 %3.csv").arg(readings).arg(columns).arg(pauseAt));
    TrendStore live;
    {
        CsvWriter csv;
        QVERIFY(csv.open(p));
        const QDateTime t0(QDate(2026, 12, 24), QTime(3, 17), QTimeZone(3600));
        for (int i = 0; i < readings; ++i) {
            const qint64 ms = qint64(i) * 23 + (pauseAt >= 0 && i >= pauseAt ? 600'000 : 0);
            Reading r = reading(i + 1, t0.addMSecs(ms), 0, 0, i % 997 != 5);
            r.source = ReadingSource::Modbus;
            r.xMicroDeg = std::int32_t(std::lround(1e6 * std::sin(i / 700.0))) + (i % 5) * 1237 + 45'000'000;
            r.yMicroDeg = -r.xMicroDeg / 3;
            r.monotonicNs = r.time.toMSecsSinceEpoch() * 1'000'000;
            QVERIFY(csv.write(r));
            live.add(r);
        }
    }
    ReplayRun run;
    QVERIFY(run.load({p}, {}));
    const std::vector<ReplaySample> s = all(run);
    QCOMPARE(qint64(s.size()), live.total());
    const qint64 t0 = run.firstNs(), t1 = run.lastNs() + 1;
    QCOMPARE(live.samples().at(0).monoNs, t0);
    const std::vector<ReplayRun::Column> kept = run.columns(t0, t1, columns);
    const std::vector<PlotColumn> held = decimate(live, t0, t1, columns);
    test::ColumnTruth truth = test::emptyTruth(columns);
    for (const ReplaySample &r : s)
        if (r.checksumOk)
            test::addToTruth(truth, int(std::floor(double(r.ns - t0) * columns / double(t1 - t0))), r.xMicroDeg / 1000.0);
    for (const auto *cols : {&kept, &held}) {
        const QString fault = test::columnShapeFault(truth, [cols](int c) {
            const CurveColumn &col = (*cols)[std::size_t(c)];
            return col.sound > 0 ? std::optional(std::pair(col.xMin, col.xMax)) : std::nullopt;
        }, true);
        QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(cols == &kept ? "kept" : "live", fault)));
    }
    if (qint64(readings) <= 4 * qint64(columns)) {
        for (int c = 0; c < columns; ++c) {
            const CurveColumn &a = kept[std::size_t(c)], &b = held[std::size_t(c)];
            QVERIFY2(a.sound == b.sound && a.damaged == b.damaged && a.xMin == b.xMin && a.xMax == b.xMax
                         && a.yFirst == b.yFirst && a.yLast == b.yLast && a.damagedX.hi == b.damagedX.hi,
                     qPrintable(QStringLiteral("column %1").arg(c)));
        }
    }
}

void TestReplay::referenceInForce_data()
{
    QTest::addColumn<QString>("history");   // the sensor's history lines
    QTest::addColumn<QStringList>("events"); // "HH:mm raised|cleared"

    // X is 0.000 all along, 03:17 to 03:20; the reference today is x = -1 (ΔX 1°, the alarm).
    const QString set18 = QStringLiteral("history = 2026-12-24T03:18:00.000+01:00 set x=-1 y=0 n=50 sx=0 sy=0 program=p host=h account=a\n");
    const QString clear19 = QStringLiteral("history = 2026-12-24T03:19:00.000+01:00 clear program=p host=h account=a\n");
    QTest::newRow("no history: today's reference all along") << QString() << QStringList{"03:17 raised"};
    QTest::newRow("set at 03:18: none before") << set18 << QStringList{"03:18 raised"};
    QTest::newRow("set at 03:18, cleared at 03:19") << set18 + clear19 << QStringList{"03:18 raised", "03:19 cleared"};
}

void TestReplay::referenceInForce()
{
    QFETCH(QString, history);
    QFETCH(QStringList, events);
    std::vector<Rec> recs;
    for (const char *t : {"03:17", "03:18", "03:19", "03:20"})
        for (const Rec &r : minute(60, QStringLiteral("2026/12/24"), QString::fromLatin1(t)))
            recs.push_back({0, 0, r.date, r.time, false});
    writeLog(path(QStringLiteral("reference.txt")), recs);
    ReplayRun run;
    QVERIFY(run.load({path(QStringLiteral("reference.txt"))}, berlin()));
    const monitor::MonitorFile::Loaded loaded = monitor::MonitorFile::parseText(
        QStringLiteral("monitor.ini"),
        QStringLiteral("[sensor COM1 2]\nreference = -1, 0\nx.alarm = 0.5\nx.delay = 0\nx.hysteresis = 0\n") + history);
    QVERIFY2(loaded.ok(), qPrintable(loaded.error));
    const monitor::SensorKey key{QStringLiteral("COM1"), 2};
    const std::vector<monitor::AlarmEvent> got =
        applyAlarms(run, key, loaded.settings.configFor(key), loaded.settings.sensors.at(key).history);
    QStringList shown;
    for (const monitor::AlarmEvent &e : got)
        if (e.rule == QLatin1String("x.alarm"))
            shown << e.time.toTimeZone(QTimeZone("Europe/Berlin")).toString(QStringLiteral("HH:mm ")) + monitor::eventKindName(e.kind);
    QCOMPARE(shown, events);
}

void TestReplay::csvRoundTrip()
{
    const std::vector<Rec> recs = minute(120, QStringLiteral("2026/12/24"), QStringLiteral("03:17"), -60);
    writeLog(path(QStringLiteral("tocsv.txt")), recs);
    ReplayRun run;
    QVERIFY(run.load({path(QStringLiteral("tocsv.txt"))}, berlin()));
    const std::vector<ReplaySample> s = all(run);
    QString error;
    QVERIFY2(run.writeCsv(path(QStringLiteral("span.csv")), s[10].ns, s[19].ns, &error), qPrintable(error));
    ReplayRun back;
    QVERIFY(back.load({path(QStringLiteral("span.csv"))}, {}));
    const std::vector<ReplaySample> b = all(back);
    QCOMPARE(b.size(), std::size_t(10));
    QCOMPARE(b.front().xMicroDeg / 1000, s[10].xMicroDeg / 1000);
    QCOMPARE(b.front().recordNo, qint64(11));
    QCOMPARE(b.front().wallMs, s[10].wallMs);
    QCOMPARE(b.front().utcOffsetS, 3600);
    // A log keeps neither the address nor the raw words: their fields stay empty, also when
    // the export is exported again.
    const QList<QByteArray> rows = readAll(path(QStringLiteral("span.csv"))).split('\n');
    QVERIFY2(rows[1].endsWith(",11,,-0.050,-0.010,,,1,\r"), rows[1].constData());
    QVERIFY(!b.front().rawKnown && !b.front().addressKnown);
    QVERIFY(back.writeCsv(path(QStringLiteral("again.csv")), back.firstNs(), back.lastNs(), &error));
    QCOMPARE(readAll(path(QStringLiteral("again.csv"))), readAll(path(QStringLiteral("span.csv"))));
}

void TestReplay::csvTimes_data()
{
    QTest::addColumn<QByteArray>("rows"); // after the header
    QTest::addColumn<QStringList>("times"); // the readings' times as written, in the run's order
    QTest::addColumn<QString>("note");      // a part of the one note, empty: none

    const QByteArray a = "2026-12-24T03:17:00.000+01:00,1,2,0.001,0.000,1,0,1\r\n";
    const QByteArray b = "2026-12-24T03:17:01.000+01:00,2,2,0.002,0.000,2,0,1\r\n";
    const QByteArray c = "2026-12-24T03:17:02.000+01:00,3,2,0.003,0.000,3,0,1\r\n";
    QTest::newRow("in order") << a + b + c << QStringList{"03:17:00", "03:17:01", "03:17:02"} << QString();
    QTest::newRow("newest first: sorted") << c + b + a << QStringList{"03:17:00", "03:17:01", "03:17:02"}
                                          << QStringLiteral("各行按时间倒序，已按时间排好");
    // Its time stays as written; on the run's axis it is drawn at the time before.
    QTest::newRow("one row back: at the time before") << a + c + b << QStringList{"03:17:00", "03:17:02", "03:17:01"}
                                                      << QStringLiteral("1 行的时间早于前一行（第一行是第 4 行）");
    QTest::newRow("no offset: local time") << QByteArray("2026-12-24T03:17:00.000,1,2,0.001,0.000,1,0,1\r\n"
                                                         "2026-07-01T03:17:00,2,2,0.001,0.000,1,0,1\r\n")
                                           << QStringList{"03:17:00", "03:17:00"}
                                           << QStringLiteral("2 行的时间没有 UTC 偏移，按本机时区（Europe/Berlin）的当地时间读");
    QTest::newRow("last line cut short") << a + b + "2026-12-24T03:17:02.000+01:00,3,2,0.0"
                                         << QStringList{"03:17:00", "03:17:01"}
                                         << QStringLiteral("跳过 1 行（第一行是第 4 行；最后一行不完整）");
}

void TestReplay::csvTimes()
{
    QFETCH(QByteArray, rows);
    QFETCH(QStringList, times);
    QFETCH(QString, note);
    const QString p = path(QStringLiteral("times.csv"));
    writeBytes(p, csvHeader() + rows);
    ReplayRun run;
    QString error;
    QVERIFY2(run.load({p}, berlin(), {}, &error), qPrintable(error));
    const std::vector<ReplaySample> s = all(run);
    QStringList shown;
    for (const ReplaySample &r : s)
        shown << QDateTime::fromMSecsSinceEpoch(r.wallMs, QTimeZone(r.utcOffsetS)).toString(QStringLiteral("HH:mm:ss"));
    QCOMPARE(shown, times);
    for (std::size_t i = 1; i < s.size(); ++i)
        QVERIFY(s[i].ns >= s[i - 1].ns);
    // The run spans its readings, whatever order the file kept them in.
    QCOMPARE(run.firstNs(), s.front().ns);
    QCOMPARE(run.lastNs(), s.back().ns);
    QCOMPARE(run.summarize(run.firstNs(), run.lastNs()).readings, qint64(s.size()));
    const QString notes = run.notes().join(u'\n');
    if (note.isEmpty())
        QCOMPARE(notes, QString());
    else
        QVERIFY2(notes.contains(note), qPrintable(notes));
}

void TestReplay::followsGrowingFile()
{
    const QString p = path(QStringLiteral("working.txt"));
    const QFileInfo info(p);
    MeasurementLog log(info.absolutePath(), info.fileName());
    QVERIFY(log.create());
    ReplayRun run;
    QVERIFY(run.load({p}, berlin()));
    QCOMPARE(run.records(), qint64(0));
    QVERIFY(!run.follow());
    for (int i = 0; i < 100; ++i)
        log.append(QStringLiteral("0.%1").arg(i, 3, 10, QLatin1Char('0')), QStringLiteral("0.000"),
                   QStringLiteral("2026/12/24"), QStringLiteral("03:17"));
    QVERIFY(log.drain());
    QVERIFY(run.follow());
    QCOMPARE(run.records(), qint64(100));
    // Half a line, as a writer leaves it between two writes: not read until it is whole.
    append(p, QByteArrayLiteral("101   X\xD6\xE1\xA3\xBA" "0.1"));
    QVERIFY(!run.follow());
    QCOMPARE(run.records(), qint64(100));
    append(p, QByteArrayLiteral("23  Y\xD6\xE1\xA3\xBA" "0.000  2026/12/24 03:18\r\n"));
    QVERIFY(run.follow());
    QCOMPARE(run.records(), qint64(101));
    const std::vector<ReplaySample> s = all(run);
    QCOMPARE(s.back().xMicroDeg / 1000, 123);
    QCOMPARE(s.back().minute, 18);
    QVERIFY(s.back().ns > s[99].ns);

    // "结束" after "保存文件": the console renames its working log to the archive, and the view
    // goes on reading it there.
    log.markKeep();
    const MeasurementLog::Result kept = log.finish(QStringLiteral("2026/12/24"), QStringLiteral("03:18"));
    QCOMPARE(kept.outcome, MeasurementLog::Outcome::Archived);
    QVERIFY(run.follow());
    QCOMPARE(run.files().size(), std::size_t(1));
    QCOMPARE(QFileInfo(run.files()[0].path), QFileInfo(kept.path));
    QCOMPARE(all(run).size(), std::size_t(101));

    // A new run's working log at the old name is another file: the run goes on with it, and
    // the file before is not read back from a path that is no longer its own.
    const QString again = path(QStringLiteral("again.txt"));
    writeLog(again, minute(5, QStringLiteral("2026/12/24"), QStringLiteral("04:00"), 500));
    ReplayRun second;
    QVERIFY(second.load({again}, berlin()));
    QVERIFY(QFile::remove(again));
    writeLog(again, minute(7, QStringLiteral("2026/12/24"), QStringLiteral("05:00"), 900));
    QVERIFY(second.follow());
    QCOMPARE(second.files().size(), std::size_t(2));
    std::vector<ReplaySample> old;
    QVERIFY(!second.readSamples(0, 0, 5, old));
    QCOMPARE(all(second, 1).front().xMicroDeg / 1000, 900);
    QCOMPARE(second.records(), qint64(12));
}

void TestReplay::followsRotation()
{
    QTemporaryDir folder;
    record::LogFiles files(folder.path(), record::Rotate::Hourly, false);
    const QDateTime t0(QDate(2026, 12, 24), QTime(3, 58));
    QString failed;
    QVERIFY(files.begin(&failed));
    for (int i = 0; i < 30; ++i)
        files.append(2, QStringLiteral("0.001"), QStringLiteral("0.000"), QStringLiteral("2026/12/24"), QStringLiteral("03:58"), t0, false);
    QVERIFY(files.drain());
    ReplayRun run;
    QVERIFY(run.load(files.paths(), {}));
    QCOMPARE(run.records(), qint64(30));
    // The hour turns: the recorder goes on in a new file, and so does the view.
    const QDateTime t1 = t0.addSecs(180);
    for (int i = 0; i < 20; ++i)
        files.append(2, QStringLiteral("0.002"), QStringLiteral("0.000"), QStringLiteral("2026/12/24"), QStringLiteral("04:01"), t1, false);
    QVERIFY(files.drain());
    QVERIFY(files.paths().front().contains(QStringLiteral("04.01")));
    QVERIFY(run.follow());
    QCOMPARE(run.files().size(), std::size_t(2));
    QCOMPARE(run.records(), qint64(50));
    QCOMPARE(all(run, 1).front().xMicroDeg / 1000, 2);
    files.close();
}

QTEST_GUILESS_MAIN(TestReplay)
#include "tst_replay.moc"
