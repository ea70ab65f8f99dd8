// The measurement log: the record line, the archive name, and that no record is lost.
#include <QtTest>

#include "log/archivename.h"
#include "log/measurementlog.h"
#include "log/recordformat.h"

#include <QTemporaryDir>

using namespace tilt;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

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
    void recordNumbersPastThirtyTwoBitsKeepSixCharacters();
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
    QTest::newRow("seven digits keep six") << qint64(1234567) << "0.123" << "-1.250" << QByteArray("123456") + rest;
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
    QCOMPARE(readAll(dir.path() + u'/' + name), QByteArray("old"));
    QVERIFY(readAll(r.path).startsWith("1     X"));
}

void TestLog::createEmptiesALeftoverLog()
{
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
        const QList<QByteArray> lines = readAll(r.path).split('\n');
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
    QVERIFY(log.create());
    QVERIFY(log.append("0.001", "0.000", "d", "t"));

    // The folder goes away, then a file takes its place: records are kept in memory.
    QVERIFY(QDir(home).removeRecursively());
    QVERIFY(!log.append("0.002", "0.000", "d", "t"));
    {
        QFile blocker(home);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    QVERIFY(!log.append("0.003", "0.000", "d", "t"));
    QCOMPARE(log.pendingRecords(), 2);

    // The folder comes back: the next append writes the kept records first, in order.
    QVERIFY(QFile::remove(home));
    QVERIFY(QDir().mkpath(home));
    QVERIFY(log.append("0.004", "0.000", "d", "t"));
    QCOMPARE(log.pendingRecords(), 0);
    const QList<QByteArray> lines = readAll(log.workingPath()).split('\n');
    QCOMPARE(lines.size(), 4); // three records and the empty rest after the last CR LF
    QVERIFY(lines[0].startsWith("2     X"));
    QVERIFY(lines[0].contains("0.002"));
    QVERIFY(lines[1].startsWith("3     X"));
    QVERIFY(lines[2].startsWith("4     X"));
    QVERIFY(lines[2].contains("0.004"));
}

void TestLog::failingFinishLeavesLog()
{
    // A log folder that refuses the rename: the run still ends and the log stays put.
    QTemporaryDir base;
    const QString home = base.path() + QStringLiteral("/gone");
    QVERIFY(QDir().mkpath(home));
    MeasurementLog log(home, QStringLiteral("倾角数据记录.txt"));
    QVERIFY(log.create());
    QVERIFY(QDir(home).removeRecursively());
    QVERIFY(!log.append("1.000", "1.000", "d", "t"));
    log.markKeep();
    const auto r = log.finish(QStringLiteral("d"), QStringLiteral("t"));
    QCOMPARE(r.outcome, MeasurementLog::Outcome::LeftInPlace);
    QCOMPARE(r.unwritten, 1);
}

void TestLog::recordNumbersPastThirtyTwoBitsKeepSixCharacters()
{
    QTemporaryDir dir;
    MeasurementLog log(dir.path(), QStringLiteral("倾角数据记录.txt"));
    QVERIFY(log.create());
    QCOMPARE(log.nextRecordNo(), 1);
    // The number field shows the first six characters of a number past 2^31 as of any other.
    QCOMPARE(tilt::recordLine(qint64(1) << 31, "0", "0", "d", "t").left(6), QByteArray("214748"));
    QCOMPARE(tilt::recordLine((qint64(1) << 31) + 1, "0", "0", "d", "t").left(6), QByteArray("214748"));
}

QTEST_APPLESS_MAIN(TestLog)
#include "tst_log.moc"
