// The historian output's pieces: the lines it writes, the addresses and credentials it takes,
// its spool on disk, and the writer against an HTTP server of the test's own (failures,
// refusals, rejections, the memory's bound and the spool across runs).
#include "historian/gzip.h"
#include "historian/influxconfig.h"
#include "historian/influxwriter.h"
#include "historian/lineprotocol.h"
#include "historian/spool.h"
#include "tests/fixtures/loopback.h"
#include "tests/historian/httpserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace tilt;
using namespace tilt::historian;
using namespace tilt::test;

namespace {

// Time of reading 0, in milliseconds since the epoch. Scaled to nanoseconds it is about 1.8e18,
// which still fits a qint64 (up to about 9.2e18), so the products in expectedLines() do not
// overflow.
constexpr qint64 kBaseMs = 1'798'000'000'000;

// The values follow from i and ok alone, so expectedLines() can build the same readings again to
// compare with what a server got. Times lie 20 ms apart: no two readings share a millisecond, so
// the writer's timestamps need no shift.
Reading reading(qint64 i, bool ok = true)
{
    Reading r;
    r.recordNo = i + 1;
    r.time = QDateTime::fromMSecsSinceEpoch(kBaseMs + 20 * i, Qt::UTC);
    r.address = 2;
    // The remainder keeps the product within 32 bits: at most 29,999,000. Reading 30001 wraps to x
    // = 1000 micro-degrees, or 0.001 degrees. Whole thousandths print exactly with three decimals.
    r.xMicroDeg = std::int32_t(i % 30000) * 1000;
    r.yMicroDeg = std::int32_t(-(i % 20000)) * 1000;
    r.checksumOk = ok;
    return r;
}

LineTags tags()
{
    return {QStringLiteral("pc1"), QStringLiteral("COM1"), {}};
}

// The lines the writer makes of readings first..last-1, each with its line end.
QByteArray expectedLines(qint64 first, qint64 last)
{
    QByteArray out;
    // The timestamp is worked out here without SeriesClock, which holds as long as no two readings
    // of the range fall in one millisecond.
    for (qint64 i = first; i < last; ++i)
        out += influxLine(reading(i), tags(), (kBaseMs + 20 * i) * 1'000'000) + '\n';
    return out;
}

// Waits for done() while running this thread's event loop, so sockets that live in this thread are
// served in the meantime; a plain sleep would leave them stuck. done() runs again on each round,
// so a lambda with side effects must bear being repeated.
bool spin(const std::function<bool()> &done, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(5);
    }
    return true;
}

// Readings first..last-1 handed to `w` at once.
void takeAll(InfluxWriter &w, qint64 first, qint64 last)
{
    for (qint64 i = first; i < last; ++i)
        w.take(reading(i));
}

// Two writers given the same spoolDir one after the other share a spool, which is how the tests
// play a second run. The path must be one that parseInfluxUrl() accepts, as the result is
// dereferenced without a look at the error.
InfluxConfig configFor(int port, const QString &spoolDir, const QString &path = QStringLiteral("/write?db=tilt"))
{
    QString error;
    InfluxConfig c = *parseInfluxUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path), &error);
    c.tags = tags();
    c.spoolDir = spoolDir;
    return c;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and feeds the rows of a _data
// slot to the slot of the same name. The first group tests the pieces alone; the second drives an
// InfluxWriter and polls its figures and notes from the test's thread.
class TestHistorian : public QObject {
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void modbusLine();
    void sameMillisecondKeptApart();
    void tagLists_data();
    void tagLists();
    void addresses_data();
    void addresses();
    void credentials();
    void gzipIsGzip();
    void spoolKeepsOrderAcrossRuns();
    void spoolBoundAndDamage();

    void failuresRetriedInOrder();
    void hungServerSaidAsNoAnswer();
    void refusalSaidOnceAndHeld();
    void badLinesRejectedOnce();
    void memoryBoundSpillsAndSpoolGoesFirst();
    void spoolBoundDrops();
};

void TestHistorian::lines_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("extra");
    // x and y are in thousandths of a degree; lines() scales them to micro-degrees, so 1234
    // becomes 1'234'000 and prints as 1.234.
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("sound") << "pc1" << "COM1" << "" << 1234 << -250 << true
                           << QByteArray("tilt,host=pc1,line=COM1,address=2 x=1.234,y=-0.250,ok=true 7");
    // With -1 the whole degrees are 0, so the sign has to come from the full value: -0.001, not
    // 0.001.
    QTest::newRow("damaged keeps its angles") << "pc1" << "COM1" << "" << -1 << 0 << false
                                              << QByteArray("tilt,host=pc1,line=COM1,address=2 x=-0.001,y=0.000,ok=false 7");
    QTest::newRow("operator's tags after the address") << "pc1" << "COM1" << "site=A,room=B 2" << 0 << 0 << true
        << QByteArray("tilt,host=pc1,line=COM1,address=2,site=A,room=B\\ 2 x=0.000,y=0.000,ok=true 7");
    // The operator's value takes the place of the machine's in the same position, so the line
    // carries one host tag and not two.
    QTest::newRow("an operator's host replaces the machine's") << "pc1" << "COM1" << "host=gw" << 0 << 0 << true
        << QByteArray("tilt,host=gw,line=COM1,address=2 x=0.000,y=0.000,ok=true 7");
    // Unescaped, the comma would end the tag's value and the space would end the whole tag set,
    // leaving the rest to be read as fields.
    QTest::newRow("comma, equals, space escaped") << "a b,c=d" << "/dev/my tty" << "" << 0 << 0 << true
        << QByteArray("tilt,host=a\\ b\\,c\\=d,line=/dev/my\\ tty,address=2 x=0.000,y=0.000,ok=true 7");
    QTest::newRow("a backslash inside is literal") << "pc1" << "\\\\.\\COM10" << "" << 0 << 0 << true
        << QByteArray("tilt,host=pc1,line=\\\\.\\COM10,address=2 x=0.000,y=0.000,ok=true 7");
    QTest::newRow("a backslash at the end or before a separator is doubled") << "pc\\" << "a\\ b" << "" << 0 << 0 << true
        << QByteArray("tilt,host=pc\\\\,line=a\\\\\\ b,address=2 x=0.000,y=0.000,ok=true 7");
    // A line end separates points, so it is turned into a space first and that space is then
    // escaped like any other.
    QTest::newRow("a line end cannot stand in a line") << "pc\n1" << "COM1" << "" << 0 << 0 << true
        << QByteArray("tilt,host=pc\\ 1,line=COM1,address=2 x=0.000,y=0.000,ok=true 7");
    // Line protocol has no empty tag values, so the key goes along with the value.
    QTest::newRow("an empty host is left out") << "" << "COM1" << "" << 0 << 0 << true
        << QByteArray("tilt,line=COM1,address=2 x=0.000,y=0.000,ok=true 7");
}

void TestHistorian::lines()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, extra);
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(bool, ok);
    QFETCH(QByteArray, line);
    LineTags t{host, port, {}};
    if (!extra.isEmpty()) {
        QString error;
        t.extra = *parseTagList(extra, &error);
    }
    Reading r = reading(0, ok);
    r.xMicroDeg = std::int32_t(x) * 1000;
    r.yMicroDeg = std::int32_t(y) * 1000;
    // The timestamp is handed over as the plain number 7, so the reading's own time does not show
    // in the line.
    QCOMPARE(influxLine(r, t, 7), line);
}

void TestHistorian::modbusLine()
{
    // A Modbus sensor's reading: full precision and its temperature as a field of its own.
    Reading r = reading(0);
    // The source decides how angles are printed. Here 89'999'999 micro-degrees keep all six
    // decimals and -1'500 becomes -0.0015 without trailing zeros, whereas the rows of lines()
    // print three decimals throughout.
    r.source = ReadingSource::Modbus;
    r.xMicroDeg = 89'999'999;
    r.yMicroDeg = -1'500;
    r.temperatureMilliC = 21'500;
    QCOMPARE(influxLine(r, tags(), 7),
             QByteArray("tilt,host=pc1,line=COM1,address=2 x=89.999999,y=-0.0015,ok=true,temperature_c=21.5 7"));
}

void TestHistorian::sameMillisecondKeptApart()
{
    // InfluxDB overwrites a point that has the same series and time as an earlier one, so a second
    // reading in a millisecond must get a time of its own. The clock remembers the last time per
    // address, which makes the order of these calls part of the test.
    SeriesClock clock;
    QCOMPARE(clock.place(2, 1000), 1'000'000'000);
    QCOMPARE(clock.place(2, 1000), 1'000'000'001);
    QCOMPARE(clock.place(3, 1000), 1'000'000'000); // another series
    // The next millisecond starts at its own whole value again; the nanosecond added before is not
    // carried over.
    QCOMPARE(clock.place(2, 1001), 1'001'000'000);
    // A wall clock set back by more than the millisecond is taken as it is.
    QCOMPARE(clock.place(2, 500), 500'000'000);
}

void TestHistorian::tagLists_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed"); // "k=v|k=v", or the start of the error
    QTest::newRow("two") << "site=A,room=B 2" << "site=A|room=B 2";
    QTest::newRow("no value") << "site=" << "expected key=value";
    QTest::newRow("no key") << "=A" << "expected key=value";
    QTest::newRow("no equals") << "site" << "expected key=value";
    QTest::newRow("empty item") << "site=A,,b=c" << "expected key=value";
    QTest::newRow("backslash") << "site=A\\" << "expected key=value";
    QTest::newRow("value with equals") << "site=a=b" << "expected key=value";
    QTest::newRow("twice") << "site=A,site=B" << "the tag 'site' is given twice";
    // The address tag is filled from each reading, so the operator may not set it, unlike host,
    // which lines() shows being replaced.
    QTest::newRow("address is the reading's") << "address=7" << "the tag 'address'";
}

void TestHistorian::tagLists()
{
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    QString error;
    const auto list = parseTagList(text, &error);
    // The column serves both outcomes without a flag. A row meant to fail that parses is caught by
    // the comparison at the end, and a row meant to parse that fails is caught here, as its error
    // does not start with the expected pairs.
    if (!list) {
        QVERIFY2(error.startsWith(parsed), qPrintable(error));
        return;
    }
    QStringList pairs;
    for (const auto &[k, v] : *list)
        pairs << k + u'=' + v;
    QCOMPARE(pairs.join(u'|'), parsed);
}

void TestHistorian::addresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("result"); // the write address, or the start of the error
    // The parser adds precision=ns itself, because the lines carry nanoseconds; the next row shows
    // that one already there is not added twice.
    QTest::newRow("1.x") << "http://db:8086/write?db=tilt" << "http://db:8086/write?db=tilt&precision=ns";
    QTest::newRow("1.x with a policy and ns") << "https://db/write?db=tilt&rp=week&precision=ns"
                                              << "https://db/write?db=tilt&rp=week&precision=ns";
    // The end of the path tells 1.x from 2.x, so a reverse proxy's prefix such as /influx may
    // stand before it.
    QTest::newRow("2.x behind a prefix") << "http://db:8086/influx/api/v2/write?org=acme&bucket=tilt"
                                         << "http://db:8086/influx/api/v2/write?org=acme&bucket=tilt&precision=ns";
    QTest::newRow("no database") << "http://db:8086/write" << "--influx: the address names no db";
    QTest::newRow("no bucket") << "http://db:8086/api/v2/write?org=acme" << "--influx: the address names no bucket";
    QTest::newRow("no org") << "http://db:8086/api/v2/write?bucket=t" << "--influx: the address names no org";
    // Nanosecond numbers read as seconds would put the readings at absurd times, so a different
    // precision is an error and is not silently replaced.
    QTest::newRow("another precision") << "http://db/write?db=t&precision=s" << "--influx: the readings are written with";
    QTest::newRow("a password in the address") << "http://u:secret@db/write?db=t" << "--influx: no user or password";
    QTest::newRow("u and p in the query") << "http://db/write?db=t&u=a&p=secret" << "--influx: no user, password";
    QTest::newRow("another path") << "http://db/query?db=t" << "--influx: expected";
    QTest::newRow("another scheme") << "udp://db:8089/write?db=t" << "--influx: expected";
}

void TestHistorian::addresses()
{
    QFETCH(QString, url);
    QFETCH(QString, result);
    QString error;
    const auto c = parseInfluxUrl(url, &error);
    if (!c) {
        QVERIFY2(error.startsWith(result), qPrintable(error));
        // The rows with a password use the word "secret" for it, so this check shows that a
        // refusal does not echo the password to the screen or a log.
        QVERIFY(!error.contains(QStringLiteral("secret")));
        return;
    }
    QCOMPARE(c->writeUrl.toString(), result);
    // Compares both ways: a 2.x address must give V2, and a 1.x address must not.
    QCOMPARE(c->api == InfluxConfig::Api::V2, url.contains(QStringLiteral("/api/v2/")));
}

void TestHistorian::credentials()
{
    QString error;
    QStringList warnings;
    // 1.x from the environment: Basic, never in the address.
    InfluxConfig v1 = *parseInfluxUrl(QStringLiteral("http://db/write?db=t"), &error);
    // applyInfluxCredentials() returns the error text, empty on success. The environment is passed
    // as a list, so the test does not depend on that of its own process.
    QVERIFY(applyInfluxCredentials(v1, {}, {"TILT_INFLUX_USER=rec", "TILT_INFLUX_PASSWORD=pa:ss"}, &warnings).isEmpty());
    // The password has a colon in it on purpose: Basic authentication splits user from password at
    // the first colon, so pa:ss survives.
    QCOMPARE(v1.authorization, QByteArray("Basic ") + QByteArray("rec:pa:ss").toBase64());
    QVERIFY(!v1.writeUrl.toString().contains(QStringLiteral("pa")));
    InfluxConfig none = *parseInfluxUrl(QStringLiteral("http://db/write?db=t"), &error);
    // No credentials at all is a valid set-up and leaves the header empty; a password without a
    // user, two lines on, is an error.
    QVERIFY(applyInfluxCredentials(none, {}, {}, &warnings).isEmpty());
    QVERIFY(none.authorization.isEmpty());
    QVERIFY(!applyInfluxCredentials(none, {}, {"TILT_INFLUX_PASSWORD=x"}, &warnings).isEmpty());

    // 2.x from a file; a file others can read is warned about, one of the owner's alone is not.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("token"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The line end, here in the Windows form, must be stripped: inside the Authorization header it
    // would break the request.
    f.write("tok-123\r\n");
    f.close();
    // Set explicitly, since the mode of a new file depends on the umask and could already let the
    // group read it.
    QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    InfluxConfig v2 = *parseInfluxUrl(QStringLiteral("http://db/api/v2/write?org=o&bucket=b"), &error);
    // The file and the environment both name a token here, and the file wins.
    QVERIFY(applyInfluxCredentials(v2, path, {"TILT_INFLUX_TOKEN=other"}, &warnings).isEmpty());
    QCOMPARE(v2.authorization, QByteArray("Token tok-123"));
    // The same list went through the earlier calls too, so being empty shows that none of them
    // warned.
    QVERIFY(warnings.isEmpty());
    QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    QVERIFY(applyInfluxCredentials(v2, path, {}, &warnings).isEmpty());
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings[0].contains(QStringLiteral("can be read by other users")));
    QVERIFY(!warnings[0].contains(QStringLiteral("tok-123")));
}

void TestHistorian::gzipIsGzip()
{
    QByteArray data;
    for (int i = 0; i < 3000; ++i)
        data += influxLine(reading(i), tags(), i) + '\n';
    const QByteArray packed = gzipCompress(data);
    // The lines differ in little but angles and time, so even a modest compressor gets below a
    // quarter; a failure here points to data stored rather than compressed.
    QVERIFY(packed.size() < data.size() / 4);
    QCOMPARE(gunzip(packed), data);
    QCOMPARE(gunzip(gzipCompress(QByteArray())), QByteArray());
    // The system's gzip takes it as well (and checks the CRC and the length).
    QProcess gz;
    gz.start(QStringLiteral("gzip"), {QStringLiteral("-dc")});
    QVERIFY(gz.waitForStarted());
    gz.write(packed);
    // gzip reads until the end of its input, so without closing the channel it would not exit and
    // the wait below would time out.
    gz.closeWriteChannel();
    QVERIFY(gz.waitForFinished());
    QCOMPARE(gz.exitCode(), 0);
    QCOMPARE(gz.readAllStandardOutput(), data);
}

void TestHistorian::spoolKeepsOrderAcrossRuns()
{
    QTemporaryDir dir;
    QString error;
    {
        // The inner scope ends the first spool and releases the directory; the spool opened after
        // it has nothing but the files to go by.
        Spool s;
        QVERIFY(s.open(dir.path(), 1 << 20, &error));
        QCOMPARE(s.append({"b1", "b2"}, &error), Spool::Result::Written);
        QCOMPARE(s.append({"c1"}, &error), Spool::Result::Written);
        // prepend() puts a segment before those already written, the place for lines older than
        // the spooled ones. Appended here, a1 would come out last.
        QCOMPARE(s.prepend({"a1"}, &error), Spool::Result::Written);
        // A second recorder is kept out of a spool in use.
        Spool other;
        QVERIFY(!other.open(dir.path(), 1 << 20, &error));
        QVERIFY(error.contains(QStringLiteral("in use")));
    }
    Spool s;
    QVERIFY(s.open(dir.path(), 1 << 20, &error));
    QCOMPARE(s.lines(), 4);
    // The bytes include a line end for each line: 4 lines of 2 + 1 bytes.
    QCOMPARE(s.bytes(), 12);
    QByteArrayList seen;
    while (!s.isEmpty()) {
        // head() leaves the segment in the spool and popHead() removes it. A caller can thus send
        // first and delete after, so a crash in between repeats lines and does not lose them.
        seen += *s.head(&error);
        s.popHead();
    }
    QCOMPARE(seen, (QByteArrayList{"a1", "b1", "b2", "c1"}));
    QCOMPARE(s.lines(), 0);
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.lp")}, QDir::Files), QStringList());
}

void TestHistorian::spoolBoundAndDamage()
{
    QTemporaryDir dir;
    QString error;
    Spool s;
    // A bound of 10 bytes, line ends counted: 12345 takes 6; 123456 would make 13 and is refused
    // whole; 123 makes exactly 10 and still fits. A refusal does not close the spool to smaller
    // segments.
    QVERIFY(s.open(dir.path(), 10, &error));
    QCOMPARE(s.append({"12345"}, &error), Spool::Result::Written);
    QCOMPARE(s.append({"123456"}, &error), Spool::Result::Full);
    QCOMPARE(s.append({"123"}, &error), Spool::Result::Written);
    QCOMPARE(s.bytes(), 10);
    // A segment cut short (a disk that filled, a hand that edited it) is set aside, not sent.
    const QString first = QDir(dir.path()).entryList({QStringLiteral("*.lp")}, QDir::Files, QDir::Name).first();
    QFile f(dir.filePath(first));
    // WriteOnly truncates, so the file shrinks from 6 bytes to 3 behind the back of the open
    // spool.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("123");
    f.close();
    // The damaged segment costs one failed call: head() renames it to .bad and reports it, and the
    // next call goes on with the following segment. The damaged line also leaves the count.
    QVERIFY(!s.head(&error));
    QVERIFY(error.contains(QStringLiteral("not whole")));
    QVERIFY(QFile::exists(dir.filePath(first + QStringLiteral(".bad"))));
    QCOMPARE(*s.head(&error), QByteArrayList{"123"});
    QCOMPARE(s.lines(), 1);
}

void TestHistorian::hungServerSaidAsNoAnswer()
{
    // A server that takes every request and never answers: said as no answer in the request's
    // time, the lines held; nothing else is said while it hangs, nor at the end (no warning of
    // the network's nor of a timer stopped from another thread).
    QTcpServer hung;
    QVERIFY(hung.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> held;
    // One signal may stand for several connections, so the queue is drained. The sockets are
    // neither read nor closed, which is what makes the server look hung.
    connect(&hung, &QTcpServer::newConnection, &hung, [&] {
        while (QTcpSocket *socket = hung.nextPendingConnection())
            held << socket;
    });
    // A static setting, so it is made before the writer starts and put back at the end for the
    // tests that follow. The 300 ms show up in the notes as 0.3 s.
    InfluxWriter::setRequestTimeoutForTesting(300);
    // The pattern matches any text, so whatever Qt warns about fails the test, also while the
    // writer is stopped and destroyed at the end of the inner scope.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QTemporaryDir spool;
    {
        InfluxWriter w(configFor(hung.serverPort(), spool.path()));
        QString error;
        QVERIFY(w.start(&error));
        for (int i = 0; i < 10; ++i)
            w.take(reading(i));
        QStringList notes;
        // The first failure and two tries after it.
        QVERIFY(spin([&] {
            // takeNotes() hands the notes over and forgets them, so they are gathered on each
            // round; otherwise those from early rounds would be missing from the count below.
            notes += w.takeNotes();
            return held.size() >= 3;
        }));
        QVERIFY(spin([&] { return w.figures().failing; }));
        notes += w.takeNotes();
        QCOMPARE(notes.filter(QStringLiteral("no answer in 0.3 s")).size(), 1);
        QVERIFY2(w.figures().problem.contains(QStringLiteral("(no answer in 0.3 s)")), qPrintable(w.figures().problem));
        QCOMPARE(w.figures().held, 10);
        // With no time granted, the stop must not wait for the request that is still hanging.
        w.stop(0);
    }
    InfluxWriter::setRequestTimeoutForTesting(10000);
}

void TestHistorian::failuresRetriedInOrder()
{
    HttpServer server;
    // The first two requests fail with these answers, in this order; after that the server
    // accepts.
    server.queue({503, R"({"error":"busy"})"});
    server.queue({500, R"({"error":"timeout"})"});
    QTemporaryDir spool;
    InfluxConfig c = configFor(server.port(), spool.path());
    c.gzip = true;
    c.authorization = "Basic abc";
    InfluxWriter w(c);
    QString error;
    QVERIFY(w.start(&error));
    for (int i = 0; i < 300; ++i)
        w.take(reading(i));
    QVERIFY(spin([&] { return w.figures().written == 300; }));
    for (int i = 300; i < 320; ++i)
        w.take(reading(i));
    QVERIFY(spin([&] { return w.figures().written == 320; }));
    w.stop(5000);

    // Two failed requests, the one that got through, and at least one for the 20 readings taken
    // after it.
    QVERIFY(server.requests().size() >= 4);
    // The failed request went again whole; every line was taken once, in order.
    QCOMPARE(gunzip(server.requests()[0].body), gunzip(server.requests()[2].body));
    // Only accepted bodies are joined here, so a line lost, doubled or out of place changes the
    // text.
    QCOMPARE(server.acceptedBodies(), expectedLines(0, 320));
    for (const HttpRequest &r : server.requests()) {
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.target, QByteArray("/write?db=tilt&precision=ns"));
        QCOMPARE(r.header("Authorization"), QByteArray("Basic abc"));
        QCOMPARE(r.header("Content-Encoding"), QByteArray("gzip"));
    }
    const QStringList notes = w.takeNotes();
    // Two failures in a row make one note, worded after the first: the status and the error text
    // from the JSON body.
    QCOMPARE(notes.filter(QStringLiteral("cannot write")).size(), 1);
    QVERIFY(notes.filter(QStringLiteral("cannot write")).first().contains(QStringLiteral("503 busy")));
    QCOMPARE(notes.filter(QStringLiteral("takes the readings again")).size(), 1);
    const InfluxWriter::Figures f = w.figures();
    QCOMPARE(f.taken, 320);
    QCOMPARE(f.held, 0);
    QCOMPARE(f.dropped, 0);
}

void TestHistorian::refusalSaidOnceAndHeld()
{
    HttpServer server;
    server.queue({404, R"({"error":"database not found: \"tilt\""})"});
    QTemporaryDir spool;
    {
        InfluxWriter w(configFor(server.port(), spool.path()));
        QString error;
        QVERIFY(w.start(&error));
        for (int i = 0; i < 50; ++i)
            w.take(reading(i));
        QVERIFY(spin([&] { return w.figures().failing; }));
        // Not asked again at once: a refusal waits a minute.
        QTest::qWait(2000);
        // qWait() keeps the event loop running, so a second request within the two seconds would
        // have been received and counted.
        QCOMPARE(server.requests().size(), 1);
        // Stopping moves what is held in memory to the spool. Held counts the spooled readings
        // too, so both figures are 50 afterwards and not 50 and 0.
        w.stop(5000);
        const QStringList notes = w.takeNotes();
        QCOMPARE(notes.filter(QStringLiteral("(404 database not found: \"tilt\"; asked again every minute)")).size(), 1);
        QVERIFY(w.figures().problem.contains(QStringLiteral("404 database not found")));
        QCOMPARE(w.figures().held, 50);
        QCOMPARE(w.figures().spooled, 50);
        QCOMPARE(w.figures().rejected, 0);
    }
    // Held, not lost: the next run sends them once the database is there.
    InfluxWriter w(configFor(server.port(), spool.path()));
    QString error;
    QVERIFY(w.start(&error));
    QVERIFY(spin([&] { return w.figures().earlierWritten == 50; }));
    w.stop(5000);
    // This run took no readings of its own; those from the spool count as earlierWritten and leave
    // written at 0.
    QCOMPARE(w.figures().written, 0);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.acceptedBodies(), expectedLines(0, 50));
}

void TestHistorian::badLinesRejectedOnce()
{
    HttpServer server;
    server.queue({400, R"({"error":"partial write: field type conflict"})"});
    QTemporaryDir spool;
    InfluxWriter w(configFor(server.port(), spool.path()));
    QString error;
    QVERIFY(w.start(&error));
    for (int i = 0; i < 10; ++i)
        w.take(reading(i));
    // The second ten wait until the first are rejected, so that they cannot share a request with
    // them and be rejected as well.
    QVERIFY(spin([&] { return w.figures().rejected == 10; }));
    for (int i = 10; i < 20; ++i)
        w.take(reading(i));
    QVERIFY(spin([&] { return w.figures().written == 10; }));
    w.stop(5000);
    // A 400 blames the data, and sending the same lines again would fail in the same way. So the
    // writer drops them and goes on, where a 503 is retried and a 404 is held.
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.acceptedBodies(), expectedLines(10, 20));
    const QStringList notes = w.takeNotes();
    QCOMPARE(notes.filter(QStringLiteral("rejects 10 readings: 400 partial write: field type conflict")).size(), 1);
    QCOMPARE(w.figures().held, 0);
}

void TestHistorian::memoryBoundSpillsAndSpoolGoesFirst()
{
    QTemporaryDir spool;
    const qint64 first = InfluxWriter::kHoldLines + 12000;
    {
        // Nothing listens: everything is held, the memory's bound spilled in order.
        InfluxWriter w(configFor(loopback::freePort(), spool.path()));
        QString error;
        QVERIFY(w.start(&error));
        takeAll(w, 0, first);
        // Memory holds the bound at most, and the request being tried again; the rest is spilled
        // in whole segments.
        const qint64 inMemory = InfluxWriter::kHoldLines + InfluxWriter::kBatchLines;
        // The bound of memory cancels out: at least 12000 - kBatchLines readings must have reached
        // the disk. Waiting for failing as well makes sure that a request has been tried.
        QVERIFY(spin([&] { return w.figures().failing && w.figures().spilled >= first - inMemory; }));
        // One snapshot, because the writer works on and two calls of figures() could tell of
        // different moments.
        const InfluxWriter::Figures f = w.figures();
        QCOMPARE(f.held, first);
        QCOMPARE(f.spilled % InfluxWriter::kBatchLines, 0);
        QCOMPARE(f.spooled, f.spilled);
        QVERIFY(f.held - f.spooled <= inMemory);
        w.stop(5000);
        QCOMPARE(w.figures().spooled, first);
        QCOMPARE(w.figures().dropped, 0);
        QVERIFY(w.takeNotes().filter(QStringLiteral("wait in the spool")).size() == 1);
    }
    // The next run: the spool goes before the readings of the run itself.
    HttpServer server;
    InfluxWriter w(configFor(server.port(), spool.path()));
    QString error;
    QVERIFY(w.start(&error));
    // Taken while the spool is still full, so these readings compete with it; the comparison of
    // bodies below fails if one of them overtakes a spooled line.
    for (qint64 i = first; i < first + 100; ++i)
        w.take(reading(i));
    QVERIFY(spin([&] { return w.figures().earlierWritten == first && w.figures().written == 100; }, 60000));
    w.stop(5000);
    QCOMPARE(server.acceptedBodies(), expectedLines(0, first + 100));
    // The earlier run's readings are counted apart from this run's.
    QCOMPARE(w.figures().taken, 100);
    QCOMPARE(w.figures().earlierWaiting, 0);
    QCOMPARE(w.figures().held, 0);
    QCOMPARE(w.figures().spooled, 0);
    QCOMPARE(QDir(spool.path()).entryList({QStringLiteral("*.lp")}, QDir::Files), QStringList());
}

void TestHistorian::spoolBoundDrops()
{
    QTemporaryDir spool;
    InfluxConfig c = configFor(loopback::freePort(), spool.path());
    c.spoolMaxBytes = 1 << 20; // about 14,000 lines: two segments
    InfluxWriter w(c);
    QString error;
    QVERIFY(w.start(&error));
    const qint64 n = InfluxWriter::kHoldLines + 30000;
    takeAll(w, 0, n);
    const qint64 inMemory = InfluxWriter::kHoldLines + InfluxWriter::kBatchLines;
    // Spilled and dropped together must reach 30000 - kBatchLines, whatever the split between
    // them.
    QVERIFY(spin([&] { return w.figures().failing && w.figures().spilled + w.figures().dropped >= n - inMemory; }));
    const InfluxWriter::Figures f = w.figures();
    QCOMPARE(f.spilled, 10000); // two segments fit
    // No reading may vanish uncounted: what is not held is dropped, before the stop and after it.
    QCOMPARE(f.held + f.dropped, n);
    QVERIFY(f.dropped >= n - inMemory - f.spilled);
    QCOMPARE(w.takeNotes().filter(QStringLiteral("is full")).size(), 1);
    w.stop(0);
    // What was held in memory at the end does not fit either: dropped and counted.
    QCOMPARE(w.figures().held + w.figures().dropped, n);
    // After the stop nothing is left in memory, so what is still held is exactly what lies in the
    // spool.
    QCOMPARE(w.figures().held, w.figures().spooled);
    QVERIFY(w.figures().finished);
}

QTEST_GUILESS_MAIN(TestHistorian)
#include "tst_historian.moc"
