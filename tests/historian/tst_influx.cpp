// tilt-record into a real database: Debian's influxd on loopback ports of the test's own, the
// simulated sensor on a pseudo-terminal, and the readings queried back. The CSV of the same
// run is the record of what the recorder read: the database must hold every row of it once,
// with the same time, angles and verdict. A 2.x endpoint, which no server in Debian offers, is
// an HTTP server of the test's own that checks each request whole.
#include "historian/influxwriter.h"
#include "tests/e2e/simrig.h"
#include "tests/fixtures/recorderprocess.h"
#include "tests/historian/httpserver.h"
#include "tests/historian/influxfixture.h"
#include "tests/record/mqttfixture.h"
#include "record/options.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHostInfo>
#include <QJsonArray>
#include <QProcess>
#include <QSysInfo>
#include <QTest>

using namespace tilt;
using namespace tilt::test;

namespace {

// How long the server stays away in the outage runs: long enough for several failed requests
// and their back-off, short enough for the suite.
constexpr int kOutageMs = 10000;

// The database and the spool take their time on top of the recorder's: the runs wait longer,
// and poll the database less often.
bool waitLong(const std::function<bool()> &done)
{
    return waitUntil(done, 6 * kWaitMs, 50);
}

// The recorder drains its spool before it ends.
constexpr int kStopMs = 3 * kWaitMs;

qsizetype framesSent(const SimProcess &sim)
{
    // Kept in a local so that begin() and end() belong to the same list; two calls of trace()
    // would return two.
    const QList<TraceUnit> trace = sim.trace();
    return std::count_if(trace.begin(), trace.end(), [](const TraceUnit &u) { return u.isFrame(); });
}

// Declared ahead of its definition because sentAndRecorded() below needs it.
qsizetype csvCount(const QString &path);

// The simulator sent its `frames` and the recorder took what it read of them: its CSV stays
// the same for half a second. (On a loaded machine the line may merge two frames, which the
// recorder then drops as a block; the database must hold what the CSV holds.)
bool sentAndRecorded(const SimProcess &sim, qsizetype frames, const QString &csv)
{
    if (!waitLong([&] { return framesSent(sim) >= frames; }))
        return false;
    // No count equals -1, so the first round cannot end the wait and at least two counts are
    // compared.
    qsizetype last = -1;
    return waitLong([&] {
        const qsizetype n = csvCount(csv);
        if (n == last)
            return true;
        last = n;
        // Together with the 50 ms between two polls this makes the half second during which the
        // CSV must not grow.
        QTest::qWait(450);
        return false;
    });
}

// A reading as the database and the CSV both tell it.
struct Row {
    // The angles are kept as text with three decimals, so that comparing rows is exact and free of
    // floating-point rounding.
    qint64 ns = 0;
    QString x, y;
    bool ok = false;
    bool operator==(const Row &) const = default;
};

QString rowText(const Row &r)
{
    return QStringLiteral("%1 %2 %3 %4").arg(r.ns).arg(r.x, r.y).arg(r.ok);
}

// The rows' times as the database keeps them: two readings of a sensor stamped in the same
// millisecond (frames that came in one read on a busy machine) are placed 1 ns apart.
QList<Row> csvRows(const QString &path)
{
    QList<Row> out;
    QFile f(path);
    // A CSV that the recorder has not created yet counts as no rows, which lets the waits poll
    // from the start.
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // A new clock replays the file from its first row on each call, so the same file gives the
    // same times. This matches the database as long as the CSV lists the readings in the order in
    // which the writer took them.
    historian::SeriesClock clock;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> cols = line.trimmed().split(',');
        // Skips the header and the empty piece after the last line end, which splits into one
        // column. A row caught half written has too few columns and is counted on a later poll.
        if (cols.size() != 9 || cols[0] == "time")
            continue;
        const QDateTime t = QDateTime::fromString(QString::fromLatin1(cols[0]), Qt::ISODateWithMs);
        // Column 2 is the address, which picks the clock's series; 3 and 4 are the angles and 7 is
        // the verdict.
        out.append({clock.place(std::uint8_t(cols[2].toInt()), t.toMSecsSinceEpoch()), QString::fromLatin1(cols[3]),
                    QString::fromLatin1(cols[4]), cols[7] == "1"});
    }
    return out;
}

qsizetype csvCount(const QString &path)
{
    return csvRows(path).size();
}

// The database returns a number, so 0.250 comes back as 0.25; printing three decimals restores the
// form of the CSV.
QString angle(const QJsonValue &v)
{
    return QString::number(v.toDouble(), 'f', 3);
}

// The rows of the database in time order, and the tags every row has.
QList<Row> dbRows(const Influxd &db, QMap<QString, QSet<QString>> *tags = nullptr)
{
    QStringList columns;
    // Ordered by time, because compareRows() matches the two lists by position.
    const QJsonArray rows = db.rows(QStringLiteral("tilt"), QStringLiteral("SELECT * FROM tilt ORDER BY time"), &columns);
    QList<Row> out;
    for (const QJsonValue &v : rows) {
        const QJsonArray r = v.toArray();
        Row row;
        // Column 0 is the time. It is parsed from text down to the nanosecond, as a QDateTime
        // would cut off the 1 ns that keeps two readings apart.
        row.ns = rfc3339Ns(r.at(0).toString());
        for (qsizetype i = 1; i < columns.size(); ++i) {
            const QString &c = columns[i];
            if (c == u"x")
                row.x = angle(r.at(i));
            else if (c == u"y")
                row.y = angle(r.at(i));
            else if (c == u"ok")
                row.ok = r.at(i).toBool();
            else if (tags)
                (*tags)[c].insert(r.at(i).toString());
        }
        out.append(row);
    }
    return out;
}

qint64 dbCount(const Influxd &db)
{
    const QJsonArray rows = db.rows(QStringLiteral("tilt"), QStringLiteral("SELECT count(x) FROM tilt"));
    // A count over no points returns no row at all, not a zero. A row holds the time first and the
    // count second.
    return rows.isEmpty() ? 0 : qint64(rows.at(0).toArray().at(1).toDouble());
}

// The first difference of two row lists, or an empty text.
QString compareRows(const QList<Row> &db, const QList<Row> &csv)
{
    // The common part is compared first, so a missing row shows as the first mismatch with both
    // rows named. The sizes are reported when one list merely ends earlier.
    for (qsizetype i = 0; i < std::min(db.size(), csv.size()); ++i)
        if (!(db[i] == csv[i]))
            return QStringLiteral("row %1: database %2, csv %3").arg(i).arg(rowText(db[i]), rowText(csv[i]));
    if (db.size() != csv.size())
        return QStringLiteral("%1 rows in the database, %2 in the csv").arg(db.size()).arg(csv.size());
    return {};
}

} // namespace

class TestInflux : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void options_data();
    void options();
    void mqttInfluxFormat();
    void runQueriedBack();
    void serverAwayMidRun();
    void recorderRestartedDuringOutage();
    void tagsRoundTrip_data();
    void tagsRoundTrip();
    void v2RequestExactly();
    void dashboardQueriesRun();
    // https:// to a server whose certificate an authority of the test's own signed: trusted
    // through --influx-cafile, and refused without it or with another authority.
    void httpsTrustsTheCaFile_data();
    void httpsTrustsTheCaFile();

private:
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<QTemporaryDir> m_records;
    QString logDir() const { return m_home->path() + QStringLiteral("/logs"); }
    QString csvPath() const { return m_records->path() + QStringLiteral("/readings.csv"); }
    QString recordDir(const QString &run) const { return m_records->path() + u'/' + run; }
    // The link's name matters: the recorder's line tag, COM1 in the tests' expectations, comes
    // from it.
    QString comLink() const { return m_home->portsDir() + QStringLiteral("/COM1"); }
};

void TestInflux::initTestCase()
{
    // A failure in initTestCase() makes Qt Test skip the other test functions, so a missing server
    // is reported once and not by each of them.
    if (!Influxd::available())
        QFAIL("influxd is not installed (scripts/setup installs it)");
}

// Runs before each test function and each data row, so no CSV, log or spool is carried from one to
// the next. The home comes first because the records directory is made inside it.
void TestInflux::init()
{
    m_home = std::make_unique<TestHome>();
    m_records = std::make_unique<QTemporaryDir>(m_home->path() + QStringLiteral("/records-XXXXXX"));
}

void TestInflux::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error"); // the start of the error; empty when the options hold
    const QString url = QStringLiteral("http://db:8086/write?db=tilt");
    QTest::newRow("a password on the command line") << QStringList{"--influx", url, "--influx-password", "x"}
                                                    << "--influx-password: a secret is never taken from the command line";
    // The form with an equals sign must be caught as well as the one with a separate value.
    QTest::newRow("a token on the command line") << QStringList{"--influx-token=x"} << "--influx-token: a secret is never";
    QTest::newRow("a password in the address") << QStringList{"--influx", "http://u:p@db/write?db=t"}
                                               << "--influx: no user or password in the address";
    QTest::newRow("spool without a database") << QStringList{"--spool", "/tmp/s"} << "the database options need --influx";
    QTest::newRow("gzip without a database") << QStringList{"--influx-gzip"} << "the database options need --influx";
    QTest::newRow("a spool bound too small") << QStringList{"--influx", url, "--spool-max", "100K"} << "--spool-max: expected";
    QTest::newRow("a spool bound that is no size") << QStringList{"--influx", url, "--spool-max", "1T"} << "--spool-max: expected";
    QTest::newRow("the address tag") << QStringList{"--influx", url, "--influx-tags", "address=1"} << "--influx-tags: the tag 'address'";
    QTest::newRow("an MQTT format without MQTT") << QStringList{"--mqtt-format", "influx"} << "the MQTT options need --mqtt";
    QTest::newRow("an unknown MQTT format") << QStringList{"--mqtt", "mqtt://b", "--mqtt-format", "xml"} << "--mqtt-format: expected json or influx";
    // A file that can be read and holds no certificate: this source.
    const QString notPem = QStringLiteral(__FILE__);
    QTest::newRow("a CA file for http") << QStringList{"--influx", url, "--influx-cafile", notPem}
                                        << "--influx-cafile: only with an https:// address";
    QTest::newRow("a CA file without a database") << QStringList{"--influx-cafile", notPem} << "the database options need --influx";
    QTest::newRow("a CA file with no certificate")
        << QStringList{"--influx", "https://db:8086/write?db=tilt", "--influx-cafile", notPem} << "--influx-cafile: " + notPem + " holds no certificate";
    QTest::newRow("whole") << QStringList{"--influx", url, "--spool-max", "2G", "--influx-gzip", "--spool", "/tmp/s", "--influx-tags", "site=A"} << "";
}

void TestInflux::options()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    // The credentials are in the environment for all rows, so the rows about secrets on the
    // command line show that the option itself is refused, not a lack of credentials.
    const record::ParseResult r = record::parseOptions(args, {"TILT_INFLUX_USER=rec", "TILT_INFLUX_PASSWORD=pw"});
    if (!error.isEmpty()) {
        QVERIFY2(r.error.startsWith(error), qPrintable(r.error));
        return;
    }
    QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
    QVERIFY(r.options.influx);
    // 2G counts in powers of two: 2,147,483,648 bytes, one more than a 32-bit int can hold, hence
    // the cast before the shift.
    QCOMPARE(r.options.influx->spoolMaxBytes, qint64(2) << 30);
    QVERIFY(r.options.influx->gzip);
    QCOMPARE(r.options.influx->spoolDir, QStringLiteral("/tmp/s"));
    QCOMPARE(r.options.influx->authorization, "Basic " + QByteArray("rec:pw").toBase64());
    QCOMPARE(r.options.influx->tags.extra.size(), 1);
}

void TestInflux::mqttInfluxFormat()
{
    Broker broker;
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "tilt/#");
    // The subscription must stand before the recorder publishes: a broker does not deliver earlier
    // messages to a later subscriber unless they are retained.
    QVERIFY(sub.waitSubscribed());
    // A fifth of the frames get a bad checksum on average, so that both verdicts occur; the seed
    // makes the choice repeatable.
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")),
                   {"--pace", "frame", "--max-frames", "30", "--period-ms", "20", "--bad-checksum-rate", "0.2", "--seed", "4"});
    QVERIFY(sim.isReady());
    RecorderProcess r({"--log-dir", logDir(), "--csv", csvPath(), "--mqtt", broker.url(), "--mqtt-format", "influx",
                       "--influx-tags", "site=A", "--quiet"});
    QVERIFY2(sentAndRecorded(sim, 30, csvPath()), qPrintable(r.errors()));
    QVERIFY2(waitLong([&] { return sub.readings().size() >= csvCount(csvPath()); }), qPrintable(r.errors()));
    QCOMPARE(r.stop(kStopMs), 0);
    const QList<Row> csv = csvRows(csvPath());
    const QList<Message> messages = sub.readings();
    // Equal sizes first, since the loop indexes the messages by the CSV's rows and the wait above
    // lets through a surplus.
    QCOMPARE(messages.size(), csv.size());
    for (qsizetype i = 0; i < csv.size(); ++i) {
        QCOMPARE(messages[i].topic, QByteArray("tilt/2/reading"));
        // The host name goes in as it is, which matches as long as it has no comma, space or
        // equals sign to be escaped. The time comes from csvRows(), so it includes the clock's
        // shift within a millisecond.
        QCOMPARE(messages[i].payload, QStringLiteral("tilt,host=%1,line=COM1,address=2,site=A x=%2,y=%3,ok=%4 %5")
                                          .arg(QSysInfo::machineHostName(), csv[i].x, csv[i].y, csv[i].ok ? "true" : "false")
                                          .arg(csv[i].ns)
                                          .toUtf8());
    }
}

void TestInflux::runQueriedBack()
{
    Influxd db;
    QVERIFY2(db.start(), qPrintable(db.log()));
    QVERIFY(db.createDatabase(QStringLiteral("tilt")));
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")),
                   {"--pace", "frame", "--max-frames", "150", "--period-ms", "20", "--bad-checksum-rate", "0.2", "--seed", "3"});
    QVERIFY(sim.isReady());
    RecorderProcess r({"--port", "1", "--log-dir", logDir(), "--csv", csvPath(), "--influx", db.writeUrl("tilt"),
                       "--influx-gzip", "--influx-tags", "site=A", "--quiet"});
    QVERIFY2(sentAndRecorded(sim, 150, csvPath()), qPrintable(r.errors()));
    // Waits for as many rows as the CSV has before stopping, so the rows are shown to arrive
    // during the run and not just when the spool is drained at the end.
    QVERIFY2(waitLong([&] { return dbCount(db) >= csvCount(csvPath()); }), qPrintable(r.errors()));
    QCOMPARE(r.stop(kStopMs), 0);

    QMap<QString, QSet<QString>> tags;
    const QList<Row> rows = dbRows(db, &tags);
    const QList<Row> csv = csvRows(csvPath());
    // Leaves room for ten of the 150 frames to be lost to merging, and keeps the comparison from
    // passing on two nearly empty lists.
    QVERIFY(csv.size() >= 140);
    const QString diff = compareRows(rows, csv);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    // Without a damaged frame in the run, the comparison would say nothing about how ok=false is
    // stored.
    QVERIFY(std::count_if(csv.begin(), csv.end(), [](const Row &r) { return !r.ok; }) > 0);
    QCOMPARE(tags.value("address"), QSet<QString>{"2"});
    QCOMPARE(tags.value("line"), QSet<QString>{"COM1"});
    QCOMPARE(tags.value("site"), QSet<QString>{"A"});
    QCOMPARE(tags.value("host"), QSet<QString>{QSysInfo::machineHostName()});
    const QString summary = summaryOf(r.errors());
    QCOMPARE(figure(summary, QStringLiteral("database written")), QString::number(csv.size()));
    QCOMPARE(figure(summary, QStringLiteral("held")), QStringLiteral("0"));
}

void TestInflux::serverAwayMidRun()
{
    Influxd db;
    QVERIFY2(db.start(), qPrintable(db.log()));
    QVERIFY(db.createDatabase(QStringLiteral("tilt")));
    // 1000 frames at 20 ms take about 20 s, so the simulator outlasts the 10 s outage and frames
    // arrive before, during and after it.
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")),
                   {"--pace", "frame", "--max-frames", "1000", "--period-ms", "20"});
    QVERIFY(sim.isReady());
    RecorderProcess r({"--port", "1", "--log-dir", logDir(), "--csv", csvPath(), "--influx", db.writeUrl("tilt"), "--quiet"});
    // The outage must begin in the middle of a working connection, so at least 100 rows have to be
    // stored first.
    QVERIFY2(waitLong([&] { return dbCount(db) >= 100; }), qPrintable(r.errors()));
    QVERIFY(db.stop());
    // About 500 readings come in meanwhile (10000 ms at 20 ms each) and wait in the recorder.
    QTest::qWait(kOutageMs);
    QVERIFY2(db.start(), qPrintable(db.log()));
    QVERIFY2(sentAndRecorded(sim, 1000, csvPath()), qPrintable(r.errors()));
    QVERIFY2(waitLong([&] { return dbCount(db) >= csvCount(csvPath()); }),
             qPrintable(QStringLiteral("%1 rows of %2: ").arg(dbCount(db)).arg(csvCount(csvPath())) + r.errors()));
    QCOMPARE(r.stop(kStopMs), 0);

    // A request stored but not answered before the server went may be sent again. Its points have
    // the same series and times, so they overwrite themselves and add no rows.
    const QString diff = compareRows(dbRows(db), csvRows(csvPath()));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    const QString errors = r.errors();
    // The outage spans several failed tries, but the user is told once that it began and once that
    // it ended.
    QCOMPARE(errors.count(QStringLiteral("database: cannot write")), 1);
    QCOMPARE(errors.count(QStringLiteral("takes the readings again")), 1);
    const QString summary = summaryOf(errors);
    QCOMPARE(figure(summary, QStringLiteral("held")), QStringLiteral("0"));
    QCOMPARE(figure(summary, QStringLiteral("rejected")), QStringLiteral("0"));
    QVERIFY(figure(summary, QStringLiteral("database written")).toInt() >= csvCount(csvPath()));
}

void TestInflux::recorderRestartedDuringOutage()
{
    Influxd db;
    QVERIFY2(db.start(), qPrintable(db.log()));
    // Created before the outage, so that the returning server accepts writes at once; without the
    // database it would answer 404, which the writer asks again about a minute later.
    QVERIFY(db.createDatabase(QStringLiteral("tilt")));
    QVERIFY(db.stop());
    // Both recorders get the same arguments: they append to one CSV and use one spool, and the
    // address must stay valid when the server is started again.
    const QStringList args{"--port", "1", "--log-dir", logDir(), "--csv", csvPath(), "--influx", db.writeUrl("tilt"), "--quiet"};
    {
        SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--max-frames", "100", "--period-ms", "20"});
        QVERIFY(sim.isReady());
        RecorderProcess first(args);
        QVERIFY(sentAndRecorded(sim, 100, csvPath()));
        // An unreachable database is no failure of the recorder: with the readings in the spool it
        // exits with 0.
        QCOMPARE(first.stop(kStopMs), 0);
        const QString n = QString::number(csvCount(csvPath()));
        const QString summary = summaryOf(first.errors());
        QCOMPARE(figure(summary, QStringLiteral("spool")), n);
        QVERIFY(first.errors().contains(n + QStringLiteral(" readings wait in the spool")));
    }
    SimProcess sim(comLink(), recordDir(QStringLiteral("run2")), {"--pace", "frame", "--max-frames", "100", "--period-ms", "20"});
    QVERIFY(sim.isReady());
    RecorderProcess second(args);
    const qsizetype firstRun = csvCount(csvPath());
    // The second run collects at least 30 readings of its own before the server returns, so
    // spooled and new readings are waiting at the same time.
    QVERIFY(waitLong([&] { return csvCount(csvPath()) >= firstRun + 30; }));
    QVERIFY2(db.start(), qPrintable(db.log()));
    QVERIFY2(sentAndRecorded(sim, 100, csvPath()), qPrintable(second.errors()));
    QVERIFY2(waitLong([&] { return dbCount(db) >= csvCount(csvPath()); }),
             qPrintable(QStringLiteral("%1 rows of %2: ").arg(dbCount(db)).arg(csvCount(csvPath())) + second.errors()));
    QCOMPARE(second.stop(kStopMs), 0);
    QVERIFY(second.errors().contains(QString::number(firstRun) + QStringLiteral(" readings of an earlier run in the spool")));
    const QString diff = compareRows(dbRows(db), csvRows(csvPath()));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    QCOMPARE(figure(summaryOf(second.errors()), QStringLiteral("held")), QStringLiteral("0"));
    // No --spool was given, so the spool lies at its default place under the log directory. Its
    // segment files must be gone once sent, or a third run would send them again.
    QCOMPARE(QDir(logDir() + QStringLiteral("/tilt-record-spool")).entryList({QStringLiteral("*.lp")}), QStringList());
}

// lines() compares the escaped text; here the real server parses it, so an escape that merely
// looks right would show up as a changed tag or a rejected line.
void TestInflux::tagsRoundTrip_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "plant-pc" << "COM1";
    QTest::newRow("space, comma, equals") << "hall 2, bay=3" << "/dev/serial/by-id/usb-FTDI x=1";
    QTest::newRow("a backslash inside") << "pc" << "\\\\.\\COM10";
    // The tag travels as UTF-8 and must come back as the same characters.
    QTest::newRow("not ASCII") << "倾角-pc" << "COM1";
}

void TestInflux::tagsRoundTrip()
{
    QFETCH(QString, host);
    QFETCH(QString, line);
    Influxd db;
    QVERIFY2(db.start(), qPrintable(db.log()));
    QVERIFY(db.createDatabase(QStringLiteral("tilt")));
    QString error;
    historian::InfluxConfig c = *historian::parseInfluxUrl(db.writeUrl("tilt"), &error);
    c.tags = {host, line, {{QStringLiteral("site"), QStringLiteral("A B")}}};
    c.spoolDir = m_records->path() + QStringLiteral("/spool");
    historian::InfluxWriter w(c);
    QVERIFY(w.start(&error));
    Reading r;
    r.time = QDateTime::currentDateTimeUtc();
    r.address = 7;
    r.xMicroDeg = std::int32_t(-1234) * 1000;
    r.yMicroDeg = std::int32_t(5) * 1000;
    r.checksumOk = true;
    w.take(r);
    QVERIFY(waitLong([&] { return w.figures().written == 1; }));
    w.stop(1000);
    QMap<QString, QSet<QString>> tags;
    const QList<Row> rows = dbRows(db, &tags);
    QCOMPARE(rows.size(), 1);
    // A single reading is not shifted, so its time is its milliseconds times 1'000'000. The angle
    // 5 thousandths comes back as 0.005.
    QCOMPARE(rows[0], (Row{r.time.toMSecsSinceEpoch() * 1'000'000, "-1.234", "0.005", true}));
    // The tags return without the escapes that were put in for the line, equal to what went into
    // the configuration.
    QCOMPARE(tags.value("host"), QSet<QString>{host});
    QCOMPARE(tags.value("line"), QSet<QString>{line});
    QCOMPARE(tags.value("address"), QSet<QString>{"7"});
    QCOMPARE(tags.value("site"), QSet<QString>{"A B"});
}

void TestInflux::v2RequestExactly()
{
    HttpServer server;
    // The first request is turned away, so the run also covers a retry against 2.x. The 2.x body
    // has its text under "message", where 1.x uses "error".
    server.queue({503, R"({"code":"unavailable","message":"starting"})"});
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--max-frames", "40", "--period-ms", "20"});
    QVERIFY(sim.isReady());
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/v2/write?org=acme&bucket=tilt").arg(server.port());
    RecorderProcess r({"--log-dir", logDir(), "--csv", csvPath(), "--influx", url, "--influx-gzip", "--influx-tags", "site=A"},
                      {"TILT_INFLUX_TOKEN=s3cr3t-token"});
    QVERIFY2(sentAndRecorded(sim, 40, csvPath()), qPrintable(r.errors()));
    // Each line ends with a line end, so their number is the number of readings accepted so far.
    QVERIFY2(waitLong([&] { return server.acceptedBodies().count('\n') >= csvCount(csvPath()); }), qPrintable(r.errors()));
    QCOMPARE(r.stop(kStopMs), 0);

    QByteArray expected;
    for (const Row &row : csvRows(csvPath()))
        expected += QStringLiteral("tilt,host=%1,line=COM1,address=2,site=A x=%2,y=%3,ok=%4 %5\n")
                        .arg(QSysInfo::machineHostName(), row.x, row.y, row.ok ? "true" : "false")
                        .arg(row.ns)
                        .toUtf8();
    // One comparison of the whole text covers order, number and content; lines of the refused
    // request must appear once, from the retry.
    QCOMPARE(server.acceptedBodies(), expected);
    QVERIFY(server.requests().size() >= 2);
    for (const HttpRequest &req : server.requests()) {
        QCOMPARE(req.method, QByteArray("POST"));
        // The precision is not in the address given to the recorder; it was added when the address
        // was parsed.
        QCOMPARE(req.target, QByteArray("/api/v2/write?org=acme&bucket=tilt&precision=ns"));
        QCOMPARE(req.header("Authorization"), QByteArray("Token s3cr3t-token"));
        QCOMPARE(req.header("Content-Type"), QByteArray("text/plain; charset=utf-8"));
        QCOMPARE(req.header("Content-Encoding"), QByteArray("gzip"));
        // The length must be that of the compressed body, not of the text inside it, or the server
        // would wait for bytes that do not come.
        QCOMPARE(req.header("Content-Length").toLongLong(), req.body.size());
        QVERIFY(!gunzip(req.body).isEmpty());
    }
    // The first request was answered 503 and went again whole.
    QCOMPARE(gunzip(server.requests()[1].body), gunzip(server.requests()[0].body));
    const QString errors = r.errors();
    QVERIFY(errors.contains(QStringLiteral("503 starting")));
    // Part of the token is enough to search for, so a shortened token in a message would be caught
    // too.
    QVERIFY(!errors.contains(QStringLiteral("s3cr3t")));
}

void TestInflux::dashboardQueriesRun()
{
    // The example dashboard's queries, as Grafana sends them for "All", run on the real server
    // over readings the writer put there.
    QFile f(QString::fromLocal8Bit(qgetenv("TILT_SOURCE_DIR")) + QStringLiteral("/packaging/influx/grafana-dashboard.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject dash = QJsonDocument::fromJson(f.readAll()).object();
    Influxd db;
    QVERIFY2(db.start(), qPrintable(db.log()));
    QVERIFY(db.createDatabase(QStringLiteral("tilt")));
    QString error;
    historian::InfluxConfig c = *historian::parseInfluxUrl(db.writeUrl("tilt"), &error);
    c.tags = {QStringLiteral("pc"), QStringLiteral("COM1"), {}};
    c.spoolDir = m_records->path() + QStringLiteral("/spool");
    historian::InfluxWriter w(c);
    QVERIFY(w.start(&error));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 100; ++i) {
        Reading r;
        // Reading 0 lies 10 s back and reading 99 lies 100 ms back: inside the hour that the
        // queries ask for, and spread over about ten of their one-second intervals.
        r.time = QDateTime::fromMSecsSinceEpoch(now - 100 * (100 - i));
        // Two addresses give two series, so queries that group by sensor have something to group.
        // Every tenth reading is damaged (i = 0, 10, ...), which gives rows to a query that asks
        // for damaged ones.
        r.address = std::uint8_t(2 + i % 2);
        r.xMicroDeg = std::int32_t(i * 10) * 1000;
        r.yMicroDeg = std::int32_t(-i * 5) * 1000;
        r.checksumOk = i % 10 != 0;
        w.take(r);
    }
    QVERIFY(waitLong([&] { return w.figures().written == 100; }));
    w.stop(1000);

    // Puts in what Grafana would: a time range, an interval, and for each variable the pattern
    // that matches any value. q is taken by value, so the original text stays for the messages
    // below.
    const auto expand = [](QString q) {
        return q.replace(QStringLiteral("$timeFilter"), QStringLiteral("time > now() - 1h"))
            .replace(QStringLiteral("$__interval"), QStringLiteral("1s"))
            .replace(QStringLiteral("/^$host$/"), QStringLiteral("/^(.*)$/"))
            .replace(QStringLiteral("/^$line$/"), QStringLiteral("/^(.*)$/"))
            .replace(QStringLiteral("/^$address$/"), QStringLiteral("/^(.*)$/"));
    };
    QStringList queries;
    for (const QJsonValue &v : dash.value("templating").toObject().value("list").toArray())
        queries << v.toObject().value("query").toString();
    for (const QJsonValue &p : dash.value("panels").toArray())
        for (const QJsonValue &t : p.toObject().value("targets").toArray())
            queries << t.toObject().value("query").toString();
    // Three template variables and seven panel queries. A change to the dashboard has to change
    // this number, which also guards against a loop over nothing when the JSON's layout differs.
    QCOMPARE(queries.size(), 3 + 7);
    for (const QString &q : queries) {
        QByteArray body;
        const int status = db.query(expand(q), QStringLiteral("tilt"), &body);
        QVERIFY2(status == 200, qPrintable(expand(q) + QStringLiteral(": ") + QString::fromUtf8(body)));
        // The server can answer 200 and still report an error inside the result, so the status
        // alone proves little. The last check catches a query that is valid but names a field or
        // tag that does not exist.
        const QJsonObject result = QJsonDocument::fromJson(body).object().value("results").toArray().at(0).toObject();
        QVERIFY2(!result.contains("error"), qPrintable(q + QStringLiteral(": ") + QString::fromUtf8(body)));
        QVERIFY2(!result.value("series").toArray().isEmpty(), qPrintable(q + QStringLiteral(": no rows")));
    }
}

void TestInflux::httpsTrustsTheCaFile_data()
{
    QTest::addColumn<QString>("ca"); // ca, other, or none
    QTest::newRow("the server's authority") << QStringLiteral("ca");
    QTest::newRow("another authority") << QStringLiteral("other");
    // An empty name leaves the option out, so the recorder falls back on the system's store, which
    // does not know the test's authority.
    QTest::newRow("the system's authorities") << QString();
}

void TestInflux::httpsTrustsTheCaFile()
{
    QFETCH(QString, ca);
    QString error;
    const TestCertificates tls = makeTestCertificates(m_records->path(), &error);
    QVERIFY2(!tls.ca.isEmpty(), qPrintable(error));
    Influxd db(tls);
    QVERIFY2(db.start(), qPrintable(db.log()));
    QVERIFY(db.createDatabase(QStringLiteral("tilt")));
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--max-frames", "20", "--period-ms", "20"});
    QVERIFY(sim.isReady());
    QStringList args{"--port", "1", "--log-dir", logDir(), "--csv", csvPath(), "--influx", db.writeUrl("tilt"), "--quiet"};
    if (!ca.isEmpty())
        args << "--influx-cafile" << (ca == u"ca" ? tls.ca : tls.otherCa);
    RecorderProcess r(args);
    QVERIFY2(sentAndRecorded(sim, 20, csvPath()), qPrintable(r.errors()));
    // The trusted case ends inside this branch; what follows applies to both refused cases.
    if (ca == u"ca") {
        QVERIFY2(waitLong([&] { return dbCount(db) >= csvCount(csvPath()); }), qPrintable(r.errors()));
        QCOMPARE(r.stop(kStopMs), 0);
        const QString diff = compareRows(dbRows(db), csvRows(csvPath()));
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        return;
    }
    // Said once, with the TLS library's reason; the readings wait for the next run.
    const QString lead = QStringLiteral("database: cannot write ") + db.writeUrl("tilt");
    QVERIFY2(waitLong([&] { return r.errors().contains(lead); }), qPrintable(r.errors()));
    QCOMPARE(r.stop(kStopMs), 0);
    const QString errors = r.errors();
    // Cuts out the one line that begins with the lead, so that the word looked for next cannot
    // come from another message.
    const QString said = errors.mid(errors.indexOf(lead)).section(u'\n', 0, 0);
    // The wording is the TLS library's own and varies, so just the word "certificate" is required,
    // in any case.
    QVERIFY2(said.contains(QStringLiteral("certificate"), Qt::CaseInsensitive), qPrintable(said));
    // The recorder's CSV has its rows, so zero here means that nothing was sent over the untrusted
    // connection, not that there was nothing to send.
    QCOMPARE(dbCount(db), 0);
    QCOMPARE(figure(summaryOf(errors), QStringLiteral("database written")), QStringLiteral("0"));
}

QTEST_GUILESS_MAIN(TestInflux)
#include "tst_influx.moc"
