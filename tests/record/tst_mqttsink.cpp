// The MQTT output on its own against a real mosquitto on loopback: what it counts, what it
// says, and that the thread that hands it readings never waits for it.
#include "record/mqttsink.h"
#include "tests/fixtures/unansweredport.h"
#include "tests/record/mqttfixture.h"

#include <QDateTime>
#include <QTimeZone>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>

using namespace tilt;
using namespace tilt::record;
using namespace tilt::test;

namespace {

constexpr int kLongWaitMs = 60000;

Reading readingNo(qint64 n)
{
    Reading r;
    r.recordNo = n;
    r.address = 2;
    r.time = QDateTime::currentDateTime();
    r.checksumOk = true;
    return r;
}

MqttOptions optionsFor(int port, int qos)
{
    MqttOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = port;
    o.qos = qos;
    o.topicPrefix = QStringLiteral("sink");
    return o;
}

// The notes a sink said, from its thread.
struct Notes {
    QMutex mutex;
    QStringList lines;
    MqttSink::NoteFn fn()
    {
        return [this](const QString &t) {
            QMutexLocker lock(&mutex);
            lines << t;
        };
    }
    QStringList taken()
    {
        QMutexLocker lock(&mutex);
        return lines;
    }
};

qint64 seqOf(const Message &m)
{
    static const QRegularExpression seq(QStringLiteral("\"seq\":(\\d+)"));
    return seq.match(QString::fromUtf8(m.payload)).captured(1).toLongLong();
}

// Every seq from 1 to n, each first seen after the one before.
bool allInOrder(const QList<Message> &messages, qint64 n)
{
    qint64 next = 1;
    for (const Message &m : messages) {
        const qint64 s = seqOf(m);
        if (s == next)
            ++next;
        else if (s > next)
            return false;
    }
    return next == n + 1;
}

bool accounted(const OutputCounts &c)
{
    return c.written + c.held + c.dropped + c.spilled == c.taken;
}

} // namespace

class TestMqttSink : public QObject {
    Q_OBJECT
private slots:
    void modbusMessage();
    void publishNeverWaitsForTheHandOver();
    void heldWhileAwayAllArriveInOrder_data();
    void heldWhileAwayAllArriveInOrder();
    void queueLimitDropsAndCounts();
    void alarmStatesAgainAtEveryConnect();
    void failuresSaidOncePerChange_data();
    void failuresSaidOncePerChange();
    void unansweredHandshake_data();
    void unansweredHandshake();
};

void TestMqttSink::modbusMessage()
{
    // This sensor's frame: its raw words and checksum verdict; a Modbus sensor's reading has no
    // raw words (their keys are left out), finer angles and a temperature.
    Reading r;
    r.recordNo = 3;
    r.address = 2;
    r.time = QDateTime(QDate(2026, 12, 22), QTime(14, 5, 1, 123), QTimeZone(3600));
    r.xMicroDeg = 123'000;
    r.yMicroDeg = -1'250'000;
    r.xRaw = 4660;
    r.checksumOk = true;
    QCOMPARE(MqttSink::message(r, 12),
             QByteArray(R"({"seq":12,"time":"2026-12-22T14:05:01.123+01:00","address":2,"record":3,"x":0.123,"y":-1.250,)"
                        R"("raw_x":4660,"raw_y":0,"checksum_ok":true})"));
    r.source = ReadingSource::Modbus;
    r.xRaw = 0;
    r.xMicroDeg = -89'999'999;
    r.temperatureMilliC = 21'500;
    QCOMPARE(MqttSink::message(r, 13),
             QByteArray(R"({"seq":13,"time":"2026-12-22T14:05:01.123+01:00","address":2,"record":3,"x":-89.999999,)"
                        R"("y":-1.250,"checksum_ok":true,"temperature_c":21.5})"));
}

void TestMqttSink::publishNeverWaitsForTheHandOver()
{
    Broker broker;
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "sink/+/reading");
    QVERIFY(sub.waitSubscribed());
    MqttSink sink(optionsFor(broker.port(), 1));
    QString error;
    QVERIFY(sink.start(&error));
    QTRY_VERIFY_WITH_TIMEOUT(sink.connected(), kLongWaitMs);

    // The client's thread is held inside a hand-over to the library; readings still go in.
    sink.setHandOverGateForTesting(false);
    sink.publish(readingNo(1), 1);
    QTRY_COMPARE(sink.handOversForTesting(), 1);
    for (qint64 n = 2; n <= 5000; ++n)
        sink.publish(readingNo(n), n);
    const OutputCounts c = sink.counts();
    QCOMPARE(c.taken, 5000);
    QCOMPARE(c.held, 5000);
    QCOMPARE(c.written, 0);

    sink.setHandOverGateForTesting(true);
    QTRY_COMPARE_WITH_TIMEOUT(sink.counts().written, 5000, kLongWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(sub.readings().size(), 5000, kLongWaitMs);
    QVERIFY(allInOrder(sub.readings(), 5000));
}

void TestMqttSink::alarmStatesAgainAtEveryConnect()
{
    // A broker that keeps nothing across a restart: once the client is back, every sensor's
    // latest state is retained there again, though no new state came.
    Broker broker;
    QVERIFY(broker.start());
    MqttSink sink(optionsFor(broker.port(), 1));
    QString error;
    QVERIFY(sink.start(&error));
    QTRY_VERIFY_WITH_TIMEOUT(sink.connected(), kLongWaitMs);
    sink.publishAlarm(2, R"({"state":"warning"})");
    sink.publishAlarm(2, R"({"state":"alarm"})");
    sink.publishAlarm(3, R"({"state":"normal"})");
    QTRY_COMPARE_WITH_TIMEOUT(retainedMessage(broker.port(), "sink/2/alarm"), QByteArray(R"({"state":"alarm"})"), kLongWaitMs);
    QVERIFY(broker.stop());
    QTRY_VERIFY_WITH_TIMEOUT(!sink.connected(), kLongWaitMs);
    QVERIFY(broker.start());
    QTRY_COMPARE_WITH_TIMEOUT(sink.connects(), 2, kLongWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(retainedMessage(broker.port(), "sink/2/alarm"), QByteArray(R"({"state":"alarm"})"), kLongWaitMs);
    QCOMPARE(retainedMessage(broker.port(), "sink/3/alarm"), QByteArray(R"({"state":"normal"})"));
    // The states are no readings.
    QCOMPARE(sink.counts().taken, 0);
    QCOMPARE(sink.counts().held, 0);
}

void TestMqttSink::heldWhileAwayAllArriveInOrder_data()
{
    QTest::addColumn<int>("qos");
    QTest::addColumn<int>("held");
    // QoS 0 is not kept for a subscriber the broker lost; a QoS 2 message the broker had taken
    // but not released when it stopped is forgotten with the sink's clean session.
    QTest::addColumn<bool>("subscriberSeesAll");
    QTest::newRow("qos 1, more than the 16-bit ids") << 1 << 70000 << true;
    QTest::newRow("qos 2") << 2 << 3000 << false;
    QTest::newRow("qos 0") << 0 << 3000 << false;
}

void TestMqttSink::heldWhileAwayAllArriveInOrder()
{
    QFETCH(int, qos);
    QFETCH(int, held);
    QFETCH(bool, subscriberSeesAll);
    Broker broker;
    QVERIFY(broker.start());
    auto sub = std::make_unique<Subscriber>(broker.port(), "sink/+/reading");
    QVERIFY(sub->waitSubscribed());
    MqttSink sink(optionsFor(broker.port(), qos));
    QString error;
    QVERIFY(sink.start(&error));
    QTRY_VERIFY_WITH_TIMEOUT(sink.connected(), kLongWaitMs);

    // A few while connected, the rest while the broker is away: some of them were in the
    // library's hands when the connection went.
    qint64 seq = 0;
    for (int i = 0; i < 100; ++i, ++seq)
        sink.publish(readingNo(seq + 1), seq + 1);
    QVERIFY(broker.stop());
    for (int i = 0; i < held; ++i, ++seq)
        sink.publish(readingNo(seq + 1), seq + 1);
    QTRY_VERIFY_WITH_TIMEOUT(!sink.connected(), kLongWaitMs);
    QVERIFY(accounted(sink.counts()));
    QVERIFY(sink.counts().held >= held);

    QVERIFY(broker.start());
    if (subscriberSeesAll)
        QVERIFY(sub->waitSubscribed());
    QTRY_COMPARE_WITH_TIMEOUT(sink.counts().written, seq, kLongWaitMs);
    const OutputCounts c = sink.counts();
    QCOMPARE(c.held, 0);
    QCOMPARE(c.dropped, 0);
    QCOMPARE(c.taken, seq);
    if (subscriberSeesAll) {
        QTRY_VERIFY_WITH_TIMEOUT(sub->readings().size() >= seq, kLongWaitMs);
        QVERIFY(allInOrder(sub->readings(), seq));
    }
    sink.finish(2000);
    QVERIFY(accounted(sink.counts()));
}

void TestMqttSink::queueLimitDropsAndCounts()
{
    // No broker on the port: everything waits, up to the limit.
    Broker absent;
    MqttOptions o = optionsFor(absent.port(), 1);
    o.queueLimit = 10;
    Notes notes;
    MqttSink sink(o, notes.fn());
    QString error;
    QVERIFY(sink.start(&error));
    for (int n = 1; n <= 25; ++n)
        sink.publish(readingNo(n), n);
    OutputCounts c = sink.counts();
    QCOMPARE(c.taken, 25);
    QCOMPARE(c.held, 10);
    QCOMPARE(c.dropped, 15);
    QCOMPARE(c.written, 0);
    // The end counts what still waits as dropped, and says so.
    sink.finish(0);
    c = sink.counts();
    QCOMPARE(c.held, 0);
    QCOMPARE(c.dropped, 25);
    QVERIFY2(c.problem.contains(QStringLiteral("10 readings could not be delivered")), qPrintable(c.problem));
}

void TestMqttSink::failuresSaidOncePerChange_data()
{
    QTest::addColumn<bool>("tls");          // the sink speaks TLS to a plain broker
    QTest::addColumn<QString>("user");      // empty: none given
    QTest::addColumn<QString>("said");      // what the one note says
    QTest::newRow("TLS to a plain broker") << true << "" << "TLS handshake failed";
    QTest::newRow("wrong password") << false << "tilt" << "refused the connection: Connection Refused: not authorised";
    QTest::newRow("no user where one is needed") << false << "" << "refused the connection";
}

void TestMqttSink::failuresSaidOncePerChange()
{
    QFETCH(bool, tls);
    QFETCH(QString, user);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QString config;
    if (!tls) {
        QProcess p;
        p.start(QStringLiteral("mosquitto_passwd"), {"-c", "-b", dir.filePath("passwords"), "tilt", "right"});
        QVERIFY(p.waitForFinished() && p.exitCode() == 0);
        config = QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(dir.filePath("passwords"));
    }
    Broker broker({}, config);
    QVERIFY(broker.start());
    MqttOptions o = optionsFor(broker.port(), 1);
    o.tls = tls;
    o.user = user;
    o.password = QStringLiteral("wrong");
    o.hasPassword = !user.isEmpty();
    Notes notes;
    MqttSink sink(o, notes.fn());
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    for (int n = 1; n <= 20; ++n)
        sink.publish(readingNo(n), n);
    QTRY_VERIFY_WITH_TIMEOUT(sink.attemptsForTesting() >= 3, kLongWaitMs);
    const OutputCounts c = sink.counts();
    QCOMPARE(c.written, 0);
    QCOMPARE(c.held, 20);
    QVERIFY(accounted(c));
    sink.finish(0);
    const QStringList lines = notes.taken();
    QVERIFY2(lines.size() == 1 && lines.first().contains(said), qPrintable(lines.join(u'\n')));
    QVERIFY(!lines.first().contains(u"wrong"));
}

void TestMqttSink::unansweredHandshake_data()
{
    QTest::addColumn<int>("timeoutMs"); // 0: the sink's own
    QTest::addColumn<int>("attempts");  // the failed attempts to see before the stop
    QTest::newRow("stopped while the handshake hangs") << 0 << 0;
    QTest::newRow("given up and tried again") << 300 << 3;
}

void TestMqttSink::unansweredHandshake()
{
    QFETCH(int, timeoutMs);
    QFETCH(int, attempts);
    loopback::UnansweredPort peer;
    QVERIFY(peer.isValid());
    Notes notes;
    MqttSink sink(optionsFor(peer.port(), 1), notes.fn());
    if (timeoutMs > 0)
        sink.setConnectTimeoutForTesting(timeoutMs);
    QString error;
    QVERIFY(sink.start(&error));
    for (int n = 1; n <= 20; ++n)
        sink.publish(readingNo(n), n);
    QTRY_VERIFY_WITH_TIMEOUT(sink.attemptsForTesting() >= attempts, kLongWaitMs);

    QCOMPARE(sink.counts().held, 20);
    // The end waits out its own bound, not the kernel's SYN retries.
    auto stopped = std::async(std::launch::async, [&sink] { sink.finish(500); });
    QTRY_VERIFY_WITH_TIMEOUT(stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 30000);
    const OutputCounts c = sink.counts();
    QCOMPARE(sink.connects(), 0);
    QCOMPARE(c.written, 0);
    QCOMPARE(c.dropped, 20);
    QVERIFY(accounted(c));
    // Each failed attempt is the same failure: said once, as one that could not reach it.
    const QStringList lines = notes.taken();
    if (attempts == 0)
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join(u'\n')));
    else
        QVERIFY2(lines.size() == 1 && lines.first().contains(u"not reachable (no answer within 0.3 s)"),
                 qPrintable(lines.join(u'\n')));
}

QTEST_GUILESS_MAIN(TestMqttSink)
#include "tst_mqttsink.moc"
