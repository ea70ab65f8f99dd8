// Whole runs of the console against the simulated sensor: the window on the offscreen
// platform, its port 1 a pseudo-terminal that tilt-sensor-sim drives, what the simulator says
// it sent (its trace) held against what the console showed and logged.
#include <QtTest>

#include "app/colours.h"
#include "app/trendwindow.h"
#include "readings/csvwriter.h"
#include "tests/e2e/simrig.h"

#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <atomic>

#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace tilt;
using namespace tilt::test;

namespace {

const QString kSound = QStringLiteral("数据校验正确");
const QString kDamaged = QStringLiteral("数据校验错误");

QStringList frameOptions(const QStringList &more = {})
{
    // Each frame in one write, so that a loaded machine cannot stretch a frame across ticks.
    return QStringList{QStringLiteral("--pace"), QStringLiteral("frame")} + more;
}

// The log holds one record for every reply the console received, in order and numbered on
// from `firstNo`; a frame that came alone carries the angle texts that the trace gives it.
QString logMismatch(const QStringList &lines, const QList<ReadBlock> &blocks, const Accounting &a,
                    const QList<TraceUnit> &trace, qint64 firstNo = 1)
{
    const qsizetype first = firstNo - 1;
    if (lines.size() != first + a.records.size())
        return QStringLiteral("the log holds %1 records, the console received %2 replies")
            .arg(lines.size() - first)
            .arg(a.records.size());
    for (qsizetype i = 0; i < a.records.size(); ++i) {
        const ReadBlock &b = blocks[a.records[i]];
        const QString want = logged(expectedRecord(firstNo + i, b));
        const QString &got = lines[first + i];
        if (got != want)
            return QStringLiteral("record %1 is \"%2\", not \"%3\"").arg(firstNo + i).arg(got, want);
        if (const int u = a.recordUnits[i]; u >= 0) {
            const QString angles = logged(QStringLiteral("X轴：") + localAngle(trace[u].x) + QStringLiteral("  Y轴：")
                                          + localAngle(trace[u].y) + QStringLiteral("  "));
            if (!got.contains(angles))
                return QStringLiteral("record %1 \"%2\" lacks the trace's angles \"%3\"").arg(firstNo + i).arg(got, angles);
        }
    }
    return QString();
}

QList<int> framesOfKind(const QList<TraceUnit> &trace, std::initializer_list<TraceUnit::Kind> kinds)
{
    QList<int> out;
    for (qsizetype i = 0; i < trace.size(); ++i)
        if (std::find(kinds.begin(), kinds.end(), trace[i].kind) != kinds.end())
            out.append(int(i));
    return out;
}

// Commands as the simulator received them (--verbose): "<address> <code>[ <parameter>]".
QStringList commandsReceived(SimProcess &sim)
{
    static const QRegularExpression rx(QStringLiteral("rx address (\\d+) code ([0-9A-F]{2})(?: parameter (\\d+))?"));
    QStringList out;
    for (const QString &line : sim.errors().split(u'\n')) {
        const QRegularExpressionMatch m = rx.match(line);
        if (m.hasMatch())
            out << (m.captured(1) + u' ' + m.captured(2) + (m.captured(3).isEmpty() ? QString() : u' ' + m.captured(3)));
    }
    return out;
}

qulonglong stat(SimProcess &sim, const char *key)
{
    return sim.stats().value(QLatin1String(key));
}

QString archiveNameFor(const QString &date, const QString &time)
{
    QString d = date;
    for (QChar c : QStringLiteral("/\\:*?\"<>|"))
        d.replace(c, u'-');
    // Direction marks (as around the slashes of an Arabic short date) never go into a name.
    d.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    return QStringLiteral("倾角数据记录 ") + d + u' ' + time.left(2) + u'.' + time.right(2) + QStringLiteral(".txt");
}

// What the console writes to stderr while `action` runs.
QString stderrOf(const std::function<void()> &action)
{
    QTemporaryFile capture;
    if (!capture.open())
        return QStringLiteral("<no capture>");
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    action();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    capture.seek(0);
    return QString::fromLocal8Bit(capture.readAll());
}

// Continuous output at the fastest speed until the simulator has sent `frames` and the console
// has read all that came: the simulator's trace, or nothing when the run did not settle.
QList<TraceUnit> streamToTheEnd(SimRig &r, int frames)
{
    r.click("sudu5");
    r.click("LX_shuchu");
    if (!r.waitUntilAllReceived(0, frames)) {
        qWarning("the stream of %d frames did not settle", frames);
        return {};
    }
    return r.sim().trace();
}

void reportExcused(const Accounting &a)
{
    if (a.misframed > 0)
        qInfo("%d blocks ran units together while the loop or the line was held up:%s", a.misframed,
              qPrintable(a.detail));
}

} // namespace

// Every byte the simulator sent was read, in order, and every block is shaped as the line framed
// it, but where the machine held up the console's loop or the simulator (see Accounting). On a
// calm machine that is: every frame the line sent apart was read apart.
#define VERIFY_FRAMING(a)                                                                          \
    do {                                                                                           \
        QVERIFY2((a).error.isEmpty(), qPrintable((a).error));                                      \
        QVERIFY2((a).unexcused == 0, qPrintable((a).detail));                                      \
        reportExcused(a);                                                                          \
    } while (false)

// The log holds what the console received (logMismatch's arguments), or the first difference fails.
#define VERIFY_LOG(...)                                                                            \
    do {                                                                                           \
        const QString mismatch_ = logMismatch(__VA_ARGS__);                                        \
        QVERIFY2(mismatch_.isEmpty(), qPrintable(mismatch_));                                      \
    } while (false)

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void singleOutput();
    void continuousOutput_data();
    void continuousOutput();
    void damagedFrames_data();
    void damagedFrames();
    void sensorAtAnotherAddress();
    void addressWriteMovesTheSensor();
    void replyMovesTheConsoleToTheSensor();
    void logKeptOrDeleted_data();
    void logKeptOrDeleted();
    void hangUpAndReconnect();
    void lineFaults_data();
    void lineFaults();
    void logFolderOutage();
    void usbAdapterBursts_data();
    void usbAdapterBursts();
    void slowDiskLosesNoReading();
    void endWaitsForTheWriter();
    void rescueWhenTheHomeIsGoneAtTheEnd();
    void logInPlainFormsOfTheLocale();
    void trendExportMatchesTheTrace();
};

void TestEndToEnd::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
    installFontSubstitutions();
}

void TestEndToEnd::singleOutput()
{
    SimRig r(frameOptions({QStringLiteral("--angles"), QStringLiteral("1.5,-0.25")}));
    QVERIFY(r.isReady());
    r.click("Danci");
    TILT_TRY_COMPARE(r.console().log().nextRecordNo(), 2);
    QVERIFY(r.waitUntilAllReceived(0, 1));
    const QList<TraceUnit> trace = r.sim().trace();
    QCOMPARE(trace.size(), 1);
    const TraceUnit &f = trace[0];
    QCOMPARE(int(f.kind), int(TraceUnit::Kind::Ok));
    const auto byte = [&f](int i) { return std::uint8_t(f.bytes[i]); };

    QCOMPARE(r.text("Label1"), hexDumpOf(f.bytes));
    QCOMPARE(r.text("Label7"), QStringLiteral("2"));
    QCOMPARE(r.text("Label2"), QString::number(byte(5) * 256 + byte(6)));
    QCOMPARE(r.text("Label3"), QString::number(byte(7) * 256 + byte(8)));
    QCOMPARE(r.text("Label4"), localAngle(QStringLiteral("1.500")));
    QCOMPARE(r.text("Label5"), localAngle(QStringLiteral("-0.250")));
    QCOMPARE(r.text("Label4"), localAngle(f.x));
    QCOMPARE(r.text("Label8"), kSound);
    QCOMPARE(r.text("Label22"), QString());

    const QStringList lines = r.logLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(logged(QStringLiteral("1     X轴：") + localAngle(QStringLiteral("1.500")) + QStringLiteral("  Y轴：")
                                        + localAngle(QStringLiteral("-0.250")) + QStringLiteral("  "))),
             qPrintable(lines[0]));
    const Accounting a = account(trace, r.blocks(), r.beats());
    VERIFY_FRAMING(a);
    VERIFY_LOG(lines, r.blocks(), a, trace);
    QCOMPARE(stat(r.sim(), "commands"), 1ull);
    QCOMPARE(stat(r.sim(), "ignored"), 0ull);
}

void TestEndToEnd::continuousOutput_data()
{
    QTest::addColumn<QString>("pace");
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("everyFrame");
    // Frames in one write each: the framing the console needs always holds, every frame counts.
    QTest::newRow("40 Hz, frames whole") << QStringLiteral("frame") << 80 << true;
    // Bytes at the line rate: the simulator's own pacing may stall a frame for a tick on a
    // loaded machine, and such a frame is dropped as designed; what is read as 15 bytes counts.
    QTest::newRow("40 Hz, byte by byte") << QStringLiteral("byte") << 40 << false;
}

void TestEndToEnd::continuousOutput()
{
    QFETCH(QString, pace);
    QFETCH(int, frames);
    QFETCH(bool, everyFrame);
    SimRig r({QStringLiteral("--pace"), pace, QStringLiteral("--max-frames"), QString::number(frames)});
    QVERIFY(r.isReady());
    const QList<TraceUnit> trace = streamToTheEnd(r, frames);
    QCOMPARE(trace.size(), qsizetype(frames));
    QCOMPARE(framesOfKind(trace, {TraceUnit::Kind::Ok}).size(), qsizetype(frames));

    const Accounting a = account(trace, r.blocks(), r.beats());
    QVERIFY2(a.error.isEmpty(), qPrintable(a.error));
    VERIFY_LOG(r.logLines(), r.blocks(), a, trace);
    if (everyFrame) {
        VERIFY_FRAMING(a);
        if (a.misframed == 0)
            QCOMPARE(r.logLines().size(), qsizetype(frames));
    } else {
        qInfo("%lld of %d frames were read as they were sent", qlonglong(a.alone.size()), frames);
        QVERIFY(!a.alone.isEmpty());
    }
    QCOMPARE(r.text("Label8"), kSound);
    QCOMPARE(r.text("Label22"), QString());
}

void TestEndToEnd::damagedFrames_data()
{
    QTest::addColumn<QString>("rate");
    QTest::addColumn<int>("frames");
    QTest::newRow("every frame") << QStringLiteral("1") << 5;
    QTest::newRow("half of them") << QStringLiteral("0.5") << 60;
}

void TestEndToEnd::damagedFrames()
{
    QFETCH(QString, rate);
    QFETCH(int, frames);
    SimRig r(frameOptions({QStringLiteral("--bad-checksum-rate"), rate, QStringLiteral("--max-frames"), QString::number(frames)}));
    QVERIFY(r.isReady());
    const QList<TraceUnit> trace = streamToTheEnd(r, frames);
    QCOMPARE(trace.size(), qsizetype(frames));
    const QList<int> bad = framesOfKind(trace, {TraceUnit::Kind::Bad});
    QVERIFY(!bad.isEmpty());

    const Accounting a = account(trace, r.blocks(), r.beats());
    VERIFY_FRAMING(a);
    VERIFY_LOG(r.logLines(), r.blocks(), a, trace);
    // Each frame showed its values and, last, its own verdict, at the tick that read it.
    qsizetype damagedShown = 0;
    qsizetype damagedAlone = 0;
    for (qsizetype i = 0; i < a.records.size(); ++i) {
        const ReadBlock &b = r.blocks()[a.records[i]];
        damagedShown += b.verdict == kDamaged ? 1 : 0;
        if (a.recordUnits[i] < 0)
            continue;
        const TraceUnit &u = trace[a.recordUnits[i]];
        damagedAlone += u.kind == TraceUnit::Kind::Bad ? 1 : 0;
        QCOMPARE(b.verdict, u.kind == TraceUnit::Kind::Bad ? kDamaged : kSound);
        QCOMPARE(b.hexDump, hexDumpOf(u.bytes));
        QCOMPARE(b.xAngle, localAngle(u.x));
        QCOMPARE(b.yAngle, localAngle(u.y));
    }
    QCOMPARE(damagedShown, damagedAlone);
    QCOMPARE(qulonglong(bad.size()), stat(r.sim(), "bad"));
    if (a.misframed == 0)
        QCOMPARE(damagedShown, bad.size());
}

void TestEndToEnd::sensorAtAnotherAddress()
{
    SimRig r(frameOptions({QStringLiteral("--address"), QStringLiteral("7"), QStringLiteral("--verbose")}));
    QVERIFY(r.isReady());
    // The console starts at address 2: the sensor at 7 does not answer.
    r.click("Danci");
    TILT_TRY_COMPARE(stat(r.sim(), "ignored"), 1ull);
    r.typeInto("Text2", QStringLiteral("7"));
    r.click("Dizhi");
    TILT_TRY_COMPARE(stat(r.sim(), "commands"), 2ull);
    r.click("Danci");
    TILT_TRY_COMPARE(r.console().log().nextRecordNo(), 2);
    QCOMPARE(r.text("Label7"), QStringLiteral("7"));
    QCOMPARE(r.text("Label8"), kSound);
    r.click("sudu1");
    TILT_TRY_COMPARE(stat(r.sim(), "commands"), 4ull);
    QCOMPARE(stat(r.sim(), "ignored"), 1ull);
    TILT_TRY_COMPARE(commandsReceived(r.sim()),
             QStringList({QStringLiteral("2 A0"), QStringLiteral("7 FF 7"), QStringLiteral("7 A0"), QStringLiteral("7 01")}));
    QCOMPARE(r.sim().trace().size(), 1);
    QCOMPARE(r.logLines().size(), 1);
}

void TestEndToEnd::addressWriteMovesTheSensor()
{
    SimRig r(frameOptions({QStringLiteral("--verbose")}));
    QVERIFY(r.isReady());
    r.typeInto("Text2", QStringLiteral("9"));
    r.click("Dizhi");
    TILT_TRY_COMPARE(stat(r.sim(), "address"), 9ull);
    r.click("Danci");
    TILT_TRY_COMPARE(r.console().log().nextRecordNo(), 2);
    QCOMPARE(r.text("Label7"), QStringLiteral("9"));
    QCOMPARE(int(r.console().state().deviceAddress), 9);
    TILT_TRY_COMPARE(commandsReceived(r.sim()), QStringList({QStringLiteral("9 FF 9"), QStringLiteral("9 A0")}));
    QCOMPARE(stat(r.sim(), "ignored"), 0ull);
}

void TestEndToEnd::replyMovesTheConsoleToTheSensor()
{
    SimRig r(frameOptions({QStringLiteral("--verbose")}));
    QVERIFY(r.isReady());
    r.click("sudu5");
    r.click("LX_shuchu");
    TILT_TRY_VERIFY(r.console().log().nextRecordNo() > 1);
    // With the port closed an address write changes only the console's address.
    r.click("Command1");
    QCOMPARE(r.text("Command1"), Console::kPortClosedCaption);
    r.typeInto("Text2", QStringLiteral("9"));
    r.click("Dizhi");
    QCOMPARE(r.text("Label22"), QStringLiteral("串口未打开"));
    QCOMPARE(int(r.console().state().deviceAddress), 9);
    r.click("Command1");
    QCOMPARE(r.text("Command1"), Console::kPortOpenCaption);
    QVERIFY(r.console().link().isOpen());
    // The sensor streams on from address 2; its next reply takes the console back there.
    const qint64 before = r.console().log().nextRecordNo();
    TILT_TRY_VERIFY(r.console().log().nextRecordNo() > before);
    QCOMPARE(int(r.console().state().deviceAddress), 2);
    QCOMPARE(r.text("Label7"), QStringLiteral("2"));
    r.click("sudu1");
    TILT_TRY_COMPARE(stat(r.sim(), "streaming"), 0ull);
    TILT_TRY_COMPARE(commandsReceived(r.sim()),
             QStringList({QStringLiteral("2 05"), QStringLiteral("2 A1"), QStringLiteral("2 01")}));
    QCOMPARE(stat(r.sim(), "ignored"), 0ull);
}

void TestEndToEnd::logKeptOrDeleted_data()
{
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("nameTaken"); // a file of the archive's name is there already
    QTest::newRow("保存文件, 结束") << true << false;
    QTest::newRow("保存文件, 结束, the name taken") << true << true;
    QTest::newRow("结束 alone") << false << false;
}

void TestEndToEnd::logKeptOrDeleted()
{
    QFETCH(bool, keep);
    QFETCH(bool, nameTaken);
    SimRig r(frameOptions());
    QVERIFY(r.isReady());
    r.click("sudu5");
    r.click("LX_shuchu");
    TILT_TRY_VERIFY(r.console().log().nextRecordNo() > 20);
    // Another command ends the continuous output.
    r.click("sudu1");
    QVERIFY(r.waitUntilAllReceived());
    const QList<TraceUnit> trace = r.sim().trace();
    const Accounting a = account(trace, r.blocks(), r.beats());
    VERIFY_FRAMING(a);

    // The stamps stay as they are from here on: no tick runs until the program has ended.
    const QString name = archiveNameFor(r.console().receiver().stampDate(), r.console().receiver().stampTime());
    const QByteArray theirs("an operator's own file\r\n");
    if (nameTaken) {
        QFile other(r.home().path() + u'/' + name);
        QVERIFY(other.open(QIODevice::WriteOnly));
        QCOMPARE(other.write(theirs), theirs.size());
    }
    if (keep)
        r.click("WJ_baocun");
    const QString said = stderrOf([&r] { r.click("jieshu"); });
    QVERIFY(!r.window().isVisible());
    QVERIFY(r.console().finished());
    QStringList files = QDir(r.home().path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    if (!keep) {
        QCOMPARE(files, QStringList());
        QCOMPARE(said, QStringLiteral("tilt-console: log deleted\n"));
        return;
    }
    const QString archive = nameTaken ? QString(name).replace(QStringLiteral(".txt"), QStringLiteral(" (2).txt")) : name;
    QVERIFY2(files.removeOne(archive), qPrintable(files.join(u',')));
    if (nameTaken) {
        QVERIFY2(files.removeOne(name), qPrintable(files.join(u',')));
        QFile other(r.home().path() + u'/' + name);
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), theirs);
    }
    QCOMPARE(files, QStringList());
    const QString path = r.home().path() + u'/' + archive;
    QCOMPARE(said, QStringLiteral("tilt-console: log kept as ") + path + u'\n');
    VERIFY_LOG(r.logLines(path), r.blocks(), a, trace);
}

void TestEndToEnd::hangUpAndReconnect()
{
    SimRig r(frameOptions({QStringLiteral("--hangup-after"), QStringLiteral("10")}));
    QVERIFY(r.isReady());
    r.click("sudu5");
    r.click("LX_shuchu");
    TILT_TRY_COMPARE(r.text("Label22"), QStringLiteral("串口已断开"));
    QVERIFY(!r.console().link().isOpen());
    QCOMPARE(r.text("Command1"), Console::kPortClosedCaption);
    QCOMPARE(r.console().view().indicator, kMenuText);
    QVERIFY(r.console().receiver().isRunning());

    // Every reading that arrived before the line went dead is in the log.
    const QList<TraceUnit> trace = r.sim().trace();
    QCOMPARE(trace.size(), 10);
    const Accounting a = account(trace, r.blocks(), r.beats());
    VERIFY_FRAMING(a);
    VERIFY_LOG(r.logLines(), r.blocks(), a, trace);

    // The console goes on: clicks are answered, nothing more is read.
    const qsizetype blocksBefore = r.blocks().size();
    r.click("Danci");
    QCOMPARE(r.text("Label22"), QStringLiteral("串口未打开"));
    spinFor(50);
    QCOMPARE(r.blocks().size(), blocksBefore);
    QVERIFY(r.sim().stop());

    // A sensor on the line again: the port button opens it, and a reading comes in.
    QVERIFY(r.replaceSim(frameOptions()).isReady());
    r.click("Command1");
    QCOMPARE(r.text("Command1"), Console::kPortOpenCaption);
    QVERIFY(r.console().link().isOpen());
    QCOMPARE(r.text("Label22"), QString());
    const qint64 next = r.console().log().nextRecordNo();
    r.click("Danci");
    TILT_TRY_COMPARE(r.console().log().nextRecordNo(), next + 1);
    QVERIFY(r.waitUntilAllReceived(blocksBefore, 1));
    const QList<TraceUnit> again = r.sim().trace();
    QCOMPARE(again.size(), 1);
    const Accounting b = account(again, r.blocks(), r.beats(), blocksBefore);
    VERIFY_FRAMING(b);
    VERIFY_LOG(r.logLines(), r.blocks(), b, again, next);
    QCOMPARE(r.text("Label8"), kSound);
}

void TestEndToEnd::lineFaults_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("counters"); // the stats that show the fault happened
    // A pause inside the frame, shorter than the assembler's wait for the rest.
    QTest::newRow("split by a pause")
        << QStringList{"--split-rate", "0.3", "--split-pause-ms", "60"} << QStringList{"split"};
    QTest::newRow("noise before frames") << QStringList{"--noise-rate", "0.3"} << QStringList{"noise"};
    QTest::newRow("back to back") << QStringList{"--back-to-back-rate", "0.3"} << QStringList{"b2b"};
    QTest::newRow("burst of 2000 bytes") << QStringList{"--burst", "2000"} << QStringList{"burst_bytes"};
    QTest::newRow("all at once")
        << QStringList{"--split-rate", "0.15", "--split-pause-ms", "60", "--noise-rate", "0.2",
                       "--back-to-back-rate", "0.15", "--bad-checksum-rate", "0.1", "--burst", "2000"}
        << QStringList{"split", "noise", "b2b", "bad", "burst_bytes"};
}

void TestEndToEnd::lineFaults()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, counters);
    const int at = int(options.indexOf(QStringLiteral("--split-pause-ms")));
    const int splitPauseMs = at >= 0 ? options.at(at + 1).toInt() : kSimSplitPauseMs;
    SimRig r(frameOptions(options + QStringList{"--max-frames", "40"}));
    QVERIFY(r.isReady());
    const QList<TraceUnit> trace = streamToTheEnd(r, 40);
    QVERIFY(!trace.isEmpty());
    for (const QString &c : counters)
        QVERIFY2(r.sim().stats().value(c) > 0, qPrintable(c));

    // Every frame is decoded and logged, split, back to back or after noise; the noise and the
    // bursts are dropped, and nothing else is.
    const Accounting a = account(trace, r.blocks(), r.beats(), 0, splitPauseMs);
    VERIFY_FRAMING(a);
    if (a.misframed == 0)
        QCOMPARE(a.recordUnits, framesOfKind(trace, {TraceUnit::Kind::Ok, TraceUnit::Kind::Bad, TraceUnit::Kind::Split,
                                                     TraceUnit::Kind::BackToBack}));
    VERIFY_LOG(r.logLines(), r.blocks(), a, trace);
    QVERIFY(r.console().link().isOpen());
    QCOMPARE(r.text("Label22"), QString());
}

void TestEndToEnd::logFolderOutage()
{
    SimRig r(frameOptions());
    QVERIFY(r.isReady());
    const QString home = r.home().path();
    r.click("sudu5");
    r.click("LX_shuchu");
    TILT_TRY_VERIFY(r.console().log().nextRecordNo() > 5);

    // The log's folder goes away under the running console, records and all, and comes back;
    // the open port does not notice.
    const QString away = home + QStringLiteral(".away");
    QVERIFY(QDir().rename(home, away));
    TILT_TRY_VERIFY(r.console().log().writeFailing() && r.console().log().waitingRecords() >= 5);
    QCOMPARE(r.text("Label22"), QStringLiteral("记录写入失败"));
    QVERIFY(!QFileInfo::exists(r.logPath()));
    QVERIFY(QDir().rename(away, home));
    TILT_TRY_VERIFY(!r.console().log().writeFailing());
    QCOMPARE(r.text("Label22"), QString());
    const qint64 back = r.console().log().nextRecordNo();
    TILT_TRY_VERIFY(r.console().log().nextRecordNo() > back + 5);
    r.click("sudu1");
    QVERIFY(r.waitUntilAllReceived());

    const QList<TraceUnit> trace = r.sim().trace();
    const Accounting a = account(trace, r.blocks(), r.beats());
    VERIFY_FRAMING(a);
    VERIFY_LOG(r.logLines(), r.blocks(), a, trace);
}

void TestEndToEnd::usbAdapterBursts_data()
{
    QTest::addColumn<int>("latencyMs");
    // From what the console asks of the adapter's driver (1 ms) to the default of most drivers
    // (16 ms) and twice that: the bursts hold parts of replies and several replies.
    QTest::newRow("1 ms") << 1;
    QTest::newRow("4 ms") << 4;
    QTest::newRow("16 ms") << 16;
    QTest::newRow("32 ms") << 32;
}

// A USB serial adapter's latency timer, with the bytes paced on the line as a sensor sends them
// at its fastest speed: every reply is received whole, in order, and logged.
void TestEndToEnd::usbAdapterBursts()
{
    QFETCH(int, latencyMs);
    const int frames = 30;
    SimRig r(QStringList{"--pace", "byte", "--usb-latency", QString::number(latencyMs), "--max-frames",
                         QString::number(frames)});
    QVERIFY(r.isReady());
    const QList<TraceUnit> trace = streamToTheEnd(r, frames);
    QCOMPARE(trace.size(), qsizetype(frames));
    const Accounting a = account(trace, r.blocks(), r.beats());
    VERIFY_FRAMING(a);
    QCOMPARE(a.alone.size(), qsizetype(frames));
    VERIFY_LOG(r.logLines(), r.blocks(), a, trace);
    QVERIFY(r.console().link().isOpen());
    QCOMPARE(r.text("Label22"), QString());
}

namespace {

std::atomic<int> g_writes{0};
std::atomic<int> g_writesOnWindowThread{0};
QThread *g_windowThread = nullptr;

void countWrite()
{
    ++g_writes;
    if (QThread::currentThread() == g_windowThread)
        ++g_writesOnWindowThread;
}

// Every write to the log slowed to `ms` and counted, for as long as it lives.
struct SlowDisk {
    explicit SlowDisk(int ms)
    {
        g_writes = 0;
        g_writesOnWindowThread = 0;
        g_windowThread = QThread::currentThread();
        MeasurementLog::setWriteDelayForTesting(ms);
        MeasurementLog::setWriteHookForTesting(&countWrite);
    }
    ~SlowDisk()
    {
        MeasurementLog::setWriteHookForTesting(nullptr);
        MeasurementLog::setWriteDelayForTesting(0);
    }
};

qint64 longestGapMs(const QList<qint64> &beats)
{
    qint64 longest = 0;
    for (qsizetype i = 1; i < beats.size(); ++i)
        longest = std::max(longest, beats[i] - beats[i - 1]);
    return longest / 1000000;
}

} // namespace

void TestEndToEnd::slowDiskLosesNoReading()
{
    // Every write to the log takes 30 ms, as on a network home or a slow stick. The writes run
    // on the log's own thread, never on the window's, whose ticks frame the replies: at the
    // fastest speed every frame is read alone and logged, one for one with what the sensor sent.
    constexpr int kFrames = 120;
    SlowDisk disk(30);
    SimRig r(frameOptions({QStringLiteral("--max-frames"), QString::number(kFrames)}));
    QVERIFY(r.isReady());
    const QList<TraceUnit> trace = streamToTheEnd(r, kFrames);
    QCOMPARE(trace.size(), qsizetype(kFrames));
    const Accounting a = account(trace, r.blocks(), r.beats());
    VERIFY_FRAMING(a);
    const QStringList lines = r.logLines();
    VERIFY_LOG(lines, r.blocks(), a, trace);
    if (a.misframed == 0)
        QCOMPARE(lines.size(), qsizetype(kFrames));
    QVERIFY(g_writes > 0);
    QCOMPARE(g_writesOnWindowThread.load(), 0);
    qInfo("%d writes of 30 ms for %lld records; the window's loop paused %lld ms at most", g_writes.load(),
          qlonglong(lines.size()), qlonglong(longestGapMs(r.beats())));
    QCOMPARE(r.text("Label22"), QString());
}

void TestEndToEnd::endWaitsForTheWriter()
{
    // "结束" while records still wait for a very slow disk: the archive is named only once they
    // are all in it.
    SimRig r(frameOptions());
    QVERIFY(r.isReady());
    r.click("sudu5");
    r.click("LX_shuchu");
    TILT_TRY_VERIFY(r.console().log().writtenRecords() >= 5);
    SlowDisk disk(400);
    TILT_TRY_VERIFY(r.console().log().waitingRecords() >= 3);
    r.click("WJ_baocun");
    // The slow end can pass a minute: the name is the stamp's when "结束" was clicked or when
    // the last record was in.
    const auto stampedName = [&r] { return archiveNameFor(r.console().receiver().stampDate(), r.console().receiver().stampTime()); };
    const QString before = stampedName();
    const QString said = stderrOf([&r] { r.click("jieshu"); });
    const QString after = stampedName();
    QVERIFY(r.console().finished());
    const qint64 records = r.console().log().nextRecordNo() - 1;
    QCOMPARE(r.console().log().writtenRecords(), records);
    const QString kept = QStringLiteral("tilt-console: log kept as ") + r.home().path() + u'/';
    QVERIFY2(said.startsWith(kept) && said.endsWith(u'\n'), qPrintable(said));
    const QString name = said.mid(kept.size()).chopped(1);
    QVERIFY2(name == before || name == after, qPrintable(name + QStringLiteral(" is neither ") + before + QStringLiteral(" nor ") + after));
    const QString path = r.home().path() + u'/' + name;
    const QStringList lines = r.logLines(path);
    QCOMPARE(lines.size(), records);
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith(QStringLiteral("%1").arg(i + 1, -6) + QStringLiteral("X轴：")), qPrintable(lines[i]));
}

void TestEndToEnd::rescueWhenTheHomeIsGoneAtTheEnd()
{
    // The home goes away under the running console and a file takes its place: neither the log
    // nor the configuration folder can take the records at the end. The runtime folder does, in
    // the log's format, and standard error says where; the run still ends.
    QTemporaryDir runtime;
    QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    SimRig r(frameOptions());
    QVERIFY(r.isReady());
    r.click("sudu5");
    r.click("LX_shuchu");
    TILT_TRY_VERIFY(r.console().log().writtenRecords() >= 3);
    const QString home = r.home().path();
    const QString away = home + QStringLiteral(".away");
    QVERIFY(QDir().rename(home, away));
    {
        QFile blocker(home);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    TILT_TRY_VERIFY(r.console().log().writeFailing() && r.console().log().waitingRecords() >= 3);
    r.click("WJ_baocun");
    const QString said = stderrOf([&r] { r.click("jieshu"); });
    QVERIFY(r.console().finished());
    QVERIFY(QFile::remove(home));
    QVERIFY(QDir().rename(away, home));
    if (savedRuntime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", savedRuntime);

    const qint64 records = r.console().log().nextRecordNo() - 1;
    const qint64 written = r.console().log().writtenRecords();
    const QStringList rescued = QDir(runtime.path()).entryList(QDir::Files);
    QCOMPARE(rescued.size(), 1);
    QVERIFY2(rescued[0].startsWith(QStringLiteral("倾角数据记录 未写入 ")), qPrintable(rescued[0]));
    const QString rescuePath = runtime.path() + u'/' + rescued[0];
    QVERIFY2(said.contains(QStringLiteral("could not be written to the log; they are in ") + rescuePath), qPrintable(said));
    // The log holds records 1..written, the rescue file the rest: every record, once, in order.
    const QStringList head = r.logLines();
    const QStringList tail = r.logLines(rescuePath);
    QCOMPARE(head.size(), written);
    QCOMPARE(tail.size(), records - written);
    const QStringList all = head + tail;
    for (qsizetype i = 0; i < all.size(); ++i)
        QVERIFY2(all[i].startsWith(QStringLiteral("%1").arg(i + 1, -6) + QStringLiteral("X轴：")), qPrintable(all[i]));
}

void TestEndToEnd::logInPlainFormsOfTheLocale()
{
    // Whatever the locale writes its numbers and dates with, the log holds no "?" in their
    // place and the archive's name no direction mark (run under ar_EG.UTF-8 by ctest).
    SimRig r(frameOptions({QStringLiteral("--angles"), QStringLiteral("1.5,-0.25")}));
    QVERIFY(r.isReady());
    r.click("Danci");
    TILT_TRY_COMPARE(r.console().log().nextRecordNo(), 2);
    // The record's stamp is the receiver's minute when it came: this one, or the next when a
    // minute began before the end.
    const QString stampWhenIn = logged(r.console().receiver().stampDate()) + u' ' + r.console().receiver().stampTime();
    QVERIFY(r.waitUntilAllReceived(0, 1));
    r.click("WJ_baocun");
    r.click("jieshu");
    const QStringList files = QDir(r.home().path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    for (const QChar c : files[0])
        QVERIFY2(c.category() != QChar::Other_Format, qPrintable(files[0]));
    const QStringList lines = r.logLines(r.home().path() + u'/' + files[0]);
    QCOMPARE(lines.size(), 1);
    const QString date = logged(r.console().receiver().stampDate());
    QVERIFY2(!date.contains(u'?'), qPrintable(date));
    const QString angles = QStringLiteral("1     X轴：1.500  Y轴：-0.250  ").replace(u'.', logged(QLocale::system().decimalPoint()));
    QVERIFY2(lines[0] == angles + stampWhenIn || lines[0] == angles + date + u' ' + r.console().receiver().stampTime(),
             qPrintable(lines[0]));
    if (QLocale::system().decimalPoint() == QString(QChar(0x066B))) {
        // Arabic-Indic digits and the Arabic separator: their ASCII forms.
        QVERIFY2(lines[0].contains(QStringLiteral("X轴：1.500  Y轴：-0.250  ")), qPrintable(lines[0]));
        QVERIFY2(QRegularExpression(QStringLiteral("  \\d{1,2}/\\d{1,2}/\\d{4} \\d\\d:\\d\\d$")).match(lines[0]).hasMatch(),
                 qPrintable(lines[0]));
    }
}

void TestEndToEnd::trendExportMatchesTheTrace()
{
    // A short stream with damaged frames; the trend window's CSV holds every reading as the
    // simulator sent it: the angles with a point and three decimals whatever the locale.
    constexpr int kFrames = 30;
    SimRig r(frameOptions({QStringLiteral("--bad-checksum-rate"), QStringLiteral("0.2"), QStringLiteral("--max-frames"),
                           QString::number(kFrames)}));
    QVERIFY(r.isReady());
    const QDateTime started = QDateTime::currentDateTime().addMSecs(-1);
    r.click("sudu5");
    r.click("LX_shuchu");
    QVERIFY(r.waitUntilAllReceived(0, kFrames));
    const QDateTime ended = QDateTime::currentDateTime().addMSecs(1);
    const QList<TraceUnit> trace = r.sim().trace();
    const Accounting a = account(trace, r.blocks(), r.beats());
    VERIFY_FRAMING(a);
    if (a.misframed > 0)
        QSKIP("the loaded machine merged frames: the rows are not one frame each");

    r.window().openTrendWindow();
    TrendWindow *trend = r.window().trendWindow();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("趋势.csv"));
    bool done = false, ok = false;
    connect(trend, &TrendWindow::fileWritten, this, [&](bool written) {
        done = true;
        ok = written;
    });
    trend->exportCsvTo(path);
    TILT_TRY_VERIFY(done);
    QVERIFY(ok);

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray csv = f.readAll();
    QByteArray expected = csvHeader();
    const QList<QByteArray> rows = csv.split('\n');
    QCOMPARE(rows.size(), kFrames + 2);
    const QRegularExpression time(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d),"));
    QDateTime previous = started;
    for (int i = 0; i < kFrames; ++i) {
        const TraceUnit &u = trace[i];
        const auto *b = reinterpret_cast<const std::uint8_t *>(u.bytes.constData());
        // The time is the console's own: ISO 8601, in order, within the run.
        const QRegularExpressionMatch m = time.match(QString::fromUtf8(rows[i + 1]));
        QVERIFY2(m.hasMatch(), rows[i + 1].constData());
        const QDateTime at = QDateTime::fromString(m.captured(1), Qt::ISODateWithMs);
        QCOMPARE(at.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
        QVERIFY(at >= previous.addMSecs(-1) && at <= ended);
        previous = at;
        expected += m.captured(1).toUtf8() + ',' + QByteArray::number(i + 1) + ',' + QByteArray::number(b[3]) + ','
            + u.x.toUtf8() + ',' + u.y.toUtf8() + ',' + QByteArray::number((b[5] << 8) | b[6]) + ','
            + QByteArray::number((b[7] << 8) | b[8]) + ',' + (u.kind == TraceUnit::Kind::Bad ? '0' : '1') + ",\r\n";
    }
    QCOMPARE(csv, expected);
    QVERIFY(csv.contains(",0,\r\n"));
    QVERIFY(trend->message().contains(QString::number(kFrames)));
}

QTEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
