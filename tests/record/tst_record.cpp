// tilt-record as a user runs it: the real program against the simulated sensor on a
// pseudo-terminal and against a real mosquitto broker on a loopback port of the test's own.
// The simulator writes each frame whole: how the shared poller frames a line whose bytes come
// one by one is the console's tests' business, and a starved simulator would split frames.
#include "log/recordformat.h"
#include "protocol/commandtable.h"
#include "protocol/frames.h"
#include "protocol/measurement.h"
#include "record/logfiles.h"
#include "base/localtime.h"
#include "base/stampclock.h"
#include "record/options.h"
#include "record/progressline.h"
#include "record/recorder.h"
#include "tests/e2e/simrig.h"
#include "tests/fixtures/busymachine.h"
#include "tests/fixtures/ptypair.h"
#include "tests/fixtures/recorderprocess.h"
#include "tests/record/mqttfixture.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <csignal>
#include <optional>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/ioctl.h>

using namespace tilt;
using namespace tilt::test;

namespace {

// The lines of a GBK log without their CR LF; a last line without one is marked.
QStringList logLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = fromGbk(f.readAll()).split(QStringLiteral("\r\n"));
    if (lines.last().isEmpty())
        lines.removeLast();
    else
        lines.last() += QStringLiteral("<no CR LF>");
    return lines;
}

QStringList logFiles(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name);
}

QList<TraceUnit> framesOf(const QList<TraceUnit> &trace)
{
    QList<TraceUnit> out;
    for (const TraceUnit &u : trace)
        if (u.isFrame())
            out.append(u);
    return out;
}

Measurement decoded(const TraceUnit &u)
{
    return decodeMeasurement(std::span<const std::uint8_t, 15>(reinterpret_cast<const std::uint8_t *>(u.bytes.constData()), 15));
}

// The record line of `frame` as number `recordNo`, up to the stamps.
QString recordHead(qint64 recordNo, const TraceUnit &frame)
{
    return QStringLiteral("%1").arg(recordNo, -6) + QStringLiteral("X轴：") + localAngle(frame.x) + QStringLiteral("  Y轴：")
        + localAngle(frame.y) + QStringLiteral("  ");
}

// What the console's record line has after the stamps for a damaged frame.
QString damageMark()
{
    const QString sound = fromGbk(recordLine(1, QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("D"), QStringLiteral("T")));
    const QString damaged = fromGbk(recordLine(1, QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("D"), QStringLiteral("T"), true));
    return damaged.chopped(2).mid(sound.size() - 2);
}

// Every line of `lines` is the record of the frame at the same place, numbered from 1, with
// stamps in the console's form and the damage mark where the frame's checksum failed.
QString compareLog(const QStringList &lines, const QList<TraceUnit> &frames)
{
    const QString stamp = QStringLiteral("^\\S.* \\d\\d") + QRegularExpression::escape(StampClock::timeSeparator())
        + QStringLiteral("\\d\\d");
    const QRegularExpression sound(stamp + u'$');
    const QRegularExpression damaged(stamp + QRegularExpression::escape(damageMark()) + u'$');
    if (lines.size() != frames.size())
        return QStringLiteral("%1 lines for %2 frames").arg(lines.size()).arg(frames.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString head = recordHead(i + 1, frames[i]);
        const QRegularExpression &tail = decoded(frames[i]).checksumOk ? sound : damaged;
        if (!lines[i].startsWith(head) || !tail.match(lines[i].mid(head.size())).hasMatch())
            return QStringLiteral("line %1: '%2', expected '%3<date> <time>'").arg(i + 1).arg(lines[i], head);
    }
    return {};
}

QJsonObject json(const Message &m)
{
    return QJsonDocument::fromJson(m.payload).object();
}

} // namespace

class TestRecord : public QObject {
    Q_OBJECT
private slots:
    void init();
    void commandLine_data();
    void commandLine();
    void startWarnings_data();
    void startWarnings();
    void addressListText_data();
    void addressListText();
    void fitToColumns_data();
    void fitToColumns();
    void oneDeviceOneLock_data();
    void oneDeviceOneLock();
    void progressLineFitsTheTerminal();
    void filesRotateAndNumberOn_data();
    void filesRotateAndNumberOn();
    void dailyFilesWhereMidnightIsSkipped();
    void continuousToEveryOutput();
    void pollingSeveralSensors();
    void pollingTurnEndsOnlyWithItsOwnReply();
    void pollingLosesNothing_data();
    void pollingLosesNothing();
    void framesBeforeTheEndAreRecorded();
    void durationPastTheTimersRange();
    void brokerRestartKeepsEveryReadingInOrder();
    void unplugAndBack();
    void silentSensorGetsItsCommandsAgain();
    void logFolderAwayForAWhile();
    void closedCsvPipeStopsOnlyTheCsv();
    void summaryTimeIsTheRecordings();
    void sigtermMidStream();
    void brokerAccess_data();
    void brokerAccess();

private:
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<QTemporaryDir> m_records;
    QString logDir() const { return m_home->path() + QStringLiteral("/logs"); }
    QString recordDir(const QString &run) const { return m_records->path() + u'/' + run; }
    QString comLink() const { return m_home->portsDir() + QStringLiteral("/COM1"); }
};

void TestRecord::init()
{
    m_home = std::make_unique<TestHome>();
    m_records = std::make_unique<QTemporaryDir>(m_home->path() + QStringLiteral("/records-XXXXXX"));
}

void TestRecord::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    const QStringList none;
    QTest::newRow("unknown option") << QStringList{"--adress", "3"} << none << 2 << "unknown option '--adress'";
    QTest::newRow("stray argument") << QStringList{"3"} << none << 2 << "unexpected argument '3'";
    QTest::newRow("value missing") << QStringList{"--speed"} << none << 2 << "--speed: expected a value";
    QTest::newRow("port 0") << QStringList{"--port", "0"} << none << 2 << "--port: expected a port number from 1 to 255";
    QTest::newRow("port word") << QStringList{"--port=COM1"} << none << 2 << "--port: expected a port number";
    QTest::newRow("address above 255") << QStringList{"--address", "256"} << none << 2 << "--address: expected an address";
    QTest::newRow("address twice") << QStringList{"--address", "1,2,1"} << none << 2 << "--address: expected an address";
    QTest::newRow("range backwards") << QStringList{"--address", "8-1"} << none << 2 << "--address: expected an address";
    QTest::newRow("speed 6") << QStringList{"--speed", "6"} << none << 2 << "--speed: expected a whole number from 1 to 5";
    QTest::newRow("reply time-out 0") << QStringList{"--reply-timeout-ms", "0"} << none << 2 << "--reply-timeout-ms: expected";
    QTest::newRow("no duration") << QStringList{"--duration", "-1"} << none << 2 << "--duration: expected a number";
    QTest::newRow("rotate weekly") << QStringList{"--rotate", "weekly"} << none << 2 << "--rotate: expected daily, hourly or none";
    QTest::newRow("csv in a missing folder") << QStringList{"--csv", "/nonexistent/x.csv"} << none << 2 << "--csv: no folder";
    QTest::newRow("broker not mqtt") << QStringList{"--mqtt", "http://localhost"} << none << 2 << "--mqtt: expected mqtt://host";
    QTest::newRow("broker port 0") << QStringList{"--mqtt", "mqtt://localhost:0"} << none << 2 << "--mqtt: expected";
    QTest::newRow("broker with a password") << QStringList{"--mqtt", "mqtt://u:secret@localhost"} << none << 2 << "--mqtt: no user or password";
    QTest::newRow("qos 3") << QStringList{"--mqtt", "mqtt://localhost", "--qos", "3"} << none << 2 << "--qos: expected a whole number from 0 to 2";
    QTest::newRow("queue 0") << QStringList{"--mqtt", "mqtt://localhost", "--mqtt-queue", "0"} << none << 2 << "--mqtt-queue: expected";
    QTest::newRow("wildcard prefix") << QStringList{"--mqtt", "mqtt://localhost", "--topic-prefix", "a/#"} << none << 2 << "--topic-prefix: expected";
    QTest::newRow("mqtt option without broker") << QStringList{"--qos", "1"} << none << 2 << "need --mqtt";
    QTest::newRow("password on the command line") << QStringList{"--mqtt", "mqtt://localhost", "--mqtt-password", "secret"} << none << 2
                                                  << "never taken from the command line";
    QTest::newRow("password without user") << QStringList{"--mqtt", "mqtt://localhost"} << QStringList{"TILT_MQTT_PASSWORD=secret"} << 2
                                           << "a broker password needs --mqtt-user";
    QTest::newRow("password file missing") << QStringList{"--mqtt", "mqtt://localhost", "--mqtt-user", "u", "--mqtt-password-file", "/nonexistent"}
                                           << none << 2 << "--mqtt-password-file: cannot read";
    QTest::newRow("ca file for plain mqtt") << QStringList{"--mqtt", "mqtt://localhost", "--mqtt-cafile", "/etc/hostname"} << none << 2
                                            << "--mqtt-cafile: only with an mqtts:// broker";
    QTest::newRow("port missing, no wait") << QStringList{"--port", "/nonexistent/tty", "--no-wait"} << none << 1
                                           << "/nonexistent/tty does not exist";
    QTest::newRow("log folder under a file") << QStringList{"--log-dir", "/etc/hostname/logs"} << none << 1 << "cannot make the log folder";
    // A value that starts with "--" is the next option, unless it is joined by "=".
    QTest::newRow("csv takes the next option") << QStringList{"--csv", "--no-wait"} << none << 2
                                               << "--csv: expected a value, got the option '--no-wait' (write --csv=--no-wait";
    QTest::newRow("log folder takes the next option") << QStringList{"--log-dir", "--quiet"} << none << 2
                                                      << "--log-dir: expected a value, got the option '--quiet'";
    QTest::newRow("user takes the next option") << QStringList{"--mqtt", "mqtt://localhost", "--mqtt-user", "--quiet"} << none << 2
                                                << "--mqtt-user: expected a value, got the option '--quiet'";
    QTest::newRow("value joined by =") << QStringList{"--csv=--odd.csv", "--port", "/nonexistent/tty", "--no-wait"} << none << 1
                                       << "/nonexistent/tty does not exist";
    QTest::newRow("address given twice") << QStringList{"--address", "1", "--address", "2"} << none << 2 << "--address: given twice";
    QTest::newRow("port number without link or port")
        << QStringList{"--port", "250", "--no-wait"} << none << 1 << "/.config/tilt-console/ports/COM250, and the system reports";
}

void TestRecord::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, status);
    QFETCH(QString, message);
    if (!args.contains(QStringLiteral("--log-dir")))
        args = QStringList{QStringLiteral("--log-dir"), logDir()} + args;
    RecorderProcess r(args, env);
    QCOMPARE(r.finish(), status);
    const QString err = r.errors();
    QCOMPARE(err.count(u'\n'), 1);
    QVERIFY2(err.startsWith(QStringLiteral("tilt-record: ")) && err.contains(message), qPrintable(err));
    QVERIFY(!err.contains(QStringLiteral("secret")));
    QVERIFY(r.output().isEmpty());
    if (status == 2)
        QVERIFY2(!QDir(logDir()).exists(), "bad input opened nothing");
}

void TestRecord::startWarnings_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("warnings");
    QTest::newRow("continuous with a speed") << QStringList{"--speed", "3"} << QStringList{};
    QTest::newRow("polling with a speed") << QStringList{"--address", "1,2", "--speed", "3"}
                                          << QStringList{"--speed is not used while polling"};
    QTest::newRow("round fits") << QStringList{"--address", "1-5", "--interval-ms", "500"} << QStringList{};
    QTest::newRow("round longer than the interval")
        << QStringList{"--address", "1-20", "--interval-ms", "500"}
        << QStringList{"a round of 20 sensors can take up to 2.0 s (20 x --reply-timeout-ms 100), longer than --interval-ms 500"};
    QTest::newRow("rounds back to back") << QStringList{"--address", "1-20", "--interval-ms", "0"} << QStringList{};
    QTest::newRow("both") << QStringList{"--poll", "--address", "4", "--speed", "1", "--reply-timeout-ms", "300", "--interval-ms", "200"}
                          << QStringList{"--speed is not used", "a round of 1 sensors can take up to 0.3 s"};
    // The broker's password in a file that others may read.
    static QTemporaryDir files;
    for (const auto &[name, mode] : {std::pair{"shared", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther},
                                     std::pair{"group", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup},
                                     std::pair{"private", QFile::ReadOwner | QFile::WriteOwner}}) {
        QFile f(files.filePath(QString::fromLatin1(name)));
        if (f.open(QIODevice::WriteOnly))
            f.write("secret\n");
        f.close();
        f.setPermissions(mode);
    }
    const auto withPassword = [](const char *name) {
        return QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "u", "--mqtt-password-file", files.filePath(QString::fromLatin1(name))};
    };
    QTest::newRow("password file others read") << withPassword("shared")
                                               << QStringList{"--mqtt-password-file " + files.filePath("shared") + " can be read by other users"};
    QTest::newRow("password file the group reads") << withPassword("group")
                                                   << QStringList{"--mqtt-password-file " + files.filePath("group") + " can be read"};
    QTest::newRow("password file private") << withPassword("private") << QStringList{};
}

void TestRecord::startWarnings()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, warnings);
    const record::ParseResult parsed = record::parseOptions(args, {});
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    const QStringList said = record::startWarnings(parsed.options);
    QCOMPARE(said.size(), warnings.size());
    for (qsizetype i = 0; i < said.size(); ++i)
        QVERIFY2(said[i].startsWith(warnings[i]), qPrintable(said[i]));
}

void TestRecord::addressListText_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << "7" << "7";
    QTest::newRow("two in a row stay apart") << "3,4" << "3,4";
    QTest::newRow("a run") << "3-20" << "3-20";
    QTest::newRow("unordered with runs") << "9,1,2,3,5,0,255,254,253" << "0-3,5,9,253-255";
}

void TestRecord::addressListText()
{
    QFETCH(QString, given);
    QFETCH(QString, text);
    const auto addresses = record::parseAddressList(given);
    QVERIFY(addresses);
    QCOMPARE(record::addressListText(*addresses), text);
    // What it writes reads back as the same set.
    auto again = record::parseAddressList(text);
    QVERIFY(again);
    auto sorted = *addresses;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(*again, sorted);
}

void TestRecord::fitToColumns_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("fitted");
    QTest::addColumn<QString>("keep");
    const QString line = QStringLiteral("12.0 s: frames 300 (25.0/s), checksum failures 0, dropped blocks 0");
    QTest::newRow("fits") << line << 80 << line << "";
    QTest::newRow("one column short of the last") << line << int(line.size()) << "12.0 s: frames 300 (25.0/s), checksum failures 0, ..." << "";
    QTest::newRow("first figures") << line << 40 << "12.0 s: frames 300 (25.0/s), ..." << "";
    QTest::newRow("first figure cut") << line << 20 << "12.0 s: frames 300 " << "";
    QTest::newRow("wide characters count two") << QStringLiteral("日志 中文, b") << 7 << QStringLiteral("日志 ") << "";
    // The alarm state stays in view: the figures before it are left off first.
    const QString alarms = line + QStringLiteral(", csv rows 300, alarm events 3 (#2 warning; #5 alarm), on-alarm runs 3, failed 0");
    QTest::newRow("the alarm state kept in its place")
        << alarms << 80 << "12.0 s: frames 300 (25.0/s), ..., alarm events 3 (#2 warning; #5 alarm), ..." << "alarm events ";
    QTest::newRow("all before it fit") << alarms << 126
                                       << "12.0 s: frames 300 (25.0/s), checksum failures 0, dropped blocks 0, csv rows 300, alarm events 3 (#2 warning; #5 alarm), ..."
                                       << "alarm events ";
    QTest::newRow("a terminal too narrow for more: the state alone")
        << alarms << 40 << "alarm events 3 (#2 warning; #5 alarm)" << "alarm events ";
}

void TestRecord::fitToColumns()
{
    QFETCH(QString, line);
    QFETCH(int, columns);
    QFETCH(QString, fitted);
    QFETCH(QString, keep);
    const QString got = record::fitToColumns(line, columns, keep);
    QCOMPARE(got, fitted);
    QVERIFY(record::columnsOf(got) < columns);
}

void TestRecord::oneDeviceOneLock_data()
{
    // How the second recorder names the device that the first one has open by its port number.
    QTest::addColumn<QString>("name");
    QTest::newRow("the port number") << "1";
    QTest::newRow("the link's path") << "link";
    QTest::newRow("the device's path") << "device";
    QTest::newRow("another link to it") << "link2";
}

void TestRecord::oneDeviceOneLock()
{
    QFETCH(QString, name);
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--period-ms", "40"});
    QVERIFY(sim.isReady());
    const QString device = QFileInfo(comLink()).canonicalFilePath();
    RecorderProcess first({"--port", "1", "--log-dir", logDir()});
    QVERIFY(waitUntil([&] { return first.errors().contains(QStringLiteral("recording continuous output")); }));
    // The start line names the device and how the port number reached it.
    QVERIFY2(first.errors().contains(QStringLiteral("from %1 (port 1, linked by %2)").arg(device, comLink())), qPrintable(first.errors()));

    QString port = name;
    if (name == u"link") {
        port = comLink();
    } else if (name == u"device") {
        port = device;
    } else if (name == u"link2") {
        port = m_home->path() + QStringLiteral("/by-id-adapter");
        QVERIFY(QFile::link(comLink(), port));
    }
    RecorderProcess second({"--port", port, "--log-dir", logDir() + QStringLiteral("-2"), "--no-wait"});
    QCOMPARE(second.finish(), 1);
    const QString err = second.errors();
    QVERIFY2(err.contains(QStringLiteral("is in use by process %1 (tilt-record)").arg(first.pid())), qPrintable(err));
    QVERIFY2(err.contains(device), qPrintable(err));
    QVERIFY(first.running());
    QCOMPARE(first.stop(), 0);
    // Not a terminal: plain lines, nothing rewritten in place.
    QVERIFY(!first.errors().contains(u'\r') && !first.errors().contains(u'\x1b'));
}

void TestRecord::progressLineFitsTheTerminal()
{
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--period-ms", "40"});
    QVERIFY(sim.isReady());
    // The recorder's stderr is a terminal 80 columns wide; its progress line is longer.
    PtyPair terminal;
    QVERIFY(terminal.setWindowSize(24, 80));
    QProcess p;
    p.setStandardErrorFile(terminal.slavePath());
    p.start(binDir() + QStringLiteral("/tilt-record"), {"--log-dir", logDir(), "--csv", m_records->path() + QStringLiteral("/r.csv"),
                                                        "--alarm", "x:1:2", "--duration", "3.5"});
    QVERIFY(p.waitForFinished(kWaitMs));
    QCOMPARE(p.exitCode(), 0);
    const QString out = QString::fromUtf8(terminal.drain());
    // Each rewrite goes back to the start of the line, writes the line and clears the rest.
    int rewrites = 0;
    for (const QString &piece : out.split(u'\r')) {
        if (!piece.endsWith(QStringLiteral("\x1b[K")))
            continue;
        const QString line = piece.chopped(3);
        QVERIFY2(line.isEmpty() || line.startsWith(QStringLiteral("tilt-record: ")), qPrintable(line));
        QVERIFY2(record::columnsOf(line) < 80, qPrintable(line));
        if (line.contains(QStringLiteral("frames"))) {
            ++rewrites;
            // The alarm state stays in view, however much is left off before it.
            QVERIFY2(line.contains(QStringLiteral(", alarm events ")), qPrintable(line));
        }
    }
    QVERIFY2(rewrites >= 2, qPrintable(out));
    // The summary at the end is whole, on a line of its own.
    QVERIFY2(out.contains(QStringLiteral("tilt-record: stopped after ")) && out.contains(QStringLiteral("csv failures 0")),
             qPrintable(out));
}

void TestRecord::filesRotateAndNumberOn_data()
{
    QTest::addColumn<int>("rotate");
    QTest::addColumn<QStringList>("times"); // of the records, the first being the start
    QTest::addColumn<QStringList>("files");
    const QStringList times{"2026-12-22T22:59:00", "2026-12-22T22:59:30", "2026-12-22T23:00:01", "2026-12-23T00:00:00"};
    QTest::newRow("hourly") << int(record::Rotate::Hourly) << times
                            << QStringList{"倾角数据记录 2026-12-22 22.59 地址4.txt", "倾角数据记录 2026-12-22 23.00 地址4.txt",
                                           "倾角数据记录 2026-12-23 00.00 地址4.txt"};
    QTest::newRow("daily") << int(record::Rotate::Daily) << times
                           << QStringList{"倾角数据记录 2026-12-22 22.59 地址4.txt", "倾角数据记录 2026-12-23 00.00 地址4.txt"};
    QTest::newRow("none") << int(record::Rotate::None) << times << QStringList{"倾角数据记录 2026-12-22 22.59 地址4.txt"};
}

void TestRecord::filesRotateAndNumberOn()
{
    QFETCH(int, rotate);
    QFETCH(QStringList, times);
    QFETCH(QStringList, files);
    const QString dir = m_records->path();
    // A file of the first name is there already: it is never replaced.
    QFile taken(dir + QStringLiteral("/倾角数据记录 2026-12-22 22.59 地址4.txt"));
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.write("kept\r\n");
    taken.close();
    files[0].replace(QStringLiteral(".txt"), QStringLiteral(" (2).txt"));

    record::LogFiles logs(dir, record::Rotate(rotate), true);
    const auto at = [](const QString &t) { return QDateTime::fromString(t, Qt::ISODate); };
    const auto date = [&](const QString &t) { return at(t).toString(QStringLiteral("yyyy-MM-dd")); };
    const auto time = [&](const QString &t) { return at(t).toString(QStringLiteral("HH:mm")); };
    QVERIFY(logs.begin(nullptr));
    for (qsizetype i = 0; i < times.size(); ++i) {
        const auto a = logs.append(4, QStringLiteral("1.000"), QStringLiteral("-2.000"), date(times[i]), time(times[i]),
                                   at(times[i]), false);
        QVERIFY(a.taken);
        QCOMPARE(a.recordNo, i + 1);
    }
    QVERIFY(logs.drain());
    QStringList expected = files;
    expected << QStringLiteral("倾角数据记录 2026-12-22 22.59 地址4.txt");
    expected.sort();
    QCOMPARE(logFiles(dir), expected);
    QCOMPARE(logLines(taken.fileName()), QStringList{"kept"});
    // The numbers go on across the files, in order.
    QStringList numbers;
    for (const QString &f : files)
        for (const QString &line : logLines(dir + u'/' + f))
            numbers << line.left(6).trimmed();
    QCOMPARE(numbers, (QStringList{"1", "2", "3", "4"}));
}

void TestRecord::dailyFilesWhereMidnightIsSkipped()
{
    // Santiago's clocks go from 2024-09-07 23:59:59 -04 to 2024-09-08 01:00 -03: the new day
    // begins at 01:00, once.
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "<-04>4<-03>,M9.1.6/24,M4.1.6/24");
    tzset();
    const auto restore = qScopeGuard([&] {
        if (oldTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", oldTz);
        tzset();
    });
    QTemporaryDir dir;
    record::LogFiles logs(dir.path(), record::Rotate::Daily, false);
    QVERIFY(logs.begin(nullptr));
    QCOMPARE(logFiles(dir.path()), QStringList()); // a file is begun by its first record

    // A record every 10 s from 23:50 -04 to 01:10 -03: the 61st is the first of the new day.
    const qint64 startMs = QDateTime(QDate(2024, 9, 8), QTime(3, 50), Qt::UTC).toMSecsSinceEpoch();
    LocalTime local;
    for (int i = 0; i < 120; ++i) {
        const qint64 ms = startMs + i * 10'000LL;
        const auto a = logs.append(0, QStringLiteral("1.000"), QStringLiteral("2.000"), local.stampDate(ms),
                                   local.stampTime(ms), local.at(ms), false);
        QVERIFY(a.taken);
        QCOMPARE(a.newFile, i == 0 || i == 60);
    }
    const qint64 newDayMs = startMs + 600'000;
    QCOMPARE(local.stampTime(newDayMs), StampClock::timeSeparator().prepend(QStringLiteral("01")) + QStringLiteral("00"));
    QStringList expected{record::LogFiles::fileName(local.stampDate(startMs), local.stampTime(startMs), std::nullopt),
                         record::LogFiles::fileName(local.stampDate(newDayMs), local.stampTime(newDayMs), std::nullopt)};
    QVERIFY(logs.drain());
    expected.sort();
    QCOMPARE(logFiles(dir.path()), expected);
    logs.close();
}

void TestRecord::continuousToEveryOutput()
{
    Broker broker;
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "tilt/#");
    QVERIFY(sub.waitSubscribed());
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")),
                   {"--pace", "frame", "--max-frames", "60", "--period-ms", "40", "--bad-checksum-rate", "0.2", "--seed", "5"});
    QVERIFY(sim.isReady());
    const QString csv = m_records->path() + QStringLiteral("/readings.csv");
    RecorderProcess r({"--port", "1", "--log-dir", logDir(), "--csv", csv, "--mqtt", broker.url(), "--quiet"});

    const auto log = [&] { return logFiles(logDir()).isEmpty() ? QString() : logDir() + u'/' + logFiles(logDir()).first(); };
    QVERIFY2(waitUntil([&] { return logLines(log()).size() >= 60 && sub.readings().size() >= 60; }),
             qPrintable(QStringLiteral("log %1, subscriber %2: %3")
                            .arg(logLines(log()).size())
                            .arg(sub.readings().size())
                            .arg(r.errors())));
    QCOMPARE(r.stop(), 0);

    const QList<TraceUnit> frames = framesOf(sim.trace());
    QCOMPARE(frames.size(), 60);
    QCOMPARE(logFiles(logDir()).size(), 1);
    QVERIFY(logFiles(logDir()).first().startsWith(QStringLiteral("倾角数据记录 ")));
    const QString logError = compareLog(logLines(log()), frames);
    QVERIFY2(logError.isEmpty(), qPrintable(logError));

    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = f.readAll().split('\n');
    QCOMPARE(rows.first(), QByteArray("time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok,temperature_c\r"));
    QCOMPARE(rows.size(), 60 + 2); // the header, the rows, and nothing after the last CR LF
    const QList<Message> messages = sub.readings();
    QCOMPARE(messages.size(), 60);
    int bad = 0;
    for (int i = 0; i < 60; ++i) {
        const Measurement m = decoded(frames[i]);
        bad += m.checksumOk ? 0 : 1;
        const QList<QByteArray> cols = rows[i + 1].chopped(1).split(',');
        QCOMPARE(cols.size(), 9);
        QCOMPARE(cols[1].toInt(), i + 1);
        QCOMPARE(cols[2].toInt(), 2);
        QCOMPARE(QString::fromLatin1(cols[3]), frames[i].x);
        QCOMPARE(QString::fromLatin1(cols[4]), frames[i].y);
        QCOMPARE(cols[5].toInt(), m.xRaw);
        QCOMPARE(cols[7], m.checksumOk ? QByteArray("1") : QByteArray("0"));

        QCOMPARE(messages[i].topic, QByteArray("tilt/2/reading"));
        const QJsonObject o = json(messages[i]);
        QCOMPARE(o.value("seq").toInt(), i + 1);
        QCOMPARE(o.value("address").toInt(), 2);
        QCOMPARE(o.value("x").toDouble(), frames[i].x.toDouble());
        QCOMPARE(o.value("y").toDouble(), frames[i].y.toDouble());
        QCOMPARE(o.value("raw_x").toInt(), m.xRaw);
        QCOMPARE(o.value("raw_y").toInt(), m.yRaw);
        QCOMPARE(o.value("checksum_ok").toBool(), m.checksumOk);
        QCOMPARE(o.value("time").toString(), QString::fromLatin1(cols[0]));
    }
    QVERIFY(bad > 0);
    const QString summary = summaryOf(r.errors());
    QCOMPARE(figure(summary, QStringLiteral("frames")), QString::number(60));
    QCOMPARE(figure(summary, QStringLiteral("checksum failures")), QString::number(bad));
    QCOMPARE(figure(summary, QStringLiteral("messages sent")), QString::number(60));
    QCOMPARE(figure(summary, QStringLiteral("dropped")), QString::number(0));
    QCOMPARE(retainedMessage(broker.port(), "tilt/status"), QByteArray("offline"));
}

void TestRecord::pollingSeveralSensors()
{
    // Sensor 2 never answers; sensor 3 answers under address 9.
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")),
                   {"--pace", "frame", "--address", "1,2,3", "--silent-address", "2", "--reply-address", "3=9"});
    QVERIFY(sim.isReady());
    RecorderProcess r({"--address", "1-3", "--log-dir", logDir(), "--interval-ms", "0", "--reply-timeout-ms", "400", "--quiet"});
    QVERIFY(waitUntil([&] { return framesOf(sim.trace()).size() >= 12; }));
    QCOMPARE(r.stop(), 0);

    const QList<TraceUnit> frames = framesOf(sim.trace());
    QMap<int, QList<TraceUnit>> byAddress;
    for (const TraceUnit &u : frames)
        byAddress[decoded(u).address].append(u);
    QCOMPARE(byAddress.keys(), (QList<int>{1, 9}));
    const QStringList files = logFiles(logDir());
    // A file is begun by its first record: the silent sensor and the one that answered under
    // another address leave none.
    QCOMPARE(files.size(), 2);
    for (int address : {2, 3})
        QVERIFY2(std::none_of(files.begin(), files.end(),
                              [&](const QString &f) { return f.endsWith(QStringLiteral(" 地址%1.txt").arg(address)); }),
                 qPrintable(files.join(u',')));
    qsizetype recorded = 0;
    QMap<int, qsizetype> linesOf;
    for (int address : {1, 9}) {
        const QString suffix = QStringLiteral(" 地址%1.txt").arg(address);
        const auto it = std::find_if(files.begin(), files.end(), [&](const QString &f) { return f.endsWith(suffix); });
        QVERIFY2(it != files.end(), qPrintable(files.join(u',')));
        QStringList lines = logLines(logDir() + u'/' + *it);
        recorded += lines.size();
        linesOf[address] = lines.size();
        QList<TraceUnit> expected = byAddress.value(address);
        // The last reply may have left after the recorder stopped.
        if (expected.size() == lines.size() + 1)
            expected.removeLast();
        const QString error = compareLog(lines, expected);
        QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("address %1: ").arg(address) + error));
    }
    QVERIFY(recorded >= frames.size() - 1);
    const QString summary = summaryOf(r.errors());
    QCOMPARE(figure(summary, QStringLiteral("frames")), QString::number(recorded));
    QCOMPARE(figure(summary, QStringLiteral("foreign")), QString::number(linesOf[9]));
    // Sensors 2 and 3 were asked in every round and their turns ran to the timeout: 2 never
    // answered, and 3's reply as 9, counted as foreign, is no reply of the sensor asked.
    QVERIFY(figure(summary, QStringLiteral("no answer")).toInt() >= 2 * linesOf[9] - 1);
    QVERIFY2(summary.contains(QStringLiteral("no answer %1 (silent 2,3), foreign").arg(figure(summary, QStringLiteral("no answer")))),
             qPrintable(summary));
    QVERIFY(linesOf[9] > 0 && linesOf[1] > 0 && linesOf[2] == 0 && linesOf[3] == 0);
}

void TestRecord::pollingLosesNothing_data()
{
    QTest::addColumn<QStringList>("line");
    QTest::addColumn<bool>("busy");
    // A USB adapter's default latency timer: each reply comes in two or more bursts.
    QTest::newRow("16 ms adapter") << QStringList{"--usb-latency", "16"} << false;
    QTest::newRow("every core busy") << QStringList{} << true;
}

// Three sensors asked in turn at the wire's pace: every reply the sensors sent is recorded
// under its own address, none is cut or dropped, however the bytes come and however busy the
// machine is.
void TestRecord::pollingLosesNothing()
{
    QFETCH(QStringList, line);
    QFETCH(bool, busy);
    std::optional<BusyMachine> load;
    if (busy) {
        load.emplace(30);
        QVERIFY2(load->isBusy(), qPrintable(load->problem()));
    }
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), QStringList{"--pace", "byte", "--address", "1,2,3"} + line);
    QVERIFY(sim.isReady());
    RecorderProcess r({"--address", "1-3", "--log-dir", logDir(), "--interval-ms", "0", "--quiet"});
    QVERIFY(waitUntil([&] { return framesOf(sim.trace()).size() >= 45; }));
    QCOMPARE(r.stop(), 0);
    load.reset();

    const QList<TraceUnit> frames = framesOf(sim.trace());
    QMap<int, QList<TraceUnit>> byAddress;
    for (const TraceUnit &u : frames)
        byAddress[decoded(u).address].append(u);
    const QString summary = summaryOf(r.errors());
    qInfo("%s", qPrintable(summary));
    // The reply on its way when the run stopped is cut by the close, and dropped.
    QVERIFY2(figure(summary, QStringLiteral("dropped blocks")).toInt() <= 1, qPrintable(summary));
    QCOMPARE(figure(summary, QStringLiteral("checksum failures")), QStringLiteral("0"));
    const QStringList files = logFiles(logDir());
    qsizetype recorded = 0;
    for (int address : {1, 2, 3}) {
        // Every file of the address, in name order: a run that passes local midnight goes on
        // in the next day's file.
        const QString suffix = QStringLiteral(" 地址%1.txt").arg(address);
        QStringList lines;
        for (const QString &f : files)
            if (f.endsWith(suffix))
                lines += logLines(logDir() + u'/' + f);
        QVERIFY2(std::any_of(files.begin(), files.end(), [&](const QString &f) { return f.endsWith(suffix); }),
                 qPrintable(files.join(u',')));
        recorded += lines.size();
        QList<TraceUnit> expected = byAddress.value(address);
        // The last reply may have left after the recorder stopped.
        if (expected.size() == lines.size() + 1)
            expected.removeLast();
        const QString error = compareLog(lines, expected);
        QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("address %1: ").arg(address) + error));
    }
    QVERIFY2(recorded >= frames.size() - 1, qPrintable(summary));
    QCOMPARE(figure(summary, QStringLiteral("frames")), QString::number(recorded));
    if (!busy)
        QCOMPARE(figure(summary, QStringLiteral("no answer")), QStringLiteral("0"));
}

namespace {

QByteArray replyFrame(std::uint8_t address, std::int16_t xMilliDeg, bool damaged = false)
{
    MeasurementValues v;
    v.address = address;
    v.command = command("Danci").code;
    v.xMilliDeg = xMilliDeg;
    MeasurementFrame f = measurementFrame(v);
    if (damaged)
        f[14] ^= 0x5A;
    return QByteArray(reinterpret_cast<const char *>(f.data()), qsizetype(f.size()));
}

QByteArray askFrame(std::uint8_t address)
{
    const CommandFrame f = commandFrame(address, command("Danci").code);
    return QByteArray(reinterpret_cast<const char *>(f.data()), qsizetype(f.size()));
}

QString xText(std::int16_t xMilliDeg)
{
    return QStringLiteral("X轴：") + QString::fromStdString(angleText(xMilliDeg, QLocale::system().decimalPoint().toStdString()));
}

} // namespace

void TestRecord::pollingTurnEndsOnlyWithItsOwnReply()
{
    // The test is the line: two sensors, 1 and 2, and what reaches the recorder in 1's turn.
    PtyPair line;
    QVERIFY(line.isValid());
    RecorderProcess r({"--port", line.slavePath(), "--address", "1,2", "--interval-ms", "600000", "--reply-timeout-ms", "20000",
                       "--log-dir", logDir(), "--quiet"});
    const auto fileOf = [&](int address) {
        const QString suffix = QStringLiteral(" 地址%1.txt").arg(address);
        for (const QString &f : logFiles(logDir()))
            if (f.endsWith(suffix))
                return logLines(logDir() + u'/' + f);
        return QStringList();
    };
    const auto recorded = [&] { return fileOf(1).size() + fileOf(2).size(); };
    const auto send = [&](const QByteArray &frame, qsizetype linesAfter) {
        return line.send(frame) && waitUntil([&] { return recorded() == linesAfter; });
    };

    QCOMPARE(line.receive(7, kWaitMs), askFrame(1));
    QVERIFY(send(replyFrame(2, 2001), 1));       // 2's late reply: its own, and 1's turn goes on
    QVERIFY(send(replyFrame(2, 999, true), 2));  // damaged, in 1's turn: 1's, with its mark
    QVERIFY(send(replyFrame(1, 1001), 3));       // 1's own reply ends the turn
    QCOMPARE(line.receive(7, kWaitMs), askFrame(2));
    QVERIFY(send(replyFrame(2, 2002), 4));       // the round is over: no sensor's turn
    QVERIFY(line.send(replyFrame(1, 998, true))); // damaged outside any turn: dropped
    QTest::qWait(300);                            // read apart from the next frame
    QVERIFY(send(replyFrame(1, 1003), 5));       // sound outside any turn: its own
    QCOMPARE(line.drain(), QByteArray());         // nobody was asked out of turn
    QCOMPARE(r.stop(), 0);

    const QStringList one = fileOf(1);
    const QStringList two = fileOf(2);
    QCOMPARE(one.size(), 3);
    QCOMPARE(two.size(), 2);
    QVERIFY2(one[0].contains(xText(999)) && one[0].endsWith(damageMark()), qPrintable(one[0]));
    QVERIFY2(one[1].contains(xText(1001)) && one[2].contains(xText(1003)), qPrintable(one.join(u'|')));
    QVERIFY2(two[0].contains(xText(2001)) && two[1].contains(xText(2002)), qPrintable(two.join(u'|')));
    QVERIFY(!two.join(u'|').contains(damageMark()));
    const QString summary = summaryOf(r.errors());
    QCOMPARE(figure(summary, QStringLiteral("frames")), QStringLiteral("5"));
    QCOMPARE(figure(summary, QStringLiteral("checksum failures")), QStringLiteral("1"));
    QCOMPARE(figure(summary, QStringLiteral("dropped blocks")), QStringLiteral("1"));
    QCOMPARE(figure(summary, QStringLiteral("foreign")), QStringLiteral("2"));
    QCOMPARE(figure(summary, QStringLiteral("no answer")), QStringLiteral("0"));
}

void TestRecord::framesBeforeTheEndAreRecorded()
{
    // A frame already waiting at the port when the run is told to stop: the ticks that run
    // before the end read it, and it is recorded, not lost.
    PtyPair line;
    QVERIFY(line.isValid());
    const record::ParseResult parsed = record::parseOptions({"--port", line.slavePath(), "--log-dir", logDir(), "--quiet"}, {});
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    record::Recorder recorder(parsed.options);
    QCOMPARE(recorder.start(), std::nullopt);
    QVERIFY(line.send(replyFrame(2, 1234)));
    QVERIFY(waitUntil([&] {
        int waiting = 0;
        return ::ioctl(line.masterFd(), TIOCOUTQ, &waiting) == 0 && waiting == 0;
    }));
    recorder.stop();
    QCOMPARE(recorder.exec(), 0);
    QCOMPARE(recorder.figures().frames, qint64(1));
    const QStringList files = logFiles(logDir());
    QCOMPARE(files.size(), 1);
    const QStringList lines = logLines(logDir() + u'/' + files.first());
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains(xText(1234)), qPrintable(lines[0]));
}

void TestRecord::durationPastTheTimersRange()
{
    // 4294967.5 s is 2^32 ms and 204 ms more: a timer that takes an int would end the run then.
    PtyPair line;
    QVERIFY(line.isValid());
    RecorderProcess r({"--port", line.slavePath(), "--log-dir", logDir(), "--duration", "4294967.5", "--quiet"});
    QVERIFY(line.receive(14, kWaitMs).size() >= 14); // the output commands: it runs
    QTest::qWait(1500);
    QVERIFY2(r.running(), qPrintable(r.errors()));
    QCOMPARE(r.stop(), 0);
}

void TestRecord::brokerRestartKeepsEveryReadingInOrder()
{
    // The subscriber's session is made, then the broker stops: the recording starts without it.
    Broker broker;
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "tilt/+/reading");
    QVERIFY(sub.waitSubscribed());
    QVERIFY(broker.stop());
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--period-ms", "40"});
    QVERIFY(sim.isReady());
    RecorderProcess r({"--log-dir", logDir(), "--mqtt", broker.url()});
    const auto log = [&] { return logDir() + u'/' + logFiles(logDir()).value(0); };
    QVERIFY(waitUntil([&] { return logLines(log()).size() >= 20; }));
    QVERIFY2(r.errors().contains(QStringLiteral("not reachable")), qPrintable(r.errors()));
    QVERIFY(broker.start());
    QVERIFY(waitUntil([&] { return sub.readings().size() >= 30; }));
    // Away again in mid-run, and back.
    QVERIFY(broker.stop());
    const qsizetype atStop = logLines(log()).size();
    QVERIFY(waitUntil([&] { return logLines(log()).size() >= atStop + 25; }));
    QVERIFY(broker.start());
    QVERIFY(waitUntil([&] { return r.errors().count(QStringLiteral("connected;")) >= 2; }));
    QVERIFY(waitUntil([&] { return sub.readings().size() >= logLines(log()).size() - 1 && logLines(log()).size() > atStop + 30; }));
    QCOMPARE(r.stop(), 0);
    const qsizetype total = logLines(log()).size();
    QVERIFY(waitUntil([&] {
        QSet<int> seqs;
        for (const Message &m : sub.readings())
            seqs.insert(json(m).value("seq").toInt());
        return seqs.size() == total;
    }));
    // In order: a reading the broker may have taken just before it stopped can come twice
    // (QoS 1 sends it again), but no reading comes before one that was recorded earlier.
    int last = 0;
    for (const Message &m : sub.readings()) {
        const int seq = json(m).value("seq").toInt();
        QVERIFY2(seq == last + 1 || seq <= last, qPrintable(QStringLiteral("%1 after %2").arg(seq).arg(last)));
        last = std::max(last, seq);
    }
    QCOMPARE(last, int(total));
    const QString err = r.errors();
    QVERIFY2(err.contains(QStringLiteral("lost; readings wait for it")), qPrintable(err));
    QCOMPARE(figure(summaryOf(err), QStringLiteral("messages sent")), QString::number(total));
}

void TestRecord::unplugAndBack()
{
    auto sim = std::make_unique<SimProcess>(comLink(), recordDir(QStringLiteral("run1")), QStringList{"--pace", "frame", "--period-ms", "40", "--hangup-after", "20"});
    QVERIFY(sim->isReady());
    RecorderProcess r({"--log-dir", logDir()});
    QVERIFY(waitUntil([&] { return r.errors().contains(QStringLiteral("lost (unplugged or hung up)")); }));
    QList<TraceUnit> frames = framesOf(sim->trace());
    QVERIFY(sim->stop());
    sim.reset();
    // The link goes with the sensor: port 1 stays the link, waited for (never the system's
    // port number 1), and said so.
    QVERIFY2(waitUntil([&] { return r.errors().contains(QStringLiteral("port 1: the link %1 is gone; waiting for it").arg(comLink())); }),
             qPrintable(r.errors()));
    // Another adapter on the same link: the commands go to it again.
    SimProcess second(comLink(), recordDir(QStringLiteral("run2")), {"--pace", "frame", "--period-ms", "40", "--max-frames", "20"});
    QVERIFY(second.isReady());
    const auto log = [&] { return logDir() + u'/' + logFiles(logDir()).value(0); };
    QVERIFY(waitUntil([&] { return framesOf(second.trace()).size() == 20 && logLines(log()).size() >= 40; }));
    QCOMPARE(r.stop(), 0);
    frames += framesOf(second.trace());
    QCOMPARE(frames.size(), 40);
    const QString error = compareLog(logLines(log()), frames);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString err = r.errors();
    QVERIFY2(err.contains(QRegularExpression(QStringLiteral("\\(port 1, linked by %1\\) back after \\d+\\.\\d s")
                                                 .arg(QRegularExpression::escape(comLink())))),
             qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("no link")), qPrintable(err));
    QCOMPARE(figure(summaryOf(err), QStringLiteral("reconnects")), QStringLiteral("1"));
}

void TestRecord::silentSensorGetsItsCommandsAgain()
{
    // After 10 frames the sensor answers nothing more, as one that lost its power.
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--period-ms", "40", "--max-frames", "10"});
    QVERIFY(sim.isReady());
    RecorderProcess r({"--log-dir", logDir()});
    QVERIFY(waitUntil([&] { return sim.stats().value(QStringLiteral("commands")) >= 4; }));
    QCOMPARE(r.stop(), 0);
    const QString err = r.errors();
    QVERIFY2(err.contains(QStringLiteral("the output commands are sent again")), qPrintable(err));
    QCOMPARE(figure(summaryOf(err), QStringLiteral("frames")), QStringLiteral("10"));
    QVERIFY(figure(summaryOf(err), QStringLiteral("output restarted")).toInt() >= 1);
}

void TestRecord::logFolderAwayForAWhile()
{
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--period-ms", "30"});
    QVERIFY(sim.isReady());
    RecorderProcess r({"--log-dir", logDir()});
    const QString name = [&] {
        waitUntil([&] { return !logFiles(logDir()).isEmpty(); });
        return logFiles(logDir()).value(0);
    }();
    const QString path = logDir() + u'/' + name;
    QVERIFY(waitUntil([&] { return logLines(path).size() >= 5; }));
    // The folder goes away (a network share, a USB stick pulled) and comes back.
    QVERIFY(QDir(logDir()).removeRecursively());
    QVERIFY(waitUntil([&] { return r.errors().contains(QStringLiteral("records are held")); }));
    QTest::qWait(500);
    QVERIFY(QDir().mkpath(logDir()));
    QVERIFY(waitUntil([&] { return r.errors().contains(QStringLiteral("every held record is in it")); }));
    QCOMPARE(r.stop(), 0);
    // Every record since the folder went is in the file, in order, up to the last.
    const QStringList lines = logLines(path);
    QVERIFY(lines.size() > 10);
    const qint64 first = lines.first().left(6).trimmed().toLongLong();
    for (qsizetype i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i].left(6).trimmed().toLongLong(), first + i);
    const QString summary = summaryOf(r.errors());
    QCOMPARE(figure(summary, QStringLiteral("frames")).toLongLong(), first + lines.size() - 1);
    QCOMPARE(figure(summary, QStringLiteral("log waiting")), QStringLiteral("0"));
}

void TestRecord::closedCsvPipeStopsOnlyTheCsv()
{
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--period-ms", "30"});
    QVERIFY(sim.isReady());
    // tilt-record --csv - | head -3: the reader takes the header and two rows, and goes.
    QProcess head;
    RecorderProcess r({"--log-dir", logDir(), "--csv", "-"}, {}, &head);
    head.start(QStringLiteral("head"), {QStringLiteral("-n"), QStringLiteral("3")});
    QVERIFY(head.waitForFinished(kWaitMs));
    QCOMPARE(head.readAllStandardOutput().count('\n'), 3);
    QVERIFY2(waitUntil([&] { return r.errors().contains(QStringLiteral("has gone")); }), qPrintable(r.errors()));
    const auto logged = [&] {
        const QStringList files = logFiles(logDir());
        return files.isEmpty() ? 0 : logLines(logDir() + u'/' + files.first()).size();
    };
    const qsizetype atClose = logged();
    QVERIFY(waitUntil([&] { return logged() >= atClose + 10; }));
    QCOMPARE(r.stop(), 0);
    const QString err = r.errors();
    QCOMPARE(err.count(QStringLiteral("has gone")), 1);
    const QString summary = summaryOf(err);
    QCOMPARE(figure(summary, QStringLiteral("frames")).toLongLong(), qint64(logged()));
    QVERIFY2(figure(summary, QStringLiteral("csv failures")).toLongLong() > 0, qPrintable(summary));
    // Every reading the CSV took is in one of its counts; at the end none waits.
    QCOMPARE(figure(summary, QStringLiteral("csv rows")).toLongLong() + figure(summary, QStringLiteral("csv failures")).toLongLong(),
             figure(summary, QStringLiteral("frames")).toLongLong());
}

void TestRecord::summaryTimeIsTheRecordings()
{
    // A CSV pipe that takes nothing holds the end for its 5 s: the summary's time and rate are
    // the second of recording, and the end's wait is said apart.
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--period-ms", "25"});
    QVERIFY(sim.isReady());
    const QByteArray fifo = QFile::encodeName(m_records->path() + QStringLiteral("/stalled"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    const int filler = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
    QVERIFY(reader >= 0 && filler >= 0);
    const QByteArray block(4096, 'x');
    while (::write(filler, block.constData(), std::size_t(block.size())) > 0) {
    }
    RecorderProcess r({"--log-dir", logDir(), "--csv", QString::fromLocal8Bit(fifo), "--duration", "1", "--quiet"});
    QCOMPARE(r.finish(), 0);
    ::close(filler);
    ::close(reader);
    const QString err = r.errors();
    static const QRegularExpression said(QStringLiteral("stopped after ([0-9.]+) s: frames (\\d+) \\(([0-9.]+)/s\\).*the outputs' end took ([0-9.]+) s"));
    const QRegularExpressionMatch m = said.match(err);
    QVERIFY2(m.hasMatch(), qPrintable(err));
    const double seconds = m.captured(1).toDouble();
    QVERIFY2(seconds >= 0.9 && seconds < 2.0, qPrintable(err));
    QVERIFY2(std::abs(m.captured(3).toDouble() - m.captured(2).toDouble() / seconds) < 0.1 * m.captured(3).toDouble() + 0.1,
             qPrintable(err));
    QVERIFY2(m.captured(4).toDouble() >= 4.5, qPrintable(err));
}

void TestRecord::sigtermMidStream()
{
    Broker broker;
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "site/a/#");
    QVERIFY(sub.waitSubscribed());
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--period-ms", "30"});
    QVERIFY(sim.isReady());
    const QString csv = m_records->path() + QStringLiteral("/readings.csv");
    RecorderProcess r({"--log-dir", logDir(), "--csv", csv, "--mqtt", broker.url(), "--topic-prefix", "site/a"});
    const auto log = [&] { return logDir() + u'/' + logFiles(logDir()).value(0); };
    QVERIFY(waitUntil([&] { return logLines(log()).size() >= 15; }));
    // A log rotation tool moves the CSV file away and asks for a new one.
    QVERIFY(QFile::rename(csv, csv + QStringLiteral(".1")));
    r.signal(SIGHUP);
    QVERIFY(waitUntil([&] { return QFile::exists(csv) && logLines(log()).size() >= 30; }));
    QCOMPARE(r.stop(), 0);

    const QStringList lines = logLines(log());
    QVERIFY(!lines.last().endsWith(QStringLiteral("<no CR LF>")));
    const auto rows = [](const QString &path) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        const QByteArray all = f.readAll();
        return all.endsWith("\r\n") ? all.count('\n') - 1 : -1; // without the header
    };
    QCOMPARE(rows(csv + QStringLiteral(".1")) + rows(csv), lines.size());
    QVERIFY(waitUntil([&] { return sub.readings().size() >= lines.size(); }));
    QCOMPARE(sub.readings().size(), lines.size());
    QCOMPARE(json(sub.readings().last()).value("seq").toInt(), int(lines.size()));
    QCOMPARE(figure(summaryOf(r.errors()), QStringLiteral("frames")), QString::number(lines.size()));
    QList<QByteArray> status;
    for (const Message &m : sub.messages())
        if (m.topic == "site/a/status")
            status << m.payload;
    QCOMPARE(status, (QList<QByteArray>{"online", "offline"}));
    QCOMPARE(retainedMessage(broker.port(), "site/a/status"), QByteArray("offline"));
}

void TestRecord::brokerAccess_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("password");     // the broker's for user "tilt"; empty: anonymous
    QTest::addColumn<QString>("given");        // what the recorder is given
    QTest::addColumn<bool>("passwordFile");    // in a file rather than the environment
    QTest::addColumn<bool>("accepted");
    QTest::newRow("password from the environment") << false << "s3cret-env" << "s3cret-env" << false << true;
    QTest::newRow("password from a file") << false << "s3cret-file" << "s3cret-file" << true << true;
    QTest::newRow("wrong password") << false << "s3cret-right" << "s3cret-wrong" << false << false;
    QTest::newRow("mqtts with its CA") << true << "" << "" << false << true;
}

void TestRecord::brokerAccess()
{
    QFETCH(bool, tls);
    QFETCH(QString, password);
    QFETCH(QString, given);
    QFETCH(bool, passwordFile);
    QFETCH(bool, accepted);
    const QString dir = m_records->path();
    const auto run = [&dir](const QString &program, const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.start(program, args);
        return p.waitForFinished(kWaitMs) && p.exitCode() == 0;
    };
    QString listener, config;
    if (tls) {
        // A CA of the test's own and a certificate for 127.0.0.1 that it signed.
        QFile ext(dir + QStringLiteral("/ext.cnf"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=IP:127.0.0.1\n");
        ext.close();
        QVERIFY(run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=tilt test CA",
                                "-keyout", "ca.key", "-out", "ca.crt"}));
        QVERIFY(run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
                                "-out", "server.csr"}));
        QVERIFY(run("openssl", {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                                "-days", "2", "-extfile", "ext.cnf", "-out", "server.crt"}));
        listener = QStringLiteral("cafile %1/ca.crt\ncertfile %1/server.crt\nkeyfile %1/server.key\n").arg(dir);
    }
    if (!password.isEmpty()) {
        QVERIFY(run("mosquitto_passwd", {"-c", "-b", dir + QStringLiteral("/passwords"), "tilt", password}));
        config = QStringLiteral("allow_anonymous false\npassword_file %1/passwords\n").arg(dir);
    }
    Broker broker(listener, config);
    QVERIFY(broker.start());
    SimProcess sim(comLink(), recordDir(QStringLiteral("run1")), {"--pace", "frame", "--period-ms", "40"});
    QVERIFY(sim.isReady());

    QStringList args{"--log-dir", logDir(), "--duration", "1.5", "--mqtt",
                     QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "mqtts" : "mqtt").arg(broker.port())};
    QStringList env;
    if (tls)
        args << "--mqtt-cafile" << dir + QStringLiteral("/ca.crt");
    if (!given.isEmpty()) {
        args << "--mqtt-user" << "tilt";
        if (passwordFile) {
            QFile f(dir + QStringLiteral("/given"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(given.toUtf8() + "\n");
            f.close();
            args << "--mqtt-password-file" << f.fileName();
        } else {
            env << QStringLiteral("TILT_MQTT_PASSWORD=") + given;
        }
    }
    RecorderProcess r(args, env);
    QCOMPARE(r.finish(3 * kWaitMs), 0);
    const QString err = r.errors();
    const QString summary = summaryOf(err);
    QVERIFY2(figure(summary, QStringLiteral("frames")).toInt() > 0, qPrintable(err));
    if (accepted)
        QCOMPARE(figure(summary, QStringLiteral("messages sent")), figure(summary, QStringLiteral("frames")));
    else
        QVERIFY2(figure(summary, QStringLiteral("messages sent")) == u"0" && err.contains(QStringLiteral("refused")), qPrintable(err));
    QVERIFY(given.isEmpty() || !err.contains(given));
}

QTEST_GUILESS_MAIN(TestRecord)
#include "tst_record.moc"
