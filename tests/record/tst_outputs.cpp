// Every output through the one output engine, against the same faults: a destination that
// stalls, one that fails and comes back, the bound reached, and the end while items are held.
// Whatever the output, take() never waits, every item is in one count at every moment
// (taken = written + held + dropped + spilled), and what reaches a destination is whole and in
// order; at the bound each output keeps its own policy.
#include "log/measurementlog.h"
#include "log/recordformat.h"
#include "readings/csvwriter.h"
#include "record/csvoutput.h"
#include "tests/fixtures/filelines.h"
#include "tests/fixtures/filesizelimit.h"
#include "tests/fixtures/samplereading.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace tilt;
using namespace tilt::test;

namespace {

enum class Fault { Stall, Fail, Bound, End };

bool accounted(const OutputCounts &c)
{
    return c.taken == c.written + c.held + c.dropped + c.spilled;
}

// One output in its place, with a fault of its own kind for each of the engine's.
class Rig {
public:
    virtual ~Rig() = default;
    virtual void take(qint64 n) = 0;
    virtual OutputCounts counts() const = 0;
    // The fault begins; mend() ends it.
    virtual void fault() = 0;
    virtual void mend() = 0;
    // How many items reach the bound, with the fault on.
    virtual qint64 itemsForBound() const = 0;
    virtual void finish(int waitMs) = 0;
    // The item numbers in the destination and in the rescue file, in file order; -1 for a
    // line that is not a whole item.
    virtual QList<qint64> written() const = 0;
    virtual QList<qint64> spilled() const { return {}; }
};

QList<qint64> logNumbers(const QString &path)
{
    QList<qint64> out;
    const QByteArray bytes = fileBytes(path);
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        const qint64 n = line.left(6).trimmed().toLongLong();
        out << (line + '\n' == recordLine(n, QString::number(n), "0.000", "d", "t") ? n : -1);
    }
    if (!bytes.isEmpty() && !bytes.endsWith("\r\n"))
        out << -1;
    return out;
}

// The log: stalled by a slow write, failing with its folder moved away; it spills its oldest.
class LogRig : public Rig {
public:
    explicit LogRig(Fault f) : m_fault(f)
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_base.path() + QStringLiteral("/config")));
        QDir().mkpath(m_home);
        m_log = std::make_unique<MeasurementLog>(m_home, QStringLiteral("log.txt"));
        m_log->setReports(MeasurementLog::Reports::Changes);
        m_log->setHoldLimit(5);
    }
    ~LogRig() override
    {
        MeasurementLog::setWriteDelayForTesting(0);
        m_log.reset();
        qunsetenv("XDG_CONFIG_HOME");
    }
    void take(qint64 n) override { m_log->append(QString::number(n), "0.000", "d", "t"); }
    OutputCounts counts() const override { return m_log->counts(); }
    void fault() override
    {
        if (m_fault == Fault::Stall)
            MeasurementLog::setWriteDelayForTesting(300);
        else
            QDir().rename(m_home, m_home + QStringLiteral(".away"));
    }
    void mend() override
    {
        MeasurementLog::setWriteDelayForTesting(0);
        if (m_fault != Fault::Stall)
            QDir().rename(m_home + QStringLiteral(".away"), m_home);
    }
    qint64 itemsForBound() const override { return 12; }
    void finish(int) override { m_result = m_log->close(); }
    QList<qint64> written() const override { return logNumbers(m_home + QStringLiteral("/log.txt")); }
    QList<qint64> spilled() const override
    {
        const QString path = m_log->rescuePath();
        return path.isEmpty() ? QList<qint64>() : logNumbers(path);
    }

private:
    Fault m_fault;
    QTemporaryDir m_base;
    const QString m_home = m_base.path() + QStringLiteral("/home");
    std::unique_ptr<MeasurementLog> m_log;
    MeasurementLog::Result m_result{};
};

// CSV: stalled on a pipe whose reader stops, failing on a disk that fills; it drops the newest.
class CsvRig : public Rig {
public:
    explicit CsvRig(Fault f) : m_fault(f)
    {
        if (f == Fault::Fail) {
            m_path = m_dir.filePath("readings.csv");
        } else {
            m_path = m_dir.filePath("pipe");
            if (::mkfifo(QFile::encodeName(m_path).constData(), 0600) == 0)
                m_reader = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK);
        }
        QString error;
        m_opened = m_out.open(m_path, &error);
    }
    ~CsvRig() override
    {
        m_out.finish(0);
        if (m_reader >= 0)
            ::close(m_reader);
    }
    bool opened() const { return m_opened; }
    void take(qint64 n) override { m_out.take(sampleReading(n)); }
    OutputCounts counts() const override { return m_out.counts(); }
    void fault() override
    {
        if (m_fault == Fault::Fail)
            m_limit = std::make_unique<FileSizeLimit>(csvHeader().size() + 2 * csvRow(sampleReading(1)).size() + 10);
        else
            m_reading = false;
    }
    void mend() override
    {
        m_limit.reset();
        m_reading = true;
    }
    qint64 itemsForBound() const override { return record::CsvOutput::kQueueLimit + 2000; }
    void finish(int waitMs) override
    {
        // The reader reads what came while the output finishes.
        drainPipe();
        m_out.finish(waitMs);
        drainPipe();
    }
    void poll() const { drainPipe(); }
    QList<qint64> written() const override
    {
        drainPipe();
        QList<QByteArray> lines = (m_fault == Fault::Fail ? fileBytes(m_path) : m_got).split('\n');
        if (lines.takeFirst() + '\n' != csvHeader())
            return {-1};
        const bool whole = lines.takeLast().isEmpty();
        QList<qint64> out;
        for (qsizetype i = 0; i < lines.size(); ++i)
            out << (lines[i] + '\n' == csvRow(sampleReading(i + 1)) ? i + 1 : -1);
        if (!whole)
            out << -1;
        return out;
    }

private:
    void drainPipe() const
    {
        if (m_reader < 0 || !m_reading)
            return;
        char buffer[65536];
        for (ssize_t n; (n = ::read(m_reader, buffer, sizeof buffer)) > 0;)
            m_got.append(buffer, n);
    }

    Fault m_fault;
    QTemporaryDir m_dir;
    QString m_path;
    int m_reader = -1;
    mutable QByteArray m_got;
    bool m_reading = true;
    bool m_opened = false;
    std::unique_ptr<FileSizeLimit> m_limit;
    record::CsvOutput m_out;
};

std::unique_ptr<Rig> makeRig(const QString &output, Fault fault)
{
    if (output == u"log")
        return std::make_unique<LogRig>(fault);
    auto csv = std::make_unique<CsvRig>(fault);
    return csv->opened() ? std::move(csv) : nullptr;
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestOutputs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void faults_data();
    void faults();
};

void TestOutputs::initTestCase()
{
    // As the recorder does: a closed pipe and a full file are errors, not signals that end it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void TestOutputs::faults_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<Fault>("fault");
    // What the output does with what its bound or its end cannot hold: spill or drop.
    QTest::addColumn<bool>("spills");
    const struct {
        const char *name;
        bool spills;
    } outputs[] = {{"log", true}, {"csv", false}};
    const struct {
        const char *name;
        Fault fault;
    } faults[] = {{"stall", Fault::Stall}, {"fail", Fault::Fail}, {"bound reached", Fault::Bound}, {"end while holding", Fault::End}};
    for (const auto &o : outputs)
        for (const auto &f : faults)
            QTest::addRow("%s, %s", o.name, f.name) << QString::fromLatin1(o.name) << f.fault << o.spills;
}

void TestOutputs::faults()
{
    QFETCH(QString, output);
    QFETCH(Fault, fault);
    QFETCH(bool, spills);
    std::unique_ptr<Rig> rig = makeRig(output, fault);
    QVERIFY(rig);
    auto *csv = dynamic_cast<CsvRig *>(rig.get());

    // A first item goes through while all is well.
    rig->take(1);
    QTRY_COMPARE(rig->counts().written, 1);
    if (csv)
        csv->poll();

    rig->fault();
    const qint64 n = fault == Fault::Bound ? rig->itemsForBound() : csv && fault != Fault::Fail ? 20000 : 50;
    for (qint64 i = 2; i <= n; ++i)
        rig->take(i);
    OutputCounts c = rig->counts();
    QCOMPARE(c.taken, n);
    QVERIFY(accounted(c));
    QTRY_VERIFY(rig->counts().held > 0 || rig->counts().spilled > 0);
    if (fault == Fault::Fail)
        QTRY_VERIFY(rig->counts().failing && rig->counts().problem.contains(QStringLiteral("cannot write")));
    if (fault == Fault::Bound) {
        // The log keeps every record, the oldest in its rescue file; CSV drops the newest.
        QTRY_VERIFY(spills ? rig->counts().spilled > 0 : rig->counts().dropped > 0);
        c = rig->counts();
        QVERIFY(accounted(c));
        QCOMPARE(spills ? c.dropped : c.spilled, 0);
    }

    if (fault == Fault::End) {
        // The end does not wait past its time for a destination that is held up: what is left
        // is spilled or dropped, and counted.
        const qint64 heldAtEnd = rig->counts().held;
        QVERIFY(heldAtEnd > 0);
        rig->finish(200);
        c = rig->counts();
        QCOMPARE(c.held, 0);
        if (spills) {
            QCOMPARE(c.dropped, 0);
        } else {
            QVERIFY(c.dropped > 0);
            QVERIFY2(c.problem.contains(QStringLiteral("by the end")), qPrintable(c.problem));
        }
        rig->mend();
    } else {
        rig->mend();
        QTRY_VERIFY_WITH_TIMEOUT(((csv ? csv->poll() : void()), rig->counts().held == 0), 20000);
        rig->finish(5000);
        c = rig->counts();
        QVERIFY2(!c.failing && c.problem.isEmpty(), qPrintable(c.problem));
    }
    c = rig->counts();
    QCOMPARE(c.taken, n);
    QCOMPARE(c.held, 0);
    QVERIFY(accounted(c));
    QCOMPARE(qint64(rig->spilled().size()), c.spilled);
    // Every item kept is whole and once, each file in order; those dropped are the newest.
    const QList<qint64> spilled = rig->spilled();
    const QList<qint64> written = rig->written();
    QVERIFY(std::is_sorted(spilled.begin(), spilled.end()) && !spilled.contains(-1));
    QVERIFY(std::is_sorted(written.begin(), written.end()) && !written.contains(-1));
    QList<qint64> kept = spilled + written;
    std::sort(kept.begin(), kept.end());
    QCOMPARE(qint64(kept.size()), n - c.dropped);
    for (qsizetype i = 0; i < kept.size(); ++i)
        QVERIFY2(kept[i] == i + 1, qPrintable(QStringLiteral("item %1 is %2").arg(i + 1).arg(kept[i])));
}

QTEST_GUILESS_MAIN(TestOutputs)
#include "tst_outputs.moc"
