// The CSV output on its own: a file or a pipe that stalls, fills or goes away holds up only
// its own thread, and every row it writes is whole and in order.
#include "record/csvoutput.h"

#include "readings/csvwriter.h"
#include "tests/fixtures/samplereading.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tilt;
using namespace tilt::record;

namespace {

bool accounted(const OutputCounts &c)
{
    return c.written + c.held + c.dropped + c.spilled == c.taken;
}

// The rows of `bytes` after the header: each must be whole, and they come in record order.
bool wholeInOrder(const QByteArray &bytes, qint64 rows)
{
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() != rows + 2 || lines.first() + '\n' != csvHeader() || !lines.last().isEmpty())
        return false;
    for (qint64 n = 1; n <= rows; ++n)
        if (lines[n] + '\n' != csvRow(test::sampleReading(n)))
            return false;
    return true;
}

QByteArray readAvailable(int fd)
{
    QByteArray out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    return out;
}

// The output on a named pipe of the test's own whose reading end is open and never waits for
// data: nothing is read until the test reads. The reading end is closed at the end unless the
// test closed it first.
struct PipeOutput {
    PipeOutput()
    {
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0)
            reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        opened = reader >= 0 && out.open(fifo, &error);
    }
    ~PipeOutput() { closeReader(); }
    PipeOutput(const PipeOutput &) = delete;
    PipeOutput &operator=(const PipeOutput &) = delete;

    void closeReader()
    {
        if (reader >= 0)
            ::close(reader);
        reader = -1;
    }

    QTemporaryDir dir;
    const QString fifo = dir.filePath("pipe");
    int reader = -1;
    CsvOutput out;
    QString error;
    bool opened = false;
};

} // namespace

class TestCsvOutput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void stalledReaderHoldsOnlyTheOutput();
    void fullQueueDropsAndCounts();
    void closedPipeStopsTheOutput();
    void shortWriteCompletesTheRow();
};

void TestCsvOutput::initTestCase()
{
    // As the recorder does: a closed pipe is told by EPIPE, not by a signal that ends the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void TestCsvOutput::stalledReaderHoldsOnlyTheOutput()
{
    PipeOutput p;
    QVERIFY2(p.opened, qPrintable(p.error));

    // A row reaches the pipe per reading, not at the end.
    p.out.take(test::sampleReading(1));
    QTRY_COMPARE(p.out.counts().written, 1);
    QByteArray got = readAvailable(p.reader);
    QCOMPARE(got, csvHeader() + csvRow(test::sampleReading(1)));

    // The reader stops: far more than the pipe holds is taken, at once, and waits.
    constexpr qint64 kRows = 20000;
    for (qint64 n = 2; n <= kRows; ++n)
        p.out.take(test::sampleReading(n));
    OutputCounts c = p.out.counts();
    QCOMPARE(c.taken, kRows);
    QCOMPARE(c.dropped, 0);
    QVERIFY(c.held > 0);
    QVERIFY(accounted(c));

    // It reads again: every row, whole, in order.
    QTRY_VERIFY_WITH_TIMEOUT((got += readAvailable(p.reader), p.out.counts().written == kRows), 30000);
    got += readAvailable(p.reader);
    QVERIFY(wholeInOrder(got, kRows));
    p.out.finish(1000);
    QCOMPARE(p.out.counts().held, 0);
}

void TestCsvOutput::fullQueueDropsAndCounts()
{
    PipeOutput p;
    QVERIFY2(p.opened, qPrintable(p.error));
    const qint64 taken = CsvOutput::kQueueLimit + 5000;
    for (qint64 n = 1; n <= taken; ++n)
        p.out.take(test::sampleReading(n));
    OutputCounts c = p.out.counts();
    QVERIFY(c.dropped > 0);
    QVERIFY(c.held <= CsvOutput::kQueueLimit);
    QVERIFY(accounted(c));
    QVERIFY(c.problem.contains(QStringLiteral("dropped")));
    // The end does not wait for a reader that never comes back: what waited is counted.
    p.out.finish(0);
    c = p.out.counts();
    QCOMPARE(c.held, 0);
    QCOMPARE(c.taken, taken);
    QVERIFY(accounted(c));
}

void TestCsvOutput::closedPipeStopsTheOutput()
{
    PipeOutput p;
    QVERIFY2(p.opened, qPrintable(p.error));
    for (qint64 n = 1; n <= 3; ++n)
        p.out.take(test::sampleReading(n));
    QTRY_COMPARE(p.out.counts().written, 3);
    p.closeReader(); // as `| head -3` does

    for (qint64 n = 4; n <= 100; ++n)
        p.out.take(test::sampleReading(n));
    QTRY_VERIFY(p.out.counts().problem.contains(QStringLiteral("has gone")));
    for (qint64 n = 101; n <= 200; ++n)
        p.out.take(test::sampleReading(n));
    const OutputCounts c = p.out.counts();
    QCOMPARE(c.taken, 200);
    QCOMPARE(c.written, 3);
    QCOMPARE(c.held, 0);
    QCOMPARE(c.dropped, 197);
    QVERIFY(!c.failing);
    p.out.finish(1000);
    QCOMPARE(p.out.counts().dropped, 197);
}

void TestCsvOutput::shortWriteCompletesTheRow()
{
    // A file that takes no more past a size, as a disk that fills: the row cut by the short
    // write is completed first when it takes bytes again, never glued to the next.
    QTemporaryDir dir;
    const QString path = dir.filePath("readings.csv");
    const qsizetype rowSize = csvRow(test::sampleReading(1)).size();
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit cut = saved;
    cut.rlim_cur = rlim_t(csvHeader().size() + 2 * rowSize + 10);
    CsvOutput out;
    QString error;
    QVERIFY(out.open(path, &error));
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &cut), 0);
    for (qint64 n = 1; n <= 5; ++n)
        out.take(test::sampleReading(n));
    QTRY_VERIFY(out.counts().failing);
    const qint64 sizeWhileCut = QFileInfo(path).size();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    QCOMPARE(sizeWhileCut, qint64(cut.rlim_cur));
    OutputCounts c = out.counts();
    QCOMPARE(c.written, 2);
    QCOMPARE(c.held, 3);
    QVERIFY(c.problem.contains(QStringLiteral("cannot write")));

    QTRY_COMPARE_WITH_TIMEOUT(out.counts().written, 5, 10000);
    out.take(test::sampleReading(6));
    out.finish(5000);
    c = out.counts();
    QCOMPARE(c.written, 6);
    QVERIFY(!c.failing);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(wholeInOrder(f.readAll(), 6));
}

QTEST_GUILESS_MAIN(TestCsvOutput)
#include "tst_csvoutput.moc"
