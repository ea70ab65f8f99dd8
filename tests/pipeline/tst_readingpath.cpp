// The reading path with the real measurement log: every block decoded, recorded and handed to
// each output in order, under the address it is recorded under and the record's own number.
#include <QtTest>

#include "log/measurementlog.h"
#include "log/recordformat.h"
#include "pipeline/readingpath.h"
#include "pipeline/trendfeed.h"
#include "protocol/frames.h"
#include "protocol/measurement.h"

#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tilt;

namespace {

// An output that keeps what it is given, as an output without I/O does.
class KeepingOutput : public ReadingOutput {
public:
    QString name() const override { return QStringLiteral("keep"); }
    void take(const Reading &reading) override { readings.append(reading); }
    OutputCounts counts() const override
    {
        OutputCounts c;
        c.taken = c.written = readings.size();
        return c;
    }
    void finish(int) override { ++finished; }

    QList<Reading> readings;
    int finished = 0;
};

MeasurementFrame frame(std::uint8_t address, std::int16_t xMilliDeg, bool damaged = false)
{
    MeasurementValues v;
    v.address = address;
    v.xMilliDeg = xMilliDeg;
    v.yMilliDeg = -250;
    MeasurementFrame f = measurementFrame(v);
    if (damaged)
        f[14] ^= 0x01;
    return f;
}

QList<QByteArray> logRecords(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> records;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.isEmpty())
            records.append(line + '\n');
    return records;
}

QStringList logLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.isEmpty())
            lines.append(fromGbk(line));
    return lines;
}

} // namespace

class TestReadingPath : public QObject {
    Q_OBJECT
private slots:
    void everyBlockLoggedThenHandedOnInOrder();
    void trendStoreHoldsWhatTheLogRecords();
};

void TestReadingPath::everyBlockLoggedThenHandedOnInOrder()
{
    QTemporaryDir dir;
    MeasurementLog log(dir.path(), QStringLiteral("log.txt"));
    QVERIFY(log.create());
    LogRecordSink sink(log);
    ReadingPath path(sink);
    KeepingOutput first, second;
    path.addOutput(first);
    path.addOutput(second);
    path.addOutput(first); // once only
    // A damaged frame's address byte is not trusted: recorded under the sensor asked.
    path.setAddressRule([](const Measurement &m) { return m.checksumOk ? m.address : std::uint8_t(7); });

    const QString date = QStringLiteral("2026-12-24");
    const QString time = QStringLiteral("18:05");
    path.takeFrame(frame(3, 1250), date, time);
    const ReadingPath::DecodedFrame &t = path.takeFrame(frame(3, -40, true), date, time);
    QCOMPARE(t.reading.address, std::uint8_t(7));
    QCOMPARE(t.measurement.address, std::uint8_t(3));
    QVERIFY(!t.reading.checksumOk);
    sink.stop(); // the run has ended: no more records, the readings still go on
    path.takeFrame(frame(4, 500), date, time);

    QCOMPARE(path.taken(), 3);
    QCOMPARE(first.readings.size(), 3);
    QCOMPARE(second.readings.size(), 3);
    const QList<std::uint8_t> addresses{3, 7, 4};
    for (int i = 0; i < 3; ++i) {
        const Reading &r = first.readings[i];
        QCOMPARE(r.seq, i + 1);
        QCOMPARE(r.recordNo, i + 1);
        QCOMPARE(r.address, addresses[i]);
        QCOMPARE(second.readings[i].seq, r.seq);
        QVERIFY(r.time.isValid());
        QVERIFY(i == 0 || r.monotonicNs >= first.readings[i - 1].monotonicNs);
    }
    QCOMPARE(first.readings[0].xMicroDeg, 1250000);

    log.drain();
    const QStringList lines = logLines(log.workingPath());
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].contains(QStringLiteral("1") + QLocale::system().decimalPoint() + QStringLiteral("250")) && !lines[0].contains(QString::fromUtf16(kDamagedMark)), qPrintable(lines[0]));
    QVERIFY2(lines[1].contains(QString::fromUtf16(kDamagedMark)), qPrintable(lines[1]));
    QCOMPARE(log.nextRecordNo(), 3);

    path.removeOutput(second);
    path.finishOutputs(0);
    QCOMPARE(first.finished, 1);
    QCOMPARE(second.finished, 0);
}

void TestReadingPath::trendStoreHoldsWhatTheLogRecords()
{
    QTemporaryDir dir;
    MeasurementLog log(dir.path(), QStringLiteral("log.txt"));
    QVERIFY(log.create());
    LogRecordSink sink(log);
    ReadingPath path(sink);
    RunReadings readings;
    TrendFeed feed(readings);
    QSignalSpy changed(&feed, &TrendFeed::changed);
    path.addOutput(feed);

    // Sound and damaged frames of two sensors, with blocks of other sizes among them.
    const QString date = QStringLiteral("2026-12-24");
    const QStringList times{QStringLiteral("18:05:01"), QStringLiteral("18:05:02"), QStringLiteral("18:05:03"),
                            QStringLiteral("18:05:04"), QStringLiteral("18:05:05"), QStringLiteral("18:05:06")};
    path.takeFrame(frame(2, 1250), date, times[0]);
    path.takeFrame(frame(2, -40, true), date, times[1]);
    path.dropBlock(7);
    path.takeFrame(frame(5, 300), date, times[2]);
    path.dropBlock(30);
    path.takeFrame(frame(9, 12000, true), date, times[3]);
    path.takeFrame(frame(2, 1260), date, times[4]);
    path.takeFrame(frame(5, -301), date, times[5]);
    log.drain();

    // The store has every record of the log, one for one and in its order, damaged ones too.
    const QList<QByteArray> records = logRecords(log.workingPath());
    const TrendStore &store = readings.store();
    QCOMPARE(records.size(), 6);
    QCOMPARE(store.total(), qint64(records.size()));
    const std::string separator = QLocale::system().decimalPoint().toStdString();
    for (int i = 0; i < records.size(); ++i) {
        const TrendSample &s = store.samples().at(std::size_t(i));
        const QByteArray line = recordLine(s.recordNo, QString::fromStdString(angleText(milliDegrees(s.xMicroDeg), separator)),
                                           QString::fromStdString(angleText(milliDegrees(s.yMicroDeg), separator)), date, times[i],
                                           !s.checksumOk);
        QCOMPARE(line, records[i]);
    }
    QCOMPARE(readings.line().framesDecoded(), 6);
    QCOMPARE(readings.line().checksumFailures(), 2);
    QCOMPARE(readings.line().blocksDropped(), 2);
    // A sound frame names the sensor that replied last; the damaged one of #9 does not.
    QCOMPARE(readings.line().lastAddress(), std::optional<std::uint8_t>(5));
    // One change for the view to draw for each reading and each dropped block.
    QCOMPARE(changed.size(), 8);
    QCOMPARE(readings.changes(), quint64(8));
    const OutputCounts counts = feed.counts();
    QCOMPARE(counts.taken, 6);
    QCOMPARE(counts.written, 6);
    QCOMPARE(counts.held + counts.dropped + counts.spilled, 0);
}

QTEST_GUILESS_MAIN(TestReadingPath)
#include "tst_readingpath.moc"
