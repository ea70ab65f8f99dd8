// The serial link over a real pseudo-terminal, its reader thread and the reply assembler.
#include <QtTest>

#include "protocol/checksum.h"
#include "protocol/frames.h"
#include "protocol/replyassembler.h"
#include "serial/linereceiver.h"
#include "serial/portmap.h"
#include "serial/seriallink.h"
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
    void lineNames_data();
    void lineNames();
    void notASerialPort();
    void hangUpClosesAndKeepsWhatArrived();
    void closedPortHasNothingWaiting();
    void assembly_data();
    void assembly();
    void resyncIsNotFooledByAngleBytes();
    void receiverTakesWholeRepliesInOrder();
    void receiverGoesOnAcrossHangUpAndReopen();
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

void TestSerial::lineNames_data()
{
    // In a home where COM1 links to dev/tty0 and COM3 to dev/gone (away now): the line's one
    // name for what a user may give.
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("name");
    QTest::newRow("a port's name in any case") << "com7" << "COM7";
    QTest::newRow("the device COM1 links to") << "HOME/dev/tty0" << "COM1";
    QTest::newRow("the link itself") << "PORTS/COM1" << "COM1";
    QTest::newRow("another link to the device, with .. and // in it") << "HOME/dev/../by//pier" << "COM1";
    QTest::newRow("where COM3 leads while its device is away") << "HOME/dev/gone" << "COM3";
    QTest::newRow("a device no link reaches: its path cleaned") << "HOME/dev/./../dev//tty1" << "HOME/dev/tty1";
    QTest::newRow("no port name past 255, none with a leading zero") << "HOME/COM256" << "HOME/COM256";
}

void TestSerial::lineNames()
{
    QFETCH(QString, given);
    QFETCH(QString, name);
    TestHome home;
    const QString h = home.path();
    QVERIFY(QDir().mkpath(h + QStringLiteral("/dev")) && QDir().mkpath(h + QStringLiteral("/by")));
    for (const char *device : {"/dev/tty0", "/dev/tty1"}) {
        QFile f(h + QLatin1String(device));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QVERIFY(home.linkPort(1, h + QStringLiteral("/dev/tty0")));
    QVERIFY(home.linkPort(3, h + QStringLiteral("/dev/gone")));
    QVERIFY(QFile::link(h + QStringLiteral("/dev/tty0"), h + QStringLiteral("/by/pier")));
    for (QString *s : {&given, &name}) {
        s->replace(QStringLiteral("PORTS/"), home.portsDir() + u'/');
        s->replace(QStringLiteral("HOME/"), h + u'/');
    }
    QCOMPARE(lineName(given), name);
    QCOMPARE(comPortNumber(u"COM0"), std::nullopt);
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

namespace {

QByteArray reply(std::uint8_t address, std::int16_t x, std::int16_t y)
{
    MeasurementValues v;
    v.address = address;
    v.command = 0xA1;
    v.xMilliDeg = x;
    v.yMilliDeg = y;
    v.xRaw = std::uint16_t(x + 20000);
    v.yRaw = std::uint16_t(y + 20000);
    const MeasurementFrame f = measurementFrame(v);
    return QByteArray(reinterpret_cast<const char *>(f.data()), qsizetype(f.size()));
}

// Three sound replies, a damaged copy of A (an angle byte changed) and noise that no reply
// begins in.
const QMap<QChar, QByteArray> &pieces()
{
    static const QMap<QChar, QByteArray> p = [] {
        QMap<QChar, QByteArray> m;
        m[u'A'] = reply(2, 1500, -250);
        m[u'B'] = reply(2, 1501, -251);
        m[u'C'] = reply(7, -3000, 32767);
        QByteArray a = m[u'A'];
        a[10] = char(a[10] ^ 0x40);
        m[u'a'] = a;
        m[u'~'] = QByteArray::fromHex("13370000");
        m[u'#'] = QByteArray::fromHex("5f03e1d2c4b7a0990811aa7702f0e3");
        return m;
    }();
    return p;
}

struct Fed {
    std::int64_t now = 0;
    QStringList got; // A, B, C for sound replies (by their bytes), a for a damaged A, xN dropped
};

void collect(Fed &fed, std::vector<FramedUnit> &out)
{
    for (const FramedUnit &u : out) {
        if (u.kind == FramedUnit::Kind::Dropped) {
            fed.got << QStringLiteral("x%1").arg(u.size);
            continue;
        }
        const QByteArray bytes(reinterpret_cast<const char *>(u.bytes.data()), qsizetype(u.bytes.size()));
        QString name = QStringLiteral("?");
        for (auto it = pieces().begin(); it != pieces().end(); ++it)
            if (it.value() == bytes)
                name = it.key();
        if (!u.sound)
            name = name.toLower() == name ? name : QStringLiteral("!") + name;
        fed.got << name;
    }
    out.clear();
}

// Time passes with no bytes; the assembler is told at each of its deadlines, as the reader does.
void pause(ReplyAssembler &as, Fed &fed, std::int64_t ns)
{
    std::vector<FramedUnit> out;
    const std::int64_t until = fed.now + ns;
    while (const auto d = as.deadline()) {
        if (*d > until)
            break;
        fed.now = std::max(fed.now, *d);
        as.wait(fed.now, out);
    }
    fed.now = until;
    collect(fed, out);
}

// The script: chunks separated by blanks, each read 1 ms after the one before; a chunk joins
// pieces with '.', a piece is a reply (A, B, C), the damaged A (a), noise (~), or a slice of
// one, A[3:10]; +N is a pause of N ms. After the script, a second passes.
Fed runScript(const QString &script)
{
    ReplyAssembler as;
    Fed fed;
    std::vector<FramedUnit> out;
    static const QRegularExpression slice(QStringLiteral("^(.)(?:\\[(\\d*):(\\d*)\\])?$"));
    for (const QString &chunk : script.split(u' ', Qt::SkipEmptyParts)) {
        if (chunk.startsWith(u'+')) {
            pause(as, fed, chunk.mid(1).toLongLong() * 1'000'000);
            continue;
        }
        QByteArray bytes;
        for (const QString &piece : chunk.split(u'.')) {
            const QRegularExpressionMatch m = slice.match(piece);
            Q_ASSERT(m.hasMatch());
            const QByteArray whole = pieces().value(m.captured(1).at(0));
            const qsizetype from = m.captured(2).isEmpty() ? 0 : m.captured(2).toInt();
            const qsizetype to = m.captured(3).isEmpty() ? whole.size() : m.captured(3).toInt();
            bytes += whole.mid(from, to - from);
        }
        pause(as, fed, 1'000'000);
        as.feed(std::span(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size())), fed.now, out);
        collect(fed, out);
    }
    pause(as, fed, 1'000'000'000);
    return fed;
}

} // namespace

void TestSerial::assembly_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole replies") << "A +20 B +20 C" << "A B C";
    QTest::newRow("byte by byte") << "A[0:1] A[1:2] A[2:3] A[3:4] A[4:5] A[5:6] A[6:7] A[7:8] A[8:9] A[9:10] A[10:11] A[11:12] A[12:13] A[13:14] A[14:] B"
                                  << "A B";
    QTest::newRow("a 16 ms adapter: bursts across replies") << "A[0:10] +15 A[10:].B[0:6] +15 B[6:].C[0:2] +15 C[2:]" << "A B C";
    QTest::newRow("a 32 ms adapter, a reply in two") << "A[0:3] +31 A[3:] +31 B" << "A B";
    QTest::newRow("a pause of 90 ms inside a reply") << "A[0:7] +90 A[7:]" << "A";
    QTest::newRow("two replies in one chunk") << "A.B" << "A B";
    QTest::newRow("three and a half in one chunk") << "A.B.C.A[0:7] A[7:]" << "A B C A";
    QTest::newRow("noise before a reply, after a silence") << "~ +12 A +20 B" << "x4 A B";
    QTest::newRow("noise before a reply, in one chunk") << "~.A.B.C" << "x4 A B C";
    QTest::newRow("noise between replies in a chunk") << "A.~.B.C" << "A x4 B C";
    QTest::newRow("noise before the only reply") << "~.A" << "x4 A";
    QTest::newRow("a reply cut for good") << "A[0:9]" << "x9";
    QTest::newRow("a reply cut, then the next after a silence") << "A[0:9] +150 B" << "x9 B";
    QTest::newRow("a cut reply, the next soon after") << "A[0:9] +8 B +20 C" << "x9 B C";
    QTest::newRow("a byte lost, then replies after silences") << "A[0:7].A[8:] +6 B +6 C +6 A" << "x14 B C A";
    QTest::newRow("a byte lost, then replies in the same burst") << "A[0:7].A[8:].B.C.A" << "x14 B C A";
    QTest::newRow("damaged, alone") << "a" << "a";
    QTest::newRow("damaged between sound ones") << "A +20 a +20 B" << "A a B";
    QTest::newRow("damaged, back to back") << "A.a.B" << "A a B";
    QTest::newRow("damaged after noise, noise again") << "~ +12 a +6 ~ +12 B" << "x4 a x4 B";
    QTest::newRow("damaged in two bursts") << "a[0:8] +16 a[8:] +16 B" << "a B";
    QTest::newRow("junk longer than replies") << "#.#[0:7].#[1:].#.# +200" << "x66";
    QTest::newRow("junk, then replies") << "#.#[0:7].#[1:].#.# +20 A.B" << "x66 A B";
    QTest::newRow("zero bytes are data") << "C +20 C" << "C C";
}

void TestSerial::assembly()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    QCOMPARE(runScript(script).got.join(u' '), expected);
}

void TestSerial::resyncIsNotFooledByAngleBytes()
{
    const auto names = [](const std::vector<FramedUnit> &out) {
        QStringList got;
        for (const FramedUnit &u : out)
            got << (u.kind == FramedUnit::Kind::Dropped ? QStringLiteral("x%1").arg(u.size)
                                                        : QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(u.bytes.data()), 15).toHex()));
        return got;
    };
    // A reply that lost a byte, then one whose angle bytes make the 15 bytes from offset 5 XOR
    // to 0: one sound XOR is no reply, two in a row are.
    const QByteArray first = reply(2, 1500, -250).remove(6, 1);
    QByteArray second;
    for (int x = 0; x < 65536 && second.isEmpty(); ++x) {
        const QByteArray r = reply(2, std::int16_t(x - 32768), 400);
        const QByteArray stream = first + r;
        if (xorCheck(std::span(reinterpret_cast<const std::uint8_t *>(stream.constData()) + 5, 15)) == 0)
            second = r;
    }
    QVERIFY(!second.isEmpty());
    const QByteArray third = reply(2, 77, 78);
    ReplyAssembler as;
    std::vector<FramedUnit> out;
    const QByteArray all = first + second + third;
    as.feed(std::span(reinterpret_cast<const std::uint8_t *>(all.constData()), std::size_t(all.size())), 1'000'000, out);
    as.flush(out);
    QCOMPARE(names(out), (QStringList{"x14", QString::fromLatin1(second.toHex()), QString::fromLatin1(third.toHex())}));

    // Replies that repeat the same bytes: any 15 of them XOR to 0. The silences before them
    // are where they begin.
    QByteArray same = reply(2, 0, 0);
    out.clear();
    ReplyAssembler repeat;
    std::int64_t now = 1'000'000;
    const QByteArray lost = same.left(4) + same.mid(5);
    repeat.feed(std::span(reinterpret_cast<const std::uint8_t *>(lost.constData()), 14), now, out);
    for (int i = 0; i < 3; ++i) {
        now += 8'000'000;
        repeat.feed(std::span(reinterpret_cast<const std::uint8_t *>(same.constData()), 15), now, out);
    }
    repeat.flush(out);
    const QString s = QString::fromLatin1(same.toHex());
    QCOMPARE(names(out), (QStringList{"x14", s, s, s}));
}

void TestSerial::receiverTakesWholeRepliesInOrder()
{
    PtyLine line;
    QVERIFY(line.linked);
    QCOMPARE(line.link.open(), SerialLink::Error::None);
    LineReceiver receiver(line.link);
    QSignalSpy frames(&receiver, &LineReceiver::frameReceived);
    QSignalSpy dropped(&receiver, &LineReceiver::blockDropped);

    // What came before the receiver started is read first, then the rest, however it comes.
    const QByteArray a = reply(2, 1, 2), b = reply(2, 3, 4), c = reply(9, 5, 6);
    QVERIFY(line.pty.send(a.left(6)));
    QVERIFY(waitForBytes(line.link, 6));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    receiver.start();
    receiver.start();
    QVERIFY(receiver.isRunning());
    QTest::qWait(20);
    QVERIFY(line.pty.send(a.mid(6) + b + QByteArray::fromHex("0102")));
    QTest::qWait(20);
    QVERIFY(line.pty.send(c));
    QTRY_COMPARE(frames.size(), 3);
    QTRY_COMPARE(dropped.size(), 1);
    QCOMPARE(dropped.at(0).at(0).toLongLong(), 2);
    const QList<QByteArray> want{a, b, c};
    for (int i = 0; i < 3; ++i) {
        const auto f = frames.at(i).at(0).value<ReceivedFrame>();
        QCOMPARE(f.bytes, want[i]);
        QVERIFY(f.sound);
        QVERIFY(f.wallMs >= before - 1 && f.wallMs <= QDateTime::currentMSecsSinceEpoch());
        QCOMPARE(f.stampTime.size(), 5);
        QVERIFY(!f.stampDate.isEmpty());
    }
    const auto last = frames.at(2).at(0).value<ReceivedFrame>();
    QVERIFY(last.monoNs > frames.at(0).at(0).value<ReceivedFrame>().monoNs);
}

// The receiver runs for the link's life: a hang-up ends the port and hands out what came, and a
// port opened again is read again.
void TestSerial::receiverGoesOnAcrossHangUpAndReopen()
{
    TestHome home;
    auto pty = std::make_unique<PtyPair>();
    QVERIFY(home.linkPort(1, pty->slavePath()));
    SerialLink link;
    QSignalSpy lost(&link, &SerialLink::lost);
    QCOMPARE(link.open(), SerialLink::Error::None);
    LineReceiver receiver(link);
    QSignalSpy frames(&receiver, &LineReceiver::frameReceived);
    receiver.start();

    const QByteArray frame = reply(2, 10, 20);
    QVERIFY(pty->send(frame + frame.left(5)));
    QTRY_COMPARE(frames.size(), 1);
    pty->hangUp();
    QTRY_COMPARE(lost.size(), 1);
    QVERIFY(!link.isOpen());
    QTest::qWait(50);
    QCOMPARE(lost.size(), 1);

    pty = std::make_unique<PtyPair>();
    QVERIFY(home.linkPort(1, pty->slavePath()));
    QCOMPARE(link.open(), SerialLink::Error::None);
    QVERIFY(pty->send(frame));
    QTRY_COMPARE(frames.size(), 2);
    QCOMPARE(frames.at(1).at(0).value<ReceivedFrame>().bytes, frame);
    // Closed by the program, the port is let go at once, reader and all.
    link.close();
    QVERIFY(!link.isOpen());
}

QTEST_GUILESS_MAIN(TestSerial)
#include "tst_serial.moc"
