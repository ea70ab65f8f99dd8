// Every output through the one output engine, against the same faults: a destination that
// stalls, one that fails and comes back, the bound reached, and the end while items are held.
// Whatever the output, take() never waits, every item is in one count at every moment
// (taken = written + held + dropped + spilled), and what reaches a destination is whole and in
// order; at the bound each output keeps its own policy.
#include "historian/influxwriter.h"
#include "log/measurementlog.h"
#include "log/recordformat.h"
#include "monitor/eventsfile.h"
#include "monitor/eventswriter.h"
#include "readings/csvwriter.h"
#include "record/csvoutput.h"
#include "record/mqttsink.h"
#include "record/onalarm.h"
#include "tests/fixtures/filelines.h"
#include "tests/fixtures/filesizelimit.h"
#include "tests/fixtures/samplereading.h"
#include "tests/historian/influxfixture.h"
#include "tests/record/mqttfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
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

monitor::AlarmEvent sampleEvent(qint64 n)
{
    monitor::AlarmEvent e;
    e.time = QDateTime(QDate(2026, 12, 24), QTime(9, 0));
    e.sensor = {QStringLiteral("COM1"), 2};
    e.rule = QStringLiteral("x.warning");
    e.level = monitor::State::Warning;
    e.value = double(n);
    e.threshold = 1;
    e.stateAfter = monitor::State::Warning;
    return e;
}

// The events file: failing on a disk that fills; it drops the newest.
class EventsRig : public Rig {
public:
    EventsRig() : m_writer(std::make_unique<monitor::EventsWriter>(m_dir.path())) {}
    void take(qint64 n) override { m_writer->post(sampleEvent(n)); }
    OutputCounts counts() const override { return m_writer->counts(); }
    void fault() override { m_limit = std::make_unique<FileSizeLimit>(QFileInfo(path()).size()); }
    void mend() override { m_limit.reset(); }
    qint64 itemsForBound() const override { return monitor::EventsWriter::kQueueLimit + 50; }
    void finish(int waitMs) override { m_writer->stop(waitMs); }
    QList<qint64> written() const override
    {
        QList<QByteArray> lines = fileBytes(path()).split('\n');
        if (lines.takeFirst() + '\n' != monitor::eventsCsvHeader())
            return {-1};
        const bool whole = lines.takeLast().isEmpty();
        QList<qint64> out;
        for (const QByteArray &line : lines) {
            const qint64 n = line.split(',').value(6).split('.').value(0).toLongLong();
            out << (line + '\n' == monitor::eventsCsvRow(sampleEvent(n)) ? n : -1);
        }
        if (!whole)
            out << -1;
        return out;
    }

private:
    QString path() const { return m_writer->pathFor(QDate(2026, 12, 24)); }
    QTemporaryDir m_dir;
    std::unique_ptr<FileSizeLimit> m_limit;
    std::unique_ptr<monitor::EventsWriter> m_writer;
};

// The --on-alarm program: stalled while a file of the test's exists, each run noting its
// event's value; it keeps the latest state of each sensor.
class OnAlarmRig : public Rig {
public:
    OnAlarmRig()
    {
        QFile f(m_program);
        if (f.open(QIODevice::WriteOnly))
            f.write("#!/bin/sh\nwhile [ -e '" + QFile::encodeName(m_stall) + "' ]; do sleep 0.02; done\necho \"$TILT_VALUE\" >> '"
                    + QFile::encodeName(m_out) + "'\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_onAlarm = std::make_unique<record::OnAlarm>(m_program, 20000, record::OnAlarm::NoteFn());
    }
    void take(qint64 n) override { m_onAlarm->post(sampleEvent(n)); }
    OutputCounts counts() const override { return m_onAlarm->counts(); }
    void fault() override
    {
        QFile f(m_stall);
        (void)f.open(QIODevice::WriteOnly);
    }
    void mend() override { QFile::remove(m_stall); }
    qint64 itemsForBound() const override { return record::OnAlarm::kQueueLimit + 20; }
    void finish(int waitMs) override { m_onAlarm->stop(waitMs); }
    QList<qint64> written() const override
    {
        QList<qint64> out;
        for (const QByteArray &line : fileBytes(m_out).split('\n'))
            if (!line.isEmpty())
                out << line.split('.').value(0).toLongLong();
        return out;
    }

private:
    QTemporaryDir m_dir;
    const QString m_program = m_dir.filePath("notify");
    const QString m_stall = m_dir.filePath("stall");
    const QString m_out = m_dir.filePath("ran.txt");
    std::unique_ptr<record::OnAlarm> m_onAlarm;
};

// MQTT: a mosquitto of the test's own and a subscriber with a session it keeps; stalled with
// the broker's process stopped (the connection stands, nothing is acknowledged), failing with
// the broker away; it drops the newest. An item is written once the broker acknowledged it.
class MqttRig : public Rig {
public:
    explicit MqttRig(Fault f) : m_fault(f)
    {
        if (!m_broker.start())
            return;
        m_subscriber = std::make_unique<Subscriber>(m_broker.port(), "outputs/+/reading", "tst-outputs");
        record::MqttOptions o;
        o.host = QStringLiteral("127.0.0.1");
        o.port = m_broker.port();
        o.qos = 1;
        o.topicPrefix = QStringLiteral("outputs");
        o.queueLimit = kQueueLimit;
        m_sink = std::make_unique<record::MqttSink>(o, [](const QString &) {});
        QString error;
        m_started = m_subscriber->waitSubscribed() && m_sink->start(&error);
    }
    ~MqttRig() override
    {
        m_broker.resume();
        if (m_sink)
            m_sink->finish(0);
    }
    bool started() const { return m_started; }
    void take(qint64 n) override { m_sink->take(sampleReading(n)); }
    OutputCounts counts() const override { return m_sink->counts(); }
    void fault() override { m_fault == Fault::Stall ? m_broker.pause() : m_broker.stop(); }
    void mend() override { m_fault == Fault::Stall ? m_broker.resume() : m_broker.start(); }
    qint64 itemsForBound() const override { return kQueueLimit + 50; }
    void finish(int waitMs) override { m_sink->finish(waitMs); }
    // What the subscriber got, each item once (QoS 1 may deliver one twice), in the order of its
    // first arrival, once it has as many as the broker acknowledged.
    QList<qint64> written() const override
    {
        static const QRegularExpression seq(QStringLiteral("\"seq\":(\\d+)"));
        QList<qint64> out;
        QDeadlineTimer deadline(20000);
        do {
            out.clear();
            QSet<qint64> seen;
            for (const Message &m : m_subscriber->readings()) {
                const qint64 n = seq.match(QString::fromUtf8(m.payload)).captured(1).toLongLong();
                if (!seen.contains(n)) {
                    seen.insert(n);
                    out << n;
                }
            }
        } while (out.size() < m_sink->counts().written && !deadline.hasExpired() && (QTest::qWait(50), true));
        return out;
    }

private:
    static constexpr qsizetype kQueueLimit = 200;
    Fault m_fault;
    Broker m_broker;
    std::unique_ptr<Subscriber> m_subscriber;
    std::unique_ptr<record::MqttSink> m_sink;
    bool m_started = false;
};

// The database writer against a real influxd of the test's own: stalled by a server that hangs
// with its connections open (SIGSTOP), failing with the server stopped; it spills its oldest to
// the spool, which it sends back first once the server answers.
class InfluxRig : public Rig {
public:
    explicit InfluxRig(Fault f) : m_fault(f)
    {
        QString error;
        if (!m_db.start() || !m_db.createDatabase(QStringLiteral("tilt")))
            return;
        historian::InfluxConfig c = *historian::parseInfluxUrl(m_db.writeUrl(QStringLiteral("tilt")), &error);
        c.tags = {QStringLiteral("pc"), QStringLiteral("COM1"), {}};
        c.spoolDir = m_spool.path();
        m_writer = std::make_unique<historian::InfluxWriter>(c);
        m_writer->setHoldLimit(kHold);
        m_up = m_writer->start(&error);
    }
    ~InfluxRig() override
    {
        m_writer.reset();
        m_db.stop();
    }
    bool up() const { return m_up; }
    void take(qint64 n) override
    {
        Reading r;
        r.recordNo = n;
        r.time = QDateTime::fromMSecsSinceEpoch(1'798'000'000'000 + 20 * n, Qt::UTC);
        r.address = 2;
        r.xMicroDeg = std::int32_t(n) * 1000;
        r.checksumOk = true;
        m_writer->take(r);
    }
    OutputCounts counts() const override { return m_writer->counts(); }
    void fault() override { m_fault == Fault::Stall ? (void)m_db.pause() : (void)m_db.stop(); }
    void mend() override { m_fault == Fault::Stall ? (void)m_db.resume() : (void)m_db.start(); }
    qint64 itemsForBound() const override { return 5 * kHold; }
    void finish(int waitMs) override { m_writer->stop(waitMs); }
    // The database gives its rows in time order, which is the items' order.
    QList<qint64> written() const override
    {
        QList<qint64> out;
        for (const QJsonValue &row : m_db.rows(QStringLiteral("tilt"), QStringLiteral("SELECT x FROM tilt ORDER BY time")))
            out << qRound64(row.toArray().at(1).toDouble() * 1000);
        return out;
    }
    QList<qint64> spilled() const override
    {
        QList<qint64> out;
        const QDir dir(m_spool.path());
        for (const QString &name : dir.entryList({QStringLiteral("*.lp")}, QDir::Files, QDir::Name))
            for (const QByteArray &line : fileBytes(dir.filePath(name)).split('\n'))
                if (!line.isEmpty()) {
                    const qsizetype x = line.indexOf(" x=");
                    out << (x < 0 ? -1 : qRound64(line.mid(x + 3, line.indexOf(',', x) - x - 3).toDouble() * 1000));
                }
        return out;
    }

private:
    static constexpr qsizetype kHold = 20;
    Fault m_fault;
    test::Influxd m_db;
    QTemporaryDir m_spool;
    std::unique_ptr<historian::InfluxWriter> m_writer;
    bool m_up = false;
};

std::unique_ptr<Rig> makeRig(const QString &output, Fault fault)
{
    if (output == u"influx") {
        auto influx = std::make_unique<InfluxRig>(fault);
        return influx->up() ? std::move(influx) : nullptr;
    }
    if (output == u"log")
        return std::make_unique<LogRig>(fault);
    if (output == u"events")
        return std::make_unique<EventsRig>();
    if (output == u"on-alarm")
        return std::make_unique<OnAlarmRig>();
    if (output == u"mqtt") {
        auto mqtt = std::make_unique<MqttRig>(fault);
        return mqtt->started() ? std::move(mqtt) : nullptr;
    }
    auto csv = std::make_unique<CsvRig>(fault);
    return csv->opened() ? std::move(csv) : nullptr;
}

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(AtBound)

class TestOutputs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void faults_data();
    void faults();
    void timeLimitEndsWhatTheProgramStarted();
    void credentialsReachNoProgram_data();
    void credentialsReachNoProgram();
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
    // What the output does with what its bound cannot hold, and whether what it holds at the
    // end goes to a rescue file.
    QTest::addColumn<AtBound>("atBound");
    const struct {
        const char *name;
        AtBound atBound;
        QList<Fault> faults; // those a destination of its kind meets
    } outputs[] = {
        {"log", AtBound::SpillOldest, {Fault::Stall, Fault::Fail, Fault::Bound, Fault::End}},
        {"csv", AtBound::DropNewest, {Fault::Stall, Fault::Fail, Fault::Bound, Fault::End}},
        {"events", AtBound::DropNewest, {Fault::Fail, Fault::Bound, Fault::End}},
        {"on-alarm", AtBound::ReplaceOlder, {Fault::Stall, Fault::Bound, Fault::End}},
        {"mqtt", AtBound::DropNewest, {Fault::Stall, Fault::Fail, Fault::Bound, Fault::End}},
        {"influx", AtBound::SpillOldest, {Fault::Stall, Fault::Fail, Fault::Bound, Fault::End}},
    };
    const char *names[] = {"stall", "fail", "bound reached", "end while holding"};
    for (const auto &o : outputs)
        for (const Fault f : o.faults)
            QTest::addRow("%s, %s", o.name, names[int(f)]) << QString::fromLatin1(o.name) << f << o.atBound;
}

void TestOutputs::faults()
{
    QFETCH(QString, output);
    QFETCH(Fault, fault);
    QFETCH(AtBound, atBound);
    const bool spills = atBound == AtBound::SpillOldest;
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
        // The log keeps every record, the oldest in its rescue file; CSV and the events file
        // drop the newest; --on-alarm gives up older states for the latest.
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
    QVERIFY(std::adjacent_find(kept.begin(), kept.end()) == kept.end());
    if (atBound == AtBound::ReplaceOlder && fault == Fault::Bound) {
        QCOMPARE(kept.last(), n); // the latest state went
        return;
    }
    for (qsizetype i = 0; i < kept.size(); ++i)
        QVERIFY2(kept[i] == i + 1, qPrintable(QStringLiteral("item %1 is %2").arg(i + 1).arg(kept[i])));
}

void TestOutputs::timeLimitEndsWhatTheProgramStarted()
{
    // The program starts a child of its own and outlives the time limit: both are ended, and
    // the run counts as failed, said once.
    QTemporaryDir dir;
    const QString program = dir.filePath("notify");
    const QString pidFile = dir.filePath("child");
    {
        QFile f(program);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nsleep 30 &\necho $! > '" + QFile::encodeName(pidFile) + "'\nwait\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QStringList notes;
    std::mutex notesMutex;
    record::OnAlarm onAlarm(program, 300, [&](const QString &text) {
        const std::lock_guard lock(notesMutex);
        notes << text;
    });
    onAlarm.post(sampleEvent(1));
    QTRY_COMPARE(onAlarm.counts().refused, 1);
    const pid_t child = pid_t(fileBytes(pidFile).trimmed().toInt());
    QVERIFY(child > 0);
    // Gone, or a zombie waiting for whoever adopted it.
    const auto gone = [child] {
        const QByteArray stat = fileBytes(QStringLiteral("/proc/%1/stat").arg(child));
        return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
    };
    QTRY_VERIFY(gone());
    const OutputCounts c = onAlarm.counts();
    QCOMPARE(c.written, 0);
    QCOMPARE(c.dropped, 1);
    QVERIFY(accounted(c));
    const std::lock_guard lock(notesMutex);
    QCOMPARE(notes.size(), 1);
    QVERIFY2(notes.first().contains(QStringLiteral("killed after the time limit")), qPrintable(notes.first()));
}

QTEST_GUILESS_MAIN(TestOutputs)
void TestOutputs::credentialsReachNoProgram_data()
{
    QTest::addColumn<QString>("variable");
    for (const char *name : {"TILT_MQTT_PASSWORD", "TILT_INFLUX_USER", "TILT_INFLUX_PASSWORD", "TILT_INFLUX_TOKEN"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestOutputs::credentialsReachNoProgram()
{
    // The recorder's own environment holds the secret; the operator's program gets the event
    // and everything else, never the secret.
    QFETCH(QString, variable);
    QProcessEnvironment base;
    base.insert(variable, QStringLiteral("s3cret-for-the-recorder"));
    base.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin"));
    const QProcessEnvironment env = record::OnAlarm::environmentFor(sampleEvent(1), base);
    QVERIFY(!env.contains(variable));
    QCOMPARE(env.value(QStringLiteral("PATH")), QStringLiteral("/usr/bin"));
    QVERIFY(env.contains(QStringLiteral("TILT_EVENT")));
}

#include "tst_outputs.moc"
