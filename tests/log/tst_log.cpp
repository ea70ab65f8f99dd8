// The measurement log: the record line, the archive name, and that no record is lost.
#include <QtTest>

#include "log/archivename.h"
#include "log/measurementlog.h"
#include "log/recordformat.h"
#include "log/workinglog.h"
#include "tests/fixtures/filelines.h"
#include "tests/fixtures/filesizelimit.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>

using namespace tilt;
using tilt::test::fileBytes;

class TestLog : public QObject {
    Q_OBJECT
private slots:
    void recordLine_data();
    void recordLine();
    void archiveName_data();
    void archiveName();
    void takenNamesAreNeverReplaced();
    void createEmptiesALeftoverLog();
    void finishKeepsOrDeletes_data();
    void finishKeepsOrDeletes();
    void vanishedFolderLosesNothing();
    void failingFinishLeavesLog();
    void damagedRecordIsMarked();
    void charactersGbkCannotHold_data();
    void charactersGbkCannotHold();
    void writerDoesNotHoldUpTheAppender();
    void cutWriteGoesOnWhereItStopped();
    void cutRecordGoesWholeToTheRescueFile();
    void reportsOnChangesOnly();
    void holdSpillsTheOldestInOrder();
    void failingWritesTriedOnlyOnTheirOwnTime();
    void rescueNeverThroughALink_data();
    void rescueNeverThroughALink();
    void switchToKeepsOrderAcrossFiles();
    void rescueFileTakesWhatTheLogCannot();
    void workingNameHeldAndLeftoversKept();
    void staleAndForeignLocksTakenOver();
};

void TestLog::recordLine_data()
{
    QTest::addColumn<qint64>("recordNo");
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");
    QTest::addColumn<QByteArray>("expected"); // GBK
    const QByteArray rest = toGbk(QStringLiteral("X轴：0.123  Y轴：-1.250  2006-7-3 14:05\r\n"));
    QTest::newRow("record 1") << qint64(1) << "0.123" << "-1.250" << QByteArray("1     ") + rest;
    QTest::newRow("six digits") << qint64(123456) << "0.123" << "-1.250" << QByteArray("123456") + rest;
    QTest::newRow("999999") << qint64(999999) << "0.123" << "-1.250" << QByteArray("999999") + rest;
    // Longer numbers were cut to their first six characters, which repeated numbers from
    // 1,000,000 on (1,000,000 to 1,000,009 all read 100000): they are written whole now.
    QTest::newRow("1000000 whole") << qint64(1000000) << "0.123" << "-1.250" << QByteArray("1000000") + rest;
    QTest::newRow("1000009 whole") << qint64(1000009) << "0.123" << "-1.250" << QByteArray("1000009") + rest;
    QTest::newRow("past 2^31 whole") << (qint64(1) << 31) << "0.123" << "-1.250" << QByteArray("2147483648") + rest;
}

void TestLog::recordLine()
{
    QFETCH(qint64, recordNo);
    QFETCH(QString, x);
    QFETCH(QString, y);
    QFETCH(QByteArray, expected);
    const QByteArray line = tilt::recordLine(recordNo, x, y, QStringLiteral("2006-7-3"), QStringLiteral("14:05"));
    QCOMPARE(line, expected);
    // "X轴：" in GBK, byte for byte: X, D6 E1, A3 BA.
    QVERIFY(line.contains(QByteArray::fromHex("58D6E1A3BA")));
}

void TestLog::archiveName_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("name");
    QTest::newRow("dated") << "2006-7-3" << "14:05" << QStringLiteral("倾角数据记录 2006-7-3 14.05.txt");
    QTest::newRow("poller never ran") << "" << "" << QStringLiteral("倾角数据记录  ..txt");
    QTest::newRow("slashes") << "2006/7/3" << "09:05" << QStringLiteral("倾角数据记录 2006-7-3 09.05.txt");
    QTest::newRow("other forbidden") << "a\\b:c*d?e\"f<g>h|i" << "10.30" << QStringLiteral("倾角数据记录 a-b-c-d-e-f-g-h-i 10.30.txt");
    // An Arabic short date puts a right-to-left mark before each slash: never in a name.
    QTest::newRow("direction marks") << QString::fromUtf16(u"\u0662\u0662\u200F/\u0661\u0662\u200F/\u0662\u0660\u0662\u0666")
                                     << "14:05" << QString::fromUtf16(u"倾角数据记录 \u0662\u0662-\u0661\u0662-\u0662\u0660\u0662\u0666 14.05.txt");
}

void TestLog::archiveName()
{
    QFETCH(QString, date);
    QFETCH(QString, time);
    QFETCH(QString, name);
    QCOMPARE(tilt::archiveName(date, time), name);
}

void TestLog::takenNamesAreNeverReplaced()
{
    QTemporaryDir dir;
    const QString name = tilt::archiveName(QStringLiteral("2006-7-3"), QStringLiteral("14:05"));
    QCOMPARE(freeArchivePath(dir.path(), name), dir.path() + u'/' + name);
    for (const QString &taken : {name, QStringLiteral("倾角数据记录 2006-7-3 14.05 (2).txt")}) {
        QFile f(dir.path() + u'/' + taken);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    QCOMPARE(freeArchivePath(dir.path(), name),
             dir.path() + QStringLiteral("/倾角数据记录 2006-7-3 14.05 (3).txt"));

    // The archive takes the free name, and the earlier files keep what they held.
    MeasurementLog log(dir.path(), QStringLiteral("倾角数据记录.txt"));
    QVERIFY(log.create());
    QVERIFY(log.append("1.000", "2.000", "2006-7-3", "14:05"));
    log.markKeep();
    const MeasurementLog::Result r = log.finish(QStringLiteral("2006-7-3"), QStringLiteral("14:05"));
    QCOMPARE(r.outcome, MeasurementLog::Outcome::Archived);
    QVERIFY(r.path.endsWith(QStringLiteral(" (3).txt")));
    QCOMPARE(fileBytes(dir.path() + u'/' + name), QByteArray("old"));
    QVERIFY(fileBytes(r.path).startsWith("1     X"));
}

void TestLog::createEmptiesALeftoverLog()
{
    // create() empties what it finds; the console's start never lets it find records, for the
    // working log's claim moves a leftover that holds any out of the way first (below).
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/倾角数据记录.txt");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("left behind by a close-box exit\r\n");
    }
    MeasurementLog log(dir.path(), QStringLiteral("倾角数据记录.txt"));
    QVERIFY(log.create());
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(QFileInfo(path).size(), 0);
}

void TestLog::finishKeepsOrDeletes_data()
{
    QTest::addColumn<bool>("keep");
    QTest::addColumn<int>("records");
    QTest::newRow("kept") << true << 2;
    QTest::newRow("kept, empty") << true << 0;
    QTest::newRow("deleted with records") << false << 2;
}

void TestLog::finishKeepsOrDeletes()
{
    QFETCH(bool, keep);
    QFETCH(int, records);
    QTemporaryDir dir;
    MeasurementLog log(dir.path(), QStringLiteral("倾角数据记录.txt"));
    QVERIFY(log.create());
    for (int i = 0; i < records; ++i)
        QVERIFY(log.append(QString::number(i), "0.000", "2006-7-3", "14:05"));
    if (keep)
        log.markKeep();
    const auto r = log.finish(QStringLiteral("2006-7-3"), QStringLiteral("14:05"));
    QVERIFY(!QFileInfo::exists(log.workingPath()));
    if (keep) {
        QCOMPARE(r.outcome, MeasurementLog::Outcome::Archived);
        QCOMPARE(r.path, dir.path() + QStringLiteral("/倾角数据记录 2006-7-3 14.05.txt"));
        const QList<QByteArray> lines = fileBytes(r.path).split('\n');
        QCOMPARE(lines.size(), records + 1);
        if (records > 0) {
            QVERIFY(lines[0].startsWith("1     X"));
            QVERIFY(lines[1].startsWith("2     X"));
        }
    } else {
        QCOMPARE(r.outcome, MeasurementLog::Outcome::Deleted);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 0);
    }
}

void TestLog::vanishedFolderLosesNothing()
{
    QTemporaryDir base;
    const QString home = base.path() + QStringLiteral("/home");
    QVERIFY(QDir().mkpath(home));
    MeasurementLog log(home, QStringLiteral("倾角数据记录.txt"));
    QSignalSpy progress(&log, &MeasurementLog::progress);
    QVERIFY(log.create());
    QVERIFY(log.append("0.001", "0.000", "d", "t"));
    QVERIFY(log.drain());

    // The folder goes away, then a file takes its place: records are held in memory, and the
    // owner learns it from the writer's report, without asking.
    QVERIFY(QDir(home).removeRecursively());
    QVERIFY(log.append("0.002", "0.000", "d", "t"));
    QTRY_VERIFY(log.writeFailing());
    QVERIFY(progress.size() > 0);
    {
        QFile blocker(home);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    QVERIFY(log.append("0.003", "0.000", "d", "t"));
    QVERIFY(!log.drain());
    QCOMPARE(log.waitingRecords(), 2);
    QCOMPARE(log.writtenRecords(), 1);

    // The folder comes back: the writer tries again on its own, held records first, in order.
    QVERIFY(QFile::remove(home));
    QVERIFY(QDir().mkpath(home));
    QTRY_VERIFY_WITH_TIMEOUT(!log.writeFailing(), 10000);
    QVERIFY(log.append("0.004", "0.000", "d", "t"));
    QVERIFY(log.drain());
    QCOMPARE(log.waitingRecords(), 0);
    const QList<QByteArray> lines = fileBytes(log.workingPath()).split('\n');
    QCOMPARE(lines.size(), 4); // three records and the empty rest after the last CR LF
    QVERIFY(lines[0].startsWith("2     X"));
    QVERIFY(lines[0].contains("0.002"));
    QVERIFY(lines[1].startsWith("3     X"));
    QVERIFY(lines[2].startsWith("4     X"));
    QVERIFY(lines[2].contains("0.004"));
}

void TestLog::failingFinishLeavesLog()
{
    // A log folder that refuses the rename: the run still ends and the log stays put; the
    // record it could not take is rescued.
    QTemporaryDir base;
    const QString home = base.path() + QStringLiteral("/gone");
    QVERIFY(QDir().mkpath(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base.path() + QStringLiteral("/config")));
    MeasurementLog log(home, QStringLiteral("倾角数据记录.txt"));
    QVERIFY(log.create());
    QVERIFY(QDir(home).removeRecursively());
    QVERIFY(log.append("1.000", "1.000", "d", "t"));
    log.markKeep();
    const auto r = log.finish(QStringLiteral("d"), QStringLiteral("t"));
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(r.outcome, MeasurementLog::Outcome::LeftInPlace);
    QCOMPARE(r.unwritten, 1);
    QVERIFY(r.rescuePath.startsWith(base.path() + QStringLiteral("/config/")));
    QVERIFY(fileBytes(r.rescuePath).startsWith("1     X"));
    // Nothing is taken once the log is finished; the number is not given again.
    QVERIFY(!log.append("2.000", "2.000", "d", "t"));
    QCOMPARE(log.droppedRecords(), 1);
}

void TestLog::damagedRecordIsMarked()
{
    const QByteArray sound = tilt::recordLine(7, "0.123", "-1.250", "2006-7-3", "14:05");
    const QByteArray damaged = tilt::recordLine(7, "0.123", "-1.250", "2006-7-3", "14:05", true);
    // The mark goes after the time, before CR LF; the rest of the line is the sound one.
    QCOMPARE(damaged, sound.chopped(2) + toGbk(QStringLiteral("  校验错误")) + "\r\n");
    QCOMPARE(fromGbk(damaged), QStringLiteral("7     X轴：0.123  Y轴：-1.250  2006-7-3 14:05  校验错误\r\n"));
}

void TestLog::charactersGbkCannotHold_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("x");
    QTest::addColumn<QByteArray>("expected"); // the line from the date on
    // ar_EG: Arabic-Indic digits, a right-to-left mark before each slash, U+066B as separator.
    QTest::newRow("ar_EG") << QString::fromUtf16(u"\u0662\u0662\u200F/\u0661\u0662\u200F/\u0662\u0660\u0662\u0666")
                           << QString::fromUtf16(u"1\u066B250") << QByteArray("22/12/2026 14:05\r\n");
    // fa_IR: extended Arabic-Indic digits.
    QTest::newRow("fa_IR") << QString::fromUtf16(u"\u06F2\u06F0\u06F2\u06F6/\u06F1\u06F2/\u06F2\u06F2")
                           << QString::fromUtf16(u"1\u066B250") << QByteArray("2026/12/22 14:05\r\n");
    // Characters GBK holds stay as they are: the Chinese date, a comma as the separator.
    QTest::newRow("zh_CN") << "2026/12/22" << "1.250" << QByteArray("2026/12/22 14:05\r\n");
    QTest::newRow("de_DE") << "22.12.26" << "1,250" << QByteArray("22.12.26 14:05\r\n");
    QTest::newRow("fullwidth held") << QString::fromUtf16(u"２０２６年") << "1.250" << toGbk(QString::fromUtf16(u"２０２６年 14:05\r\n"));
    QTest::newRow("no ASCII form") << QString::fromUtf16(u"\u0E3F") << "1.250" << QByteArray("? 14:05\r\n");
}

void TestLog::charactersGbkCannotHold()
{
    QFETCH(QString, date);
    QFETCH(QString, x);
    QFETCH(QByteArray, expected);
    const QByteArray line = tilt::recordLine(1, x, "0.000", date, "14:05");
    QVERIFY2(line.endsWith("  " + expected), line.constData());
    const QString xAscii = x.contains(u'\u066B') ? QStringLiteral("1.250") : x;
    QVERIFY(line.startsWith(toGbk(QStringLiteral("1     X轴：") + xAscii + QStringLiteral("  Y轴：0.000  "))));
}

void TestLog::writerDoesNotHoldUpTheAppender()
{
    // Every write waits 2 s, as on a stalled network home: appending never waits for it, and
    // drain() does, with every record in order.
    QTemporaryDir dir;
    MeasurementLog log(dir.path(), QStringLiteral("倾角数据记录.txt"));
    QVERIFY(log.create());
    MeasurementLog::setWriteDelayForTesting(2000);
    for (int i = 1; i <= 5; ++i)
        QVERIFY(log.append(QString::number(i), "0.000", "d", "t"));
    QCOMPARE(log.waitingRecords(), 5);
    QCOMPARE(QFileInfo(log.workingPath()).size(), 0);
    QVERIFY(log.drain());
    MeasurementLog::setWriteDelayForTesting(0);
    QCOMPARE(log.writtenRecords(), 5);
    const QList<QByteArray> lines = fileBytes(log.workingPath()).split('\n');
    QCOMPARE(lines.size(), 6);
    for (int i = 0; i < 5; ++i)
        QVERIFY(lines[i].startsWith(QByteArray::number(i + 1) + toGbk(QStringLiteral("     X轴：")) + QByteArray::number(i + 1)));
}

void TestLog::cutWriteGoesOnWhereItStopped()
{
    // A file size limit cuts the third record short, as a disk that fills up mid-write does:
    // the bytes that reached the file are not written again, and the rest follows once the
    // file takes more.
    QTemporaryDir dir;
    MeasurementLog log(dir.path(), QStringLiteral("log.txt"));
    QVERIFY(log.create());
    const qsizetype lineSize = tilt::recordLine(1, "0.001", "0.000", "d", "t").size();
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cut = saved;
    cut.rlim_cur = rlim_t(2 * lineSize + 10);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &cut), 0);
    for (int i = 1; i <= 3; ++i)
        QVERIFY(log.append(QStringLiteral("0.00%1").arg(i), "0.000", "d", "t"));
    const bool drained = log.drain();
    const qint64 sizeWhileCut = QFileInfo(log.workingPath()).size();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY(!drained);
    QCOMPARE(sizeWhileCut, 2 * lineSize + 10);
    QCOMPARE(log.writtenRecords(), 2);
    QVERIFY(log.append("0.004", "0.000", "d", "t"));
    QVERIFY(log.drain());
    const QList<QByteArray> lines = fileBytes(log.workingPath()).split('\n');
    QCOMPARE(lines.size(), 5);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(lines[i] + '\n', tilt::recordLine(i + 1, QStringLiteral("0.00%1").arg(i + 1), "0.000", "d", "t"));
}

void TestLog::cutRecordGoesWholeToTheRescueFile()
{
    // The disk fills in the middle of the third record while the hold is full: the record goes
    // to the rescue file whole, its head cut off the log again, and once the disk has room
    // the records after it follow whole records in the log. Only whole records in either file.
    QTemporaryDir base;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base.path() + QStringLiteral("/config")));
    MeasurementLog log(base.path(), QStringLiteral("log.txt"));
    QVERIFY(log.create());
    log.setHoldLimit(1);
    const auto line = [](int n) { return tilt::recordLine(n, QString::number(n), "0.000", "d", "t"); };
    {
        tilt::test::FileSizeLimit limit(2 * line(1).size() + 10);
        for (int n = 1; n <= 4; ++n)
            QVERIFY(log.append(QString::number(n), "0.000", "d", "t"));
        QVERIFY(!log.drain());
    }
    QCOMPARE(log.spilledRecords(), 1);
    // The writer tries again before the next record comes: one coming while it still takes
    // the disk for full would push record 4 to the rescue file too.
    QVERIFY(log.drain());
    QVERIFY(log.append("5", "0.000", "d", "t"));
    QVERIFY(log.drain());
    const MeasurementLog::Result r = log.close();
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(r.unwritten, 0);
    QCOMPARE(fileBytes(log.workingPath()), line(1) + line(2) + line(4) + line(5));
    QCOMPARE(fileBytes(r.rescuePath), line(3));
}

void TestLog::reportsOnChangesOnly()
{
    // An owner that asks for reports on changes only reads the writer's counts at once, and
    // hears progress() when writes start and stop failing, not for every write.
    QTemporaryDir base;
    const QString home = base.path() + QStringLiteral("/home");
    QVERIFY(QDir().mkpath(home));
    MeasurementLog log(home, QStringLiteral("log.txt"));
    log.setReports(MeasurementLog::Reports::Changes);
    QSignalSpy progress(&log, &MeasurementLog::progress);
    QVERIFY(log.create());
    // Waits without a turn of the event loop: the counts come from the writer itself, and the
    // reports of a change still to come must not be taken for old ones.
    const auto waitFor = [](const auto &done) {
        QDeadlineTimer deadline(10000);
        while (!done() && !deadline.hasExpired())
            QThread::msleep(5);
        return done();
    };
    for (int i = 1; i <= 3; ++i)
        QVERIFY(log.append(QString::number(i), "0.000", "d", "t"));
    QVERIFY(waitFor([&] { return log.writtenRecords() == 3; }));
    QCOMPARE(log.waitingRecords(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(progress.size(), 0);

    QVERIFY(QDir(home).removeRecursively());
    QVERIFY(log.append("4", "0.000", "d", "t"));
    QVERIFY(waitFor([&] { return log.writeFailing(); }));
    QCOMPARE(log.waitingRecords(), 1);
    QTRY_COMPARE(progress.size(), 1);
    QVERIFY(QDir().mkpath(home));
    QVERIFY(waitFor([&] { return !log.writeFailing(); }));
    QTRY_COMPARE(progress.size(), 2);
    QCOMPARE(log.writtenRecords(), 4);
    QVERIFY(fileBytes(log.workingPath()).startsWith("4     X"));
}

void TestLog::holdSpillsTheOldestInOrder()
{
    // The folder is gone: past the hold's bound the oldest records go to the rescue file, in
    // order; when the folder comes back what is still held goes into the log, in order, and
    // the log's numbers show the gap.
    QTemporaryDir base;
    const QString home = base.path() + QStringLiteral("/home");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base.path() + QStringLiteral("/config")));
    const auto openFiles = [] { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size(); };
    const qsizetype filesBefore = openFiles();
    MeasurementLog log(home, QStringLiteral("log.txt"));
    log.setHoldLimit(5);
    for (int n = 1; n <= 12; ++n)
        QVERIFY(log.append(QString::number(n), "0", "d", "t"));
    QVERIFY(!log.drain());
    QCOMPARE(log.spilledRecords(), 7);
    QCOMPARE(log.waitingRecords(), 5);
    QCOMPARE(log.droppedRecords(), 0);
    const QString rescue = log.rescuePath();
    QVERIFY(rescue.startsWith(base.path() + QStringLiteral("/config/")));
    // More spill to the same file.
    QVERIFY(log.append("13", "0", "d", "t"));
    QVERIFY(!log.drain());
    QCOMPARE(log.spilledRecords(), 8);
    QCOMPARE(log.rescuePath(), rescue);

    QVERIFY(QDir().mkpath(home));
    // The held records reach the log before the next one comes: appended while five are still
    // held, it would push the oldest of them to the rescue file too, if the writer had not yet
    // looked again.
    QVERIFY(log.drain());
    QVERIFY(log.append("14", "0", "d", "t"));
    QVERIFY(log.drain());
    const auto r = log.close();
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(r.unwritten, 0);
    QCOMPARE(r.spilled, 8);
    QCOMPARE(r.rescuePath, rescue);
    QCOMPARE(openFiles(), filesBefore); // the rescue file is closed with the log
    const auto numbers = [](const QByteArray &bytes) {
        QList<int> out;
        for (const QByteArray &line : bytes.split('\n'))
            if (!line.isEmpty())
                out << line.left(6).trimmed().toInt();
        return out;
    };
    QCOMPARE(numbers(fileBytes(rescue)), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    QCOMPARE(numbers(fileBytes(log.workingPath())), (QList<int>{9, 10, 11, 12, 13, 14}));
}

namespace {
std::atomic<int> g_tries{0};
} // namespace

void TestLog::failingWritesTriedOnlyOnTheirOwnTime()
{
    // While the folder is gone, a new record is held without a try of its own: the writer
    // tries on its own time (here never) and when a drain asks.
    QTemporaryDir base;
    MeasurementLog::setRetryIntervalForTesting(24 * 3600 * 1000);
    MeasurementLog::setWriteHookForTesting([] { ++g_tries; });
    g_tries = 0;
    MeasurementLog log(base.path() + QStringLiteral("/gone"), QStringLiteral("log.txt"));
    for (int n = 1; n <= 2000; ++n)
        QVERIFY(log.append(QString::number(n), "0", "d", "t"));
    QVERIFY(!log.drain());
    const int afterDrain = g_tries;
    QVERIFY(!log.drain());
    const int tries = g_tries;
    MeasurementLog::setWriteHookForTesting(nullptr);
    MeasurementLog::setRetryIntervalForTesting(1000);
    QVERIFY2(afterDrain <= 2, qPrintable(QString::number(afterDrain)));
    QCOMPARE(tries, afterDrain + 1);
    QCOMPARE(log.waitingRecords(), 2000);
    QVERIFY(QDir().mkpath(base.path() + QStringLiteral("/gone")));
    QVERIFY(log.drain());
    QCOMPARE(fileBytes(log.workingPath()).count('\n'), 2000);
}

void TestLog::rescueNeverThroughALink_data()
{
    QTest::addColumn<QString>("planted"); // what stands under the rescue file's name
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("a file") << "file";
}

void TestLog::rescueNeverThroughALink()
{
    // Whatever stands under the rescue file's name in its folder (the temporary folder is
    // shared with other users) is left alone, and the next free name takes the rescue.
    QFETCH(QString, planted);
    QTemporaryDir dir;
    const QString blocked = dir.filePath("blocked");
    const QString shared = dir.filePath("shared");
    const QString victim = dir.filePath("victim");
    QVERIFY(QFile(blocked).open(QIODevice::WriteOnly));
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(QFile::setPermissions(shared, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (planted == u"link")
        QVERIFY(QFile(victim).open(QIODevice::WriteOnly));
    // Both minutes around the close: the name carries the minute.
    const QDateTime now = QDateTime::currentDateTime();
    for (const QDateTime &t : {now, now.addSecs(60)}) {
        const QString at = shared + u'/' + archiveNameAt(t, QString::fromUtf16(kUnwrittenWord));
        if (planted == u"file") {
            QFile f(at);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("other\n");
        } else {
            QVERIFY(QFile::link(victim, at));
        }
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocked));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(shared));
    MeasurementLog log(QStringLiteral("/dev"), QStringLiteral("full"));
    QVERIFY(log.append("0.500", "-0.500", "2006-7-3", "14:05"));
    const auto r = log.close();
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(r.unwritten, 1);
    QCOMPARE(QFileInfo(r.rescuePath).absolutePath(), shared);
    QVERIFY2(r.rescuePath.endsWith(u" (2).txt"), qPrintable(r.rescuePath));
    QVERIFY(!QFileInfo(r.rescuePath).isSymLink());
    QCOMPARE(fileBytes(r.rescuePath), tilt::recordLine(1, "0.500", "-0.500", "2006-7-3", "14:05"));
    QCOMPARE(QFileInfo(r.rescuePath).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    QVERIFY(planted != u"dangling" || !QFileInfo::exists(victim));
    QVERIFY(planted != u"link" || fileBytes(victim).isEmpty());
}

void TestLog::switchToKeepsOrderAcrossFiles()
{
    QTemporaryDir dir;
    MeasurementLog log(dir.path(), QStringLiteral("a.txt"));
    QVERIFY(log.append("1", "0", "d", "t"));
    log.switchTo(dir.path(), QStringLiteral("b.txt"));
    QVERIFY(log.append("2", "0", "d", "t"));
    QVERIFY(log.append("3", "0", "d", "t"));
    QVERIFY(log.drain());
    QVERIFY(fileBytes(dir.filePath("a.txt")).startsWith("1     X"));
    const QByteArray b = fileBytes(dir.filePath("b.txt"));
    QVERIFY(b.startsWith("2     X"));
    QCOMPARE(b.count('\n'), 2);
}

void TestLog::rescueFileTakesWhatTheLogCannot()
{
    // The configuration folder cannot be made (a file stands where it would go): the runtime
    // folder takes the rescue, in the log's format.
    QTemporaryDir dir;
    const QString blocked = dir.filePath("blocked");
    const QString runtime = dir.filePath("runtime");
    QVERIFY(QFile(blocked).open(QIODevice::WriteOnly));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocked));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    MeasurementLog log(QStringLiteral("/dev"), QStringLiteral("full"));
    QVERIFY(log.append("0.500", "-0.500", "2006-7-3", "14:05", true));
    QVERIFY(log.append("0.600", "-0.600", "2006-7-3", "14:05"));
    const auto r = log.close();
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(r.unwritten, 2);
    QCOMPARE(QFileInfo(r.rescuePath).absolutePath(), runtime);
    QVERIFY(QFileInfo(r.rescuePath).fileName().startsWith(QStringLiteral("倾角数据记录 未写入 ")));
    QCOMPARE(fileBytes(r.rescuePath), tilt::recordLine(1, "0.500", "-0.500", "2006-7-3", "14:05", true)
                                        + tilt::recordLine(2, "0.600", "-0.600", "2006-7-3", "14:05"));
}

void TestLog::workingNameHeldAndLeftoversKept()
{
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("倾角数据记录.txt"));
    const QDateTime changed(QDate(2026, 12, 22), QTime(14, 5));
    const auto leaveBehind = [&](const QString &path, const QByteArray &records) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(records);
        QVERIFY(f.flush());
        QVERIFY(f.setFileTime(changed, QFileDevice::FileModificationTime));
    };
    leaveBehind(first, "1     left by a run killed mid-stream\r\n");
    // An earlier leftover of the same minute already took the first name.
    const QString keptName = archiveNameAt(changed, QStringLiteral("未结束"));
    leaveBehind(dir.filePath(keptName), "older\r\n");

    WorkingLogClaim a(dir.path());
    a.claim();
    QVERIFY(a.isHeld());
    QCOMPARE(a.fileName(), QStringLiteral("倾角数据记录.txt"));
    QCOMPARE(a.leftovers().size(), 1);
    QCOMPARE(a.leftovers()[0].keptAs, dir.filePath(keptName.chopped(4) + QStringLiteral(" (2).txt")));
    QCOMPARE(fileBytes(a.leftovers()[0].keptAs), QByteArray("1     left by a run killed mid-stream\r\n"));
    QCOMPARE(fileBytes(dir.filePath(keptName)), QByteArray("older\r\n"));
    QVERIFY(!QFileInfo::exists(first));

    // A second console takes the next name and never touches the held log.
    leaveBehind(first, "records of the running console\r\n");
    WorkingLogClaim b(dir.path());
    b.claim();
    QVERIFY(b.isHeld());
    QCOMPARE(b.fileName(), QStringLiteral("倾角数据记录 (2).txt"));
    QVERIFY(b.leftovers().isEmpty());
    QCOMPARE(b.holders().size(), 1);
    QCOMPARE(b.holders()[0].fileName, QStringLiteral("倾角数据记录.txt"));
    QCOMPARE(b.holders()[0].pid, QCoreApplication::applicationPid());
    QCOMPARE(fileBytes(first), QByteArray("records of the running console\r\n"));
    WorkingLogClaim c(dir.path());
    c.claim();
    QCOMPARE(c.fileName(), QStringLiteral("倾角数据记录 (3).txt"));

    // The first console ends without "结束" and a new one starts: it keeps the log the first
    // left, and the other consoles' logs stay theirs.
    leaveBehind(dir.filePath(b.fileName()), "records of the second console\r\n");
    a.release();
    WorkingLogClaim d(dir.path());
    d.claim();
    QCOMPARE(d.fileName(), QStringLiteral("倾角数据记录.txt"));
    QCOMPARE(d.leftovers().size(), 1);
    QCOMPARE(fileBytes(d.leftovers()[0].keptAs), QByteArray("records of the running console\r\n"));
    QCOMPARE(fileBytes(dir.filePath(b.fileName())), QByteArray("records of the second console\r\n"));

    // Something that is no log stands on the first name: it is left alone, the next name taken.
    QTemporaryDir other;
    QVERIFY(QDir().mkpath(other.filePath(QStringLiteral("倾角数据记录.txt"))));
    WorkingLogClaim e(other.path());
    e.claim();
    QVERIFY(e.isHeld());
    QCOMPARE(e.fileName(), QStringLiteral("倾角数据记录 (2).txt"));
    QVERIFY(QFileInfo(other.filePath(QStringLiteral("倾角数据记录.txt"))).isDir());
}

void TestLog::staleAndForeignLocksTakenOver()
{
    QTemporaryDir dir;
    const QString name = QStringLiteral("倾角数据记录.txt");
    const QString lockPath = WorkingLogClaim::lockPath(dir.path(), name);
    // The lock of a console that is gone: a process that ran and ended.
    QProcess gone;
    gone.start(QStringLiteral("true"));
    QVERIFY(gone.waitForFinished());
    const qint64 deadPid = gone.processId() ? gone.processId() : 999999;
    const auto writeLock = [&](const QByteArray &content) {
        QFile f(lockPath);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        QVERIFY(f.flush());
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    };
    writeLock(QByteArray::number(deadPid) + "\ntilt-console\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    {
        WorkingLogClaim claim(dir.path());
        claim.claim();
        QVERIFY(claim.isHeld());
        QCOMPARE(claim.fileName(), name);
        QVERIFY(claim.foreignLocks().isEmpty());
    }
    // A lock file that no console wrote: taken over, and said so.
    writeLock("not a lock\n");
    WorkingLogClaim claim(dir.path());
    claim.claim();
    QVERIFY(claim.isHeld());
    QCOMPARE(claim.fileName(), name);
    QCOMPARE(claim.foreignLocks(), QStringList{lockPath});
    QVERIFY(claim.stuckLocks().isEmpty());
    claim.release();

    // A folder in the lock's place cannot be taken over: said so once, not as taken over, and
    // the records under the name it guards stay where they are.
    QVERIFY(QDir().mkpath(lockPath));
    const std::filesystem::path lockDir(QFile::encodeName(lockPath).toStdString());
    std::filesystem::last_write_time(lockDir, std::filesystem::last_write_time(lockDir) - std::chrono::minutes(1));
    QFile left(dir.filePath(name));
    QVERIFY(left.open(QIODevice::WriteOnly));
    left.write("1     records\r\n");
    left.close();
    WorkingLogClaim stuck(dir.path());
    stuck.claim();
    QVERIFY(stuck.isHeld());
    QCOMPARE(stuck.fileName(), QStringLiteral("倾角数据记录 (2).txt"));
    QVERIFY(stuck.foreignLocks().isEmpty());
    QCOMPARE(stuck.stuckLocks(), QStringList{lockPath});
    QVERIFY(stuck.leftovers().isEmpty());
    QCOMPARE(fileBytes(dir.filePath(name)), QByteArray("1     records\r\n"));
}

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
