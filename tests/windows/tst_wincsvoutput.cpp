// The CSV output on a Windows pipe whose reader stops: the rows wait, and the end of the run
// comes in its time all the same, every row that did not go out counted as dropped. A file that
// cannot be opened is said as Windows found it.
#include <QtTest>

#include "readings/csvwriter.h"
#include "record/csvoutput.h"
#include "tests/fixtures/samplereading.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

using namespace tilt;
using namespace tilt::record;

namespace {

// What waits in the pipe now, without waiting for more.
QByteArray readWaiting(HANDLE pipe)
{
    QByteArray out;
    DWORD waiting = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
        QByteArray chunk(qsizetype(waiting), Qt::Uninitialized);
        DWORD n = 0;
        if (!ReadFile(pipe, chunk.data(), waiting, &n, nullptr) || n == 0)
            break;
        out += chunk.first(n);
    }
    return out;
}

// Standard output on the write end of a small pipe for the test's life; the test's own log
// goes to a file (tests/windows/run-tests gives it -o).
class StdoutOnPipe {
public:
    StdoutOnPipe()
    {
        HANDLE write = nullptr;
        if (!CreatePipe(&m_read, &write, nullptr, 4096))
            return;
        m_saved = _dup(1);
        const int fd = _open_osfhandle(intptr_t(write), _O_WRONLY | _O_BINARY);
        m_ok = fd >= 0 && _dup2(fd, 1) == 0;
        if (fd >= 0)
            _close(fd);
    }
    ~StdoutOnPipe()
    {
        if (m_saved >= 0) {
            _dup2(m_saved, 1);
            _close(m_saved);
        }
        if (m_read)
            CloseHandle(m_read);
    }
    bool ok() const { return m_ok; }
    HANDLE reader() const { return m_read; }

private:
    HANDLE m_read = nullptr;
    int m_saved = -1;
    bool m_ok = false;
};

} // namespace

class TestWinCsvOutput : public QObject {
    Q_OBJECT
private slots:
    void stalledPipeEndsInTime();
    void openErrorSaysWhy_data();
    void openErrorSaysWhy();
};

void TestWinCsvOutput::stalledPipeEndsInTime()
{
    StdoutOnPipe pipe;
    QVERIFY(pipe.ok());
    CsvOutput out;
    QString error;
    QVERIFY2(out.open(QStringLiteral("-"), &error), qPrintable(error));

    // A row reaches the pipe per reading.
    out.take(test::sampleReading(1));
    QTRY_COMPARE(out.counts().written, 1);
    QByteArray got = readWaiting(pipe.reader());
    QCOMPARE(got, csvHeader() + csvRow(test::sampleReading(1)));

    // The reader stops: far more than the pipe holds waits, and its writer is stuck.
    constexpr qint64 kRows = 2000;
    for (qint64 n = 2; n <= kRows; ++n)
        out.take(test::sampleReading(n));
    QTest::qWait(500);
    QVERIFY(out.counts().written < kRows);

    // The end does not wait for the reader past its time: what did not go out is dropped.
    out.finish(300);
    const OutputCounts c = out.counts();
    QCOMPARE(c.taken, kRows);
    QCOMPARE(c.held, 0);
    QVERIFY(c.dropped > 0);
    QCOMPARE(c.written + c.dropped, kRows);
    QVERIFY2(c.problem.contains(QStringLiteral("could not be written")), qPrintable(c.problem));

    // Every row counted as written is in the pipe, whole and in order (a write left behind may
    // have put part of what was dropped after them).
    for (int i = 0; i < 20; ++i) {
        got += readWaiting(pipe.reader());
        QTest::qWait(50);
    }
    QByteArray expected = csvHeader();
    for (qint64 n = 1; n <= c.written; ++n)
        expected += csvRow(test::sampleReading(n));
    QVERIFY(got.size() >= expected.size());
    QVERIFY(got.startsWith(expected));
}

void TestWinCsvOutput::openErrorSaysWhy_data()
{
    QTest::addColumn<QString>("name"); // in a folder of the test's own
    QTest::addColumn<bool>("heldWithoutSharing");
    QTest::addColumn<QString>("said"); // a pattern
    QTest::newRow("a folder that is missing") << QStringLiteral("missing/rows.csv") << false
                                              << QStringLiteral("^No such file or directory$");
    QTest::newRow("a folder of that name") << QStringLiteral("folder") << false << QStringLiteral("^Is a directory$");
    // Windows' own words, whatever they are: not a missing file.
    QTest::newRow("a name Windows refuses") << QStringLiteral("rows<1>.csv") << false
                                            << QStringLiteral("^(?!No such file)(?!Input/output).+$");
    QTest::newRow("held by a program that shares nothing") << QStringLiteral("held.csv") << true
                                                           << QStringLiteral("^(?!No such file)(?!Input/output).+$");
}

void TestWinCsvOutput::openErrorSaysWhy()
{
    QFETCH(QString, name);
    QFETCH(bool, heldWithoutSharing);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString path = dir.filePath(name);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (heldWithoutSharing) {
        const QString native = QDir::toNativeSeparators(path);
        held = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(held != INVALID_HANDLE_VALUE);
    }
    CsvOutput out;
    QString error;
    const bool opened = out.open(path, &error);
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
    QVERIFY(!opened);
    QVERIFY2(QRegularExpression(said).match(error).hasMatch(), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestWinCsvOutput)
#include "tst_wincsvoutput.moc"
