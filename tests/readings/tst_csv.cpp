// The CSV of the readings: the row, the header, and that a reopened file is continued.
#include <QtTest>

#include "readings/csvwriter.h"

#include <QTemporaryDir>
#include <QTimeZone>

using namespace tilt;

// Lets QtTest store a Reading in a data column and QFETCH take it out again. The macro has to
// stand outside any namespace, hence the qualified name.
Q_DECLARE_METATYPE(tilt::Reading)

class TestCsv : public QObject {
    Q_OBJECT
private slots:
    void row_data();
    void row();
    void headerOnlyOnceAcrossReopen();
    void unwritableFileSaysSo();
};

void TestCsv::row_data()
{
    QTest::addColumn<Reading>("reading");
    QTest::addColumn<QByteArray>("expected");

    const QDate day(2026, 12, 22);
    Reading sound;
    sound.recordNo = 1;
    // The zone is given as seconds east of UTC, so 3600 is written as +01:00 and the clock time
    // stays local.
    sound.time = QDateTime(day, QTime(14, 5, 1, 123), QTimeZone(3600));
    sound.address = 2;
    // Angles are held in millionths of a degree: 123 * 1000 is written as 0.123. The last column
    // of the row stays empty because no temperature is set.
    sound.xMicroDeg = std::int32_t(123) * 1000;
    sound.yMicroDeg = std::int32_t(-1250) * 1000;
    sound.xRaw = 4660;
    sound.yRaw = 0;
    sound.checksumOk = true;
    QTest::newRow("sound frame east of UTC")
        << sound << QByteArray("2026-12-22T14:05:01.123+01:00,1,2,0.123,-1.250,4660,0,1,\r\n");

    Reading damaged = sound;
    damaged.recordNo = 1234567;
    // 9 h 30 min west is -34200 seconds, written -09:30; the 7 ms are padded to .007.
    damaged.time = QDateTime(day, QTime(0, 0, 0, 7), QTimeZone(-(9 * 3600 + 30 * 60)));
    damaged.address = 255;
    damaged.xMicroDeg = std::int32_t(-32768) * 1000;
    damaged.yMicroDeg = std::int32_t(32767) * 1000;
    damaged.xRaw = 65535;
    damaged.yRaw = 32768;
    damaged.checksumOk = false;
    QTest::newRow("damaged frame, extremes, west of UTC")
        << damaged
        << QByteArray("2026-12-22T00:00:00.007-09:30,1234567,255,-32.768,32.767,65535,32768,0,\r\n");

    Reading utc = sound;
    utc.time = QDateTime(day, QTime(23, 59, 59, 999), QTimeZone::utc());
    // -1000 millionths is -0.001: the whole part is 0, so the sign has to be written separately
    // from it.
    utc.xMicroDeg = std::int32_t(-1) * 1000;
    utc.yMicroDeg = std::int32_t(0) * 1000;
    QTest::newRow("UTC is +00:00, not Z; small negative angle keeps its sign")
        << utc << QByteArray("2026-12-22T23:59:59.999+00:00,1,2,-0.001,0.000,4660,0,1,\r\n");

    Reading modbus = sound;
    modbus.source = ReadingSource::Modbus;
    // The raw columns must be empty because of the source, not because of the values; the frame
    // rows above write a raw 0 as 0.
    modbus.xRaw = modbus.yRaw = 0;
    modbus.xMicroDeg = 89'999'999;
    // Trailing zeros go only beyond the third decimal: -0.001500 becomes -0.0015, while 45.000 in
    // the next row stays. The temperature has no such minimum, so 21500 gives 21.5.
    modbus.yMicroDeg = -1'500;
    modbus.temperatureMilliC = -3'125;
    QTest::newRow("Modbus sensor: full precision, no raw words, a temperature")
        << modbus << QByteArray("2026-12-22T14:05:01.123+01:00,1,2,89.999999,-0.0015,,,1,-3.125\r\n");
    modbus.xMicroDeg = 45'000'000;
    modbus.temperatureMilliC = 21'500;
    QTest::newRow("Modbus sensor: whole degrees keep three decimals")
        << modbus << QByteArray("2026-12-22T14:05:01.123+01:00,1,2,45.000,-0.0015,,,1,21.5\r\n");
}

void TestCsv::row()
{
    QFETCH(Reading, reading);
    QFETCH(QByteArray, expected);
    QCOMPARE(csvRow(reading), expected);
}

void TestCsv::headerOnlyOnceAcrossReopen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("readings.csv"));
    Reading r;
    r.recordNo = 1;
    r.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone::utc());
    r.checksumOk = true;

    CsvWriter w;
    QVERIFY(w.open(path));
    QVERIFY(w.write(r));
    r.recordNo = 2;
    // Takes no path, so the writer has to remember the one from open, and must append to a file
    // that already has its header.
    QVERIFY(w.reopen());
    QVERIFY(w.write(r));
    // Closed before the file is read back, so that no row is still waiting in a buffer.
    w.close();

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.size(), 4); // header, two rows, the empty rest after the last line end
    // The split took the line feed away but left the carriage return, so adding '\n' restores the
    // whole header line.
    QCOMPARE(lines.at(0) + '\n', csvHeader());
    QVERIFY(lines.at(1).startsWith("2026-01-02T03:04:05.000+00:00,1,"));
    QVERIFY(lines.at(2).startsWith("2026-01-02T03:04:05.000+00:00,2,"));
}

void TestCsv::unwritableFileSaysSo()
{
    QTemporaryDir dir;
    CsvWriter w;
    // The parent folders do not exist, and open must fail instead of creating them.
    QVERIFY(!w.open(dir.filePath(QStringLiteral("no/such/folder/readings.csv"))));
    QVERIFY(!w.errorString().isEmpty());
    // After a failed open, write has to report failure too, so a caller cannot take the reading
    // for saved.
    QVERIFY(!w.write(Reading{}));
}

QTEST_GUILESS_MAIN(TestCsv)
#include "tst_csv.moc"
