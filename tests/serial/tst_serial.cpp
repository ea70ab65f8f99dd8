// The serial link over a real pseudo-terminal, and the receive poller's settle rule.
#include <QtTest>

#include "serial/portmap.h"
#include "serial/receivepoller.h"
#include "serial/seriallink.h"
#include "serial/settlerule.h"
#include "tests/fixtures/ptypair.h"
#include "tests/fixtures/testhome.h"

#include <QSerialPort>

using namespace tilt;
using tilt::test::PtyPair;
using tilt::test::TestHome;

namespace {

// Waits, turning the event loop, until the link has `count` bytes waiting.
bool waitForBytes(SerialLink &link, qint64 count, int timeoutMs = 3000)
{
    return QTest::qWaitFor([&] { return link.bytesWaiting() >= count; }, timeoutMs);
}

// A pseudo-terminal that plays the sensor, linked as port 1 in a HOME of the test's own, and
// the link the console would open on it, not yet open (a spy may want to see the open).
struct PtyLine {
    TestHome home;
    PtyPair pty;
    bool linked = pty.isValid() && home.linkPort(1, pty.slavePath());
    SerialLink link;
};

} // namespace

class TestSerial : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void bytesBothWaysUnchanged();
    void missingPorts_data();
    void missingPorts();
    void portHeldElsewhereIsInUse();
    void notASerialPort_data();
    void naturalPortOrder_data();
    void naturalPortOrder();
    void notASerialPort();
    void hangUpClosesAndKeepsWhatArrived();
    void polledLineReadsInOrderUpToTheBuffer();
    void polledLineNoticesHangUpWhenAsked();
    void closedPortHasNothingWaiting();
    void settleRule_data();
    void settleRule();
    void pollerReadsSettledBlocks();
    void idlePollerSleepsUntilSomethingArrives();
};

void TestSerial::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
}

void TestSerial::bytesBothWaysUnchanged()
{
    PtyLine line;
    QVERIFY(line.linked);
    QCOMPARE(line.link.open(), SerialLink::Error::None);
    QVERIFY(line.link.isOpen());

    const QByteArray frame = QByteArray::fromHex("AAAA0402A0A600");
    QVERIFY(line.link.write(frame));
    QCOMPARE(line.pty.receive(frame.size()), frame);

    // Zero bytes and every other value arrive as they were sent.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    QVERIFY(line.pty.send(all));
    QVERIFY(waitForBytes(line.link, all.size()));
    QCOMPARE(line.link.readAll(), all);
    QCOMPARE(line.link.bytesWaiting(), 0);
}

void TestSerial::missingPorts_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("dangling");
    QTest::addColumn<bool>("setRefused");
    QTest::newRow("link to a missing device") << 250 << true << false;
    QTest::newRow("number 0") << 0 << false << true;
    QTest::newRow("number 256") << 256 << false << true;
    QTest::newRow("negative") << -3 << false << true;
}

void TestSerial::missingPorts()
{
    QFETCH(int, number);
    QFETCH(bool, dangling);
    QFETCH(bool, setRefused);
    TestHome home;
    if (dangling)
        QVERIFY(home.linkPort(number, QStringLiteral("/dev/tilt-console-no-such-device")));
    SerialLink link;
    const SerialLink::Error set = link.setPortNumber(number);
    QCOMPARE(set == SerialLink::Error::NotFound, setRefused);
    if (!setRefused)
        QCOMPARE(link.open(), SerialLink::Error::NotFound);
    QVERIFY(!link.isOpen());
    QVERIFY(!link.write("x"));
}

void TestSerial::portHeldElsewhereIsInUse()
{
    TestHome home;
    PtyPair pty;
    QVERIFY(home.linkPort(2, pty.slavePath()));
    QSerialPort other(pty.slavePath());
    QVERIFY2(other.open(QIODevice::ReadWrite), qPrintable(other.errorString()));
    SerialLink link;
    QCOMPARE(link.setPortNumber(2), SerialLink::Error::None);
    QCOMPARE(link.open(), SerialLink::Error::InUse);
    QVERIFY(!link.isOpen());
    other.close();
    QCOMPARE(link.open(), SerialLink::Error::None);
}

void TestSerial::notASerialPort_data()
{
    // What port 1 links to: a device or file that exists and is free, but is no serial port.
    QTest::addColumn<QString>("target");
    QTest::newRow("/dev/null") << QStringLiteral("/dev/null");
    QTest::newRow("plain file") << QStringLiteral("$HOME/plain.txt");
    QTest::newRow("folder") << QStringLiteral("$HOME");
}

void TestSerial::notASerialPort()
{
    QFETCH(QString, target);
    TestHome home;
    target.replace(QStringLiteral("$HOME"), home.path());
    if (target.endsWith(QStringLiteral(".txt"))) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write("not a port\n") > 0);
    }
    QVERIFY(home.linkPort(1, target));
    SerialLink link;
    QCOMPARE(link.open(), SerialLink::Error::Other);
    QVERIFY(!link.isOpen());
    QVERIFY(!link.write("x"));
    QCOMPARE(link.bytesWaiting(), 0);
}

void TestSerial::naturalPortOrder_data()
{
    // The system's ports in the order port numbers 1, 2, 3, ... name them.
    QTest::addColumn<QStringList>("ports");
    QTest::newRow("USB adapters past 9") << QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyUSB11"};
    QTest::newRow("kinds, then numbers") << QStringList{"/dev/ttyACM0", "/dev/ttyACM2", "/dev/ttyS0", "/dev/ttyS9", "/dev/ttyS31", "/dev/ttyUSB3"};
    QTest::newRow("leading zeros") << QStringList{"/dev/ttyX0", "/dev/ttyX01", "/dev/ttyX1", "/dev/ttyX002", "/dev/ttyX3"};
    QTest::newRow("numbers inside names") << QStringList{"/dev/serial2a", "/dev/serial2b", "/dev/serial10a"};
    QTest::newRow("longer than any integer") << QStringList{"/dev/p99999999999999999999", "/dev/p100000000000000000000"};
}

void TestSerial::naturalPortOrder()
{
    QFETCH(QStringList, ports);
    QStringList shuffled = ports;
    std::reverse(shuffled.begin(), shuffled.end());
    std::rotate(shuffled.begin(), shuffled.begin() + 1, shuffled.end());
    std::sort(shuffled.begin(), shuffled.end(), [](const QString &a, const QString &b) { return naturalLess(a, b); });
    QCOMPARE(shuffled, ports);
    for (const QString &p : ports)
        QVERIFY(!naturalLess(p, p));
}

void TestSerial::hangUpClosesAndKeepsWhatArrived()
{
    PtyLine line;
    QVERIFY(line.linked);
    QSignalSpy lost(&line.link, &SerialLink::lost);
    QCOMPARE(line.link.open(), SerialLink::Error::None);

    const QByteArray last = QByteArray::fromHex("AAAA0C02A1000100020003000400AD");
    QVERIFY(line.pty.send(last));
    QVERIFY(waitForBytes(line.link, last.size()));
    line.pty.hangUp();
    QVERIFY(lost.wait(3000));
    QCOMPARE(lost.size(), 1);
    QVERIFY(!line.link.isOpen());
    // What had arrived before the hang-up is still handed out.
    QCOMPARE(line.link.bytesWaiting(), last.size());
    QCOMPARE(line.link.readAll(), last);
    QCOMPARE(line.link.bytesWaiting(), 0);
    // And the link does not spin on the dead device.
    QTest::qWait(50);
    QCOMPARE(lost.size(), 1);
}

void TestSerial::polledLineReadsInOrderUpToTheBuffer()
{
    PtyLine line;
    QVERIFY(line.linked);
    QCOMPARE(line.link.open(), SerialLink::Error::None);

    // Bytes the port took before the poller came come first, then those still in the driver.
    QVERIFY(line.pty.send("first"));
    QVERIFY(waitForBytes(line.link, 5));
    QTest::qWait(20);
    line.link.pollReception();
    QVERIFY(line.link.isPolled());
    QVERIFY(line.pty.send("-then"));
    QVERIFY(waitForBytes(line.link, 10));
    QCOMPARE(line.link.readAll(), QByteArray("first-then"));

    // The 1024-byte receive buffer holds for the polled line too; the rest waits its turn, and
    // a port opened again is polled as well.
    line.link.close();
    QCOMPARE(line.link.open(), SerialLink::Error::None);
    QVERIFY(line.link.isPolled());
    QByteArray burst;
    for (int i = 0; i < 1500; ++i)
        burst += char(i % 251);
    QVERIFY(line.pty.send(burst));
    QVERIFY(waitForBytes(line.link, SerialLink::kReceiveBufferSize));
    QCOMPARE(line.link.bytesWaiting(), SerialLink::kReceiveBufferSize);
    QCOMPARE(line.link.readAll(), burst.first(SerialLink::kReceiveBufferSize));
    QVERIFY(waitForBytes(line.link, burst.size() - SerialLink::kReceiveBufferSize));
    QCOMPARE(line.link.readAll(), burst.sliced(SerialLink::kReceiveBufferSize));
    QCOMPARE(line.link.bytesWaiting(), 0);
}

void TestSerial::polledLineNoticesHangUpWhenAsked()
{
    PtyLine line;
    QVERIFY(line.linked);
    QSignalSpy lost(&line.link, &SerialLink::lost);
    QCOMPARE(line.link.open(), SerialLink::Error::None);
    line.link.pollReception();

    // Nobody reads the polled line between ticks: the poller's next ask finds it dead.
    line.pty.hangUp();
    QVERIFY(QTest::qWaitFor([&] { return line.link.bytesWaiting() == 0 && !lost.isEmpty(); }, 3000));
    QVERIFY(!line.link.isOpen());
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(line.link.bytesWaiting(), 0);
        QTest::qWait(10);
    }
    QCOMPARE(lost.size(), 1);
}

void TestSerial::closedPortHasNothingWaiting()
{
    PtyLine line;
    QVERIFY(line.linked);
    QCOMPARE(line.link.open(), SerialLink::Error::None);
    QVERIFY(line.pty.send("12345"));
    QVERIFY(waitForBytes(line.link, 5));
    line.link.close();
    QCOMPARE(line.link.bytesWaiting(), 0);
    QVERIFY(line.link.readAll().isEmpty());
}

void TestSerial::settleRule_data()
{
    // Each tick is the waiting count as asked at its uses, comma-separated (the last one
    // repeats); ticks are separated by ';'. Steps: I idle, C counted, R read. A read empties
    // the buffer, so the next tick's counts say what arrived since.
    QTest::addColumn<QString>("ticks");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("lastInCount");
    QTest::newRow("nothing waiting") << "0;0;0" << "III" << 0;
    QTest::newRow("a frame within a tick") << "0;15;15" << "ICR" << 15;
    QTest::newRow("the next frame already whole") << "15;15;15" << "CRR" << 15;
    QTest::newRow("10 then 5 more") << "10;15;15" << "CCR" << 15;
    QTest::newRow("two frames back to back") << "30;30" << "CR" << 30;
    QTest::newRow("bytes during the comparison") << "10;10,12,12;12" << "CCR" << 12;
    QTest::newRow("bytes after the comparison") << "10;10,11,15;15" << "CCR" << 15;
    QTest::newRow("bytes after the zero test") << "5;5,8,8;8" << "CCR" << 8;
    QTest::newRow("buffer read elsewhere") << "15;0;15;15" << "CICR" << 15;
}

void TestSerial::settleRule()
{
    QFETCH(QString, ticks);
    QFETCH(QString, steps);
    QFETCH(int, lastInCount);
    SettleRule rule;
    QString got;
    for (const QString &tick : ticks.split(u';')) {
        QList<int> counts;
        for (const QString &c : tick.split(u','))
            counts << c.toInt();
        int asked = 0;
        const auto step = rule.tick([&] { return counts.at(qMin(asked++, int(counts.size()) - 1)); });
        got += step == SettleRule::Step::Idle ? u'I' : step == SettleRule::Step::Counted ? u'C' : u'R';
    }
    QCOMPARE(got, steps);
    QCOMPARE(int(rule.lastInCount()), lastInCount);
}

void TestSerial::pollerReadsSettledBlocks()
{
    PtyLine line;
    QVERIFY(line.linked);
    QCOMPARE(line.link.open(), SerialLink::Error::None);
    ReceivePoller poller(line.link);
    QSignalSpy blocks(&poller, &ReceivePoller::blockRead);
    QVERIFY(poller.stampDate().isEmpty());

    // Driven tick by tick, so that the test does not depend on the timer's pace.
    QVERIFY(line.pty.send(QByteArray(15, '\x11')));
    QVERIFY(waitForBytes(line.link, 15));
    poller.tick();
    QCOMPARE(blocks.size(), 0);
    QCOMPARE(int(poller.lastInCount()), 15);
    QVERIFY(!poller.stampDate().isEmpty());
    QCOMPARE(poller.stampTime().size(), 5);
    poller.tick();
    QCOMPARE(blocks.size(), 1);
    QCOMPARE(blocks.at(0).at(0).toByteArray(), QByteArray(15, '\x11'));
    QCOMPARE(int(poller.lastInCount()), 15);

    // Started, the timer takes a frame on its own, and a second start changes nothing.
    poller.start();
    poller.start();
    QVERIFY(poller.isRunning());
    QVERIFY(line.pty.send(QByteArray(15, '\x22')));
    QTRY_COMPARE(blocks.size(), 2);
    QCOMPARE(blocks.at(1).at(0).toByteArray(), QByteArray(15, '\x22'));
}

// A poller with nothing to read sleeps instead of ticking, and wakes for bytes, for a hang-up
// and for a port opened again; what it reads and reports is what the ticks would have.
void TestSerial::idlePollerSleepsUntilSomethingArrives()
{
    TestHome home;
    auto pty = std::make_unique<PtyPair>();
    QVERIFY(home.linkPort(1, pty->slavePath()));
    SerialLink link;
    QSignalSpy lost(&link, &SerialLink::lost);
    QSignalSpy arrivals(&link, &SerialLink::arrived);
    QCOMPARE(link.open(), SerialLink::Error::None);
    ReceivePoller poller(link);
    QSignalSpy blocks(&poller, &ReceivePoller::blockRead);
    poller.start();
    QTRY_VERIFY(poller.isSleeping());
    QVERIFY(poller.isRunning());

    // The stamps read while it sleeps are the current ones, as after a tick.
    const auto stampNow = [] {
        StampClock c;
        c.refresh();
        return c.date() + u' ' + c.time();
    };
    const QString before = stampNow();
    const QString read = poller.stampDate() + u' ' + poller.stampTime();
    QVERIFY2(read == before || read == stampNow(), qPrintable(read));

    // A frame wakes it; it is read as one block, and the poller sleeps again after it.
    const QByteArray frame = QByteArray::fromHex("AAAA0C02A1000100020003000400AD");
    QVERIFY(pty->send(frame));
    QTRY_COMPARE(blocks.size(), 1);
    QCOMPARE(blocks.at(0).at(0).toByteArray(), frame);
    QTRY_VERIFY(poller.isSleeping());

    // A hang-up while it sleeps is noticed at once, and the dead line wakes it no more.
    pty->hangUp();
    QTRY_COMPARE(lost.size(), 1);
    QVERIFY(!link.isOpen());
    QTRY_VERIFY(poller.isSleeping());
    const qsizetype woken = arrivals.size();
    QTest::qWait(100);
    QCOMPARE(arrivals.size(), woken);
    QCOMPARE(blocks.size(), 1);

    // The sensor back on the same port number: the open wakes it, and frames are read again.
    pty = std::make_unique<PtyPair>();
    QVERIFY(home.linkPort(1, pty->slavePath()));
    QCOMPARE(link.open(), SerialLink::Error::None);
    QVERIFY(!poller.isSleeping());
    QTRY_VERIFY(poller.isSleeping());
    QVERIFY(pty->send(frame));
    QTRY_COMPARE(blocks.size(), 2);
    QCOMPARE(blocks.at(1).at(0).toByteArray(), frame);
    QCOMPARE(lost.size(), 1);
}

QTEST_GUILESS_MAIN(TestSerial)
#include "tst_serial.moc"
