// The Modbus frames, the registers' types and orders and the line's map file.
#include "modbus/registermap.h"
#include "modbus/rtu.h"
#include "modbus/rtuframing.h"

#include <QTest>

#include <string>
#include <vector>

using namespace tilt::modbus;

// Checks the Modbus code without a serial port: frames are built in memory, fed to the parser, the
// reply assembler and the framing, and the results compared with expected values. The table-driven
// tests take their rows from a matching _data function through QFETCH, which is why the byte
// vectors are declared as metatypes. Register values are checked by decoding and encoding them
// again, and line maps by parsing text held in the tests. No state passes between tests; each
// builds its own assembler, framing or map.
Q_DECLARE_METATYPE(std::vector<std::uint8_t>)
Q_DECLARE_METATYPE(QList<std::vector<std::uint8_t>>)

namespace {

// The list holds int so that literals such as 0xC5 need no cast where they are written; the
// conversion keeps only the low 8 bits, so a value above 255 would wrap without a warning.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(std::uint8_t(b));
    return out;
}

} // namespace

// Qt Test runs the private slots as tests. A slot named like another plus _data is not a test
// itself: it runs first and fills the table, and its partner then runs once per row. A new pair
// must keep that naming, or the rows are never connected to the test.
class TestModbus : public QObject {
    Q_OBJECT
private slots:
    void requestFrame();
    void replyAssembly_data();
    void replyAssembly();
    void replyAcrossDeliveries();
    void framing_data();
    void framing();
    void values_data();
    void values();
    void lineTiming();
    void mapFile();
    void mapFileErrors_data();
    void mapFileErrors();
    void sensorSpans_data();
    void sensorSpans();
};

void TestModbus::requestFrame()
{
    // Read 10 holding registers from 0 at slave 1: the CRC low byte first.
    QCOMPARE(readRequest(1, Function::ReadHolding, 0, 10), bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    // Address 247 is the highest the map file accepts and 125 the most registers one read may ask
    // for. The start 0x1234 has two different bytes, so swapping high and low would show.
    const auto q = parseRequest(readRequest(247, Function::ReadInput, 0x1234, 125));
    QVERIFY(q);
    QCOMPARE(q->address, 247);
    QCOMPARE(q->function, 0x04);
    QCOMPARE(q->start, 0x1234);
    QCOMPARE(q->count, 125);
    std::vector<std::uint8_t> damaged = readRequest(1, Function::ReadInput, 0, 5);
    // Byte 3 is the low byte of the start register: the request now says 1 instead of 0 while its
    // CRC still covers 0, so parsing must give nothing.
    damaged[3] ^= 0x01;
    QVERIFY(!parseRequest(damaged));
}

// The rows are judged against one fixed expectation set in replyAssembly: slave 7, function 0x04,
// two registers. Column "first" is compared only for the Registers and Exception states; elsewhere
// its 0 is filler.
void TestModbus::replyAssembly_data()
{
    QTest::addColumn<std::vector<std::uint8_t>>("reply");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("first"); // the first register, or the exception's code

    using S = ReplyAssembler::State;
    const std::vector<std::uint16_t> regs{0x3FC0, 0x0000};
    QTest::newRow("registers") << registersReply(7, 0x04, regs) << int(S::Registers) << 0x3FC0;
    QTest::newRow("exception 2") << exceptionReply(7, 0x04, 2) << int(S::Exception) << 2;
    QTest::newRow("exception 11") << exceptionReply(7, 0x04, 11) << int(S::Exception) << 11;
    std::vector<std::uint8_t> bad = registersReply(7, 0x04, regs);
    // Damages the CRC itself and leaves the data intact; the "flipped" row below does the reverse,
    // turning the data byte 0xC0 into 0xD0 under an unchanged CRC. Both must end as Damaged.
    bad.back() ^= 0xFF;
    QTest::newRow("CRC fails") << bad << int(S::Damaged) << 0;
    std::vector<std::uint8_t> flipped = registersReply(7, 0x04, regs);
    flipped[4] ^= 0x10;
    QTest::newRow("a data bit flipped") << flipped << int(S::Damaged) << 0;
    // This row and the next two carry a correct CRC, so they must be told apart from damage: the
    // frame is sound but does not answer the request.
    QTest::newRow("another slave") << registersReply(8, 0x04, regs) << int(S::Mismatch) << 0;
    QTest::newRow("another function") << registersReply(7, 0x03, regs) << int(S::Mismatch) << 0;
    // One register makes a 7-byte frame where 9 bytes are expected. The assembler must report the
    // mismatch from what it has and not go on waiting for two more bytes.
    QTest::newRow("another count") << registersReply(7, 0x04, std::vector<std::uint16_t>{1}) << int(S::Mismatch) << 0;
    // Four bytes of a 9-byte reply: its byte count promises 4 data bytes and only one has come, so
    // the state stays Waiting and is not an error.
    QTest::newRow("cut short") << std::vector<std::uint8_t>{7, 4, 4, 0x3F} << int(S::Waiting) << 0;
}

void TestModbus::replyAssembly()
{
    QFETCH(std::vector<std::uint8_t>, reply);
    QFETCH(int, state);
    QFETCH(int, first);
    ReplyAssembler a;
    // expect() comes before feed(), since the reply is judged against the address, function and
    // register count given here.
    a.expect(7, Function::ReadInput, 2);
    QCOMPARE(int(a.feed(reply)), state);
    // Registers are read only in this state, and the size is checked before the element is used.
    // QCOMPARE returns from the test on failure, so a short list never gets indexed.
    if (state == int(ReplyAssembler::State::Registers)) {
        QCOMPARE(a.registers().size(), std::size_t(2));
        QCOMPARE(int(a.registers()[0]), first);
    }
    if (state == int(ReplyAssembler::State::Exception))
        QCOMPARE(int(a.exceptionCode()), first);
}

void TestModbus::replyAcrossDeliveries()
{
    // A reply is whole at its last byte however the deliveries cut it (a USB adapter's bursts),
    // and what follows it is extra.
    const std::vector<std::uint16_t> regs{1, 2, 3, 4, 5};
    const std::vector<std::uint8_t> reply = registersReply(3, 0x04, regs);
    // Five registers make a reply of 3 + 10 + 2 = 15 bytes, so the cuts run from 1 to 14 and both
    // deliveries always hold at least one byte. A cut at 14 splits the CRC itself. Each cut gets a
    // fresh assembler so that no bytes carry over from the last one.
    for (std::size_t cut = 1; cut < reply.size(); ++cut) {
        ReplyAssembler a;
        a.expect(3, Function::ReadInput, 5);
        QCOMPARE(a.feed(std::span(reply).first(cut)), ReplyAssembler::State::Waiting);
        std::vector<std::uint8_t> rest(reply.begin() + std::ptrdiff_t(cut), reply.end());
        // The stray byte arrives in the same delivery as the end of the reply. It must be counted
        // as extra and must not spoil the registers or the CRC check.
        rest.push_back(0x55);
        QCOMPARE(a.feed(rest), ReplyAssembler::State::Registers);
        QCOMPARE(a.registers(), regs);
        QCOMPARE(a.extraBytes(), std::size_t(1));
    }
}

void TestModbus::framing_data()
{
    // What the link's reader delivers, in pieces, and the units the framing cuts: "F13" a sound
    // frame of 13 bytes, "D13" a damaged one, "X2" a dropped run of 2.
    QTest::addColumn<QList<std::vector<std::uint8_t>>>("reads");
    QTest::addColumn<QString>("units");
    const std::vector<std::uint16_t> regs{0x3FC0, 0, 0xBE80, 0, 215};
    const std::vector<std::uint8_t> reply = registersReply(5, 0x04, regs);
    const std::vector<std::uint8_t> exception = exceptionReply(5, 0x04, 2);
    std::vector<std::uint8_t> damaged = reply;
    // Byte 5 is the high byte of the second register, after 3 header bytes and the first register.
    // The length stays right and only the CRC fails.
    damaged[5] ^= 0x40;
    const auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    QTest::newRow("a reply") << QList<std::vector<std::uint8_t>>{reply} << "F15";
    QTest::newRow("a reply in three bursts")
        << QList<std::vector<std::uint8_t>>{{reply.begin(), reply.begin() + 2}, {reply.begin() + 2, reply.begin() + 9}, {reply.begin() + 9, reply.end()}}
        << "F15";
    QTest::newRow("an exception, then a reply") << QList<std::vector<std::uint8_t>>{join(exception, reply)} << "F5 F15";
    QTest::newRow("noise before a reply") << QList<std::vector<std::uint8_t>>{{0x00, 0xFF}, reply} << "X2 F15";
    // The echoed request is a sound 8-byte frame with the same address and function as the reply,
    // yet it has to come out as a dropped run, not as a reply.
    QTest::newRow("the request's echo") << QList<std::vector<std::uint8_t>>{join(readRequest(5, Function::ReadInput, 0, 5), reply)}
                                        << "X8 F15";
    // The same 15 damaged bytes end differently in this row and the next. With nothing after them
    // they are delivered as one damaged frame at the deadline; when a sound reply follows, they
    // are dropped as the bytes before it.
    QTest::newRow("a damaged reply, then silence") << QList<std::vector<std::uint8_t>>{damaged} << "D15";
    QTest::newRow("a damaged reply, then a sound one") << QList<std::vector<std::uint8_t>>{damaged, reply} << "X15 F15";
    // Inside this reply, 00 BF 40 00 00 is an exception frame of address 0 whose CRC holds.
    const std::vector<std::uint8_t> lookalike = registersReply(3, 0x04, std::vector<std::uint16_t>{0x4020, 0, 0xBF40, 0, 0});
    QList<std::vector<std::uint8_t>> byByte;
    for (const std::uint8_t b : lookalike)
        byByte.push_back({b});
    // Fed one byte at a time, the inner frame is complete at byte 11 of 15, before the outer reply
    // is. Cutting at the first CRC that holds would break the reply, so the expected result is one
    // unit of 15.
    QTest::newRow("a reply whose data holds a frame, byte by byte") << byByte << "F15";
    QTest::newRow("cut short") << QList<std::vector<std::uint8_t>>{{reply.begin(), reply.begin() + 9}} << "X9";
}

void TestModbus::framing()
{
    QFETCH(QList<std::vector<std::uint8_t>>, reads);
    QFETCH(QString, units);
    RtuFraming f;
    std::vector<tilt::FramedUnit> out;
    // The clock is simulated: the test passes the time into feed() and moves it on by a fixed step
    // per read, so the result does not depend on how fast the machine runs.
    std::int64_t now = 1'000'000'000;
    for (const std::vector<std::uint8_t> &r : reads) {
        f.feed(r, now, out);
        now += 1'000'000;
    }
    // The line stays silent: whatever waits is ended at the deadline.
    while (const auto d = f.deadline())
        f.wait(*d, out);
    QStringList got;
    for (const tilt::FramedUnit &u : out)
        got << (u.kind == tilt::FramedUnit::Kind::Dropped ? u'X' : u.sound ? u'F' : u'D') + QString::number(u.size);
    QCOMPARE(got.join(u' '), units);
}

// The four float32 rows hold the same number in the four byte orders, and so do the two int32 rows
// for two of them. For the 16-bit types r1 and the order are filler. 0xFF38 appears as both int16
// and uint16 to pin the sign: 65336 - 65536 = -200 gives -2.0 at scale 0.01, while unsigned it
// gives 653.36.
void TestModbus::values_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("order");
    QTest::addColumn<int>("r0");
    QTest::addColumn<int>("r1");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("value");

    // -45.25 as float32 is C2 35 00 00 (A B C D).
    QTest::newRow("float32 abcd") << int(ValueType::Float32) << int(WordOrder::Abcd) << 0xC235 << 0x0000 << 1.0 << -45.25;
    QTest::newRow("float32 cdab") << int(ValueType::Float32) << int(WordOrder::Cdab) << 0x0000 << 0xC235 << 1.0 << -45.25;
    QTest::newRow("float32 badc") << int(ValueType::Float32) << int(WordOrder::Badc) << 0x35C2 << 0x0000 << 1.0 << -45.25;
    QTest::newRow("float32 dcba") << int(ValueType::Float32) << int(WordOrder::Dcba) << 0x0000 << 0x35C2 << 1.0 << -45.25;
    // -89,999 millidegrees: 0xFFFEA071.
    QTest::newRow("int32 abcd, millidegrees") << int(ValueType::Int32) << int(WordOrder::Abcd) << 0xFFFE << 0xA071 << 0.001 << -89.999;
    QTest::newRow("int32 cdab") << int(ValueType::Int32) << int(WordOrder::Cdab) << 0xA071 << 0xFFFE << 0.001 << -89.999;
    QTest::newRow("uint32 abcd") << int(ValueType::Uint32) << int(WordOrder::Abcd) << 0xFFFF << 0xFFFF << 1.0 << 4294967295.0;
    QTest::newRow("int16 negative") << int(ValueType::Int16) << 0 << 0xFF38 << 0 << 0.01 << -2.0;
    QTest::newRow("uint16 high") << int(ValueType::Uint16) << 0 << 0xFF38 << 0 << 0.01 << 653.36;
}

void TestModbus::values()
{
    QFETCH(int, type);
    QFETCH(int, order);
    QFETCH(int, r0);
    QFETCH(int, r1);
    QFETCH(double, scale);
    QFETCH(double, value);
    RegisterField field;
    field.type = ValueType(type);
    field.order = WordOrder(order);
    field.scale = scale;
    const std::vector<std::uint16_t> regs{std::uint16_t(r0), std::uint16_t(r1)};
    // qFuzzyCompare allows a relative error, which cannot work against an expected 0; a row with
    // value 0 would need another comparison.
    QVERIFY(qFuzzyCompare(decodeValue(field, regs), value));
    // The simulated sensor lays a value out the way it is read back.
    const std::vector<std::uint16_t> again = encodeValue(field, value / scale);
    QCOMPARE(again[0], regs[0]);
    // The second word is compared only for 32-bit types; a 16-bit value uses one register, so
    // again[1] need not exist.
    if (field.registers() == 2)
        QCOMPARE(again[1], regs[1]);
}

void TestModbus::lineTiming()
{
    LineTiming t;
    QCOMPARE(t.charNs(), 1'041'666); // 10 bits at 9600 baud
    // The gap is 3.5 characters, taken from the already truncated character time: 3.5 × 1,041,666
    // = 3,645,831.
    QCOMPARE(t.frameGapNs(), 3'645'831);
    t.parity = Parity::Even;
    // A parity bit makes the character 11 bits: 11 / 9600 s is 1,145,833 ns, rounded down.
    QCOMPARE(t.charNs(), 1'145'833);
    t.baud = 115200;
    // At this speed 3.5 characters would last only about 0.33 ms. Modbus RTU uses a fixed gap of
    // 1.75 ms above 19200 baud, and that is the value expected.
    QCOMPARE(t.frameGapNs(), 1'750'000);
}

void TestModbus::mapFile()
{
    const ParsedMap p = parseLineMap("# a mixed line\n"
                                     "[line]\n"
                                     "baud = 19200\n"
                                     "parity = even\n"
                                     "stop = 1\n"
                                     "turnaround-ms = 5\n"
                                     "\n"
                                     "[sensor 1]\n"
                                     "x = input 0 float32 abcd\n"
                                     "y = input 2 float32\n"
                                     "temperature = input 4 int16\n"
                                     "temperature.scale = 0.1\n"
                                     "[sensor 247]\n"
                                     "x = holding 100 int32 cdab\n"
                                     "y = holding 102 int32 cdab\n"
                                     "scale = 0.001\n"
                                     "offset = -0.5\n"
                                     "temperature = input 0 int16\n"
                                     "[sensor 9]\n"
                                     "x = input 0 int16\n"
                                     "y = input 200 int16\n"
                                     "scale = 0.01\n");
    QVERIFY2(p.error.empty(), p.error.c_str());
    QCOMPARE(p.map.timing.baud, 19200);
    QCOMPARE(p.map.timing.parity, Parity::Even);
    QCOMPARE(p.map.turnaroundMs, 5);
    // The sensors keep the order of the file, not of their addresses: 1, 247, 9. The indexes below
    // rely on it.
    QCOMPARE(p.map.sensors.size(), std::size_t(3));
    const SensorMap &a = p.map.sensors[0];
    QCOMPARE(a.address, 1);
    QVERIFY(a.temperature);
    QCOMPARE(a.temperature->scale, 0.1);
    // X, Y and the temperature in one read of input registers 0-4.
    QCOMPARE(a.reads.size(), std::size_t(1));
    QCOMPARE(a.reads[0].kind, Function::ReadInput);
    QCOMPARE(a.reads[0].count, 5);
    const SensorMap &b = p.map.sensors[1];
    QCOMPARE(b.x.order, WordOrder::Cdab);
    QCOMPARE(b.x.scale, 0.001);
    QCOMPARE(b.y.offset, -0.5);
    // The section's scale of 0.001 reaches x and y but not the temperature, which stays at 1.0
    // unless temperature.scale is given, as sensor 1 does.
    QCOMPARE(b.temperature->scale, 1.0);
    // Two kinds: two reads.
    QCOMPARE(b.reads.size(), std::size_t(2));
    // Registers 0 and 200 lie further apart than one read's 125.
    const SensorMap &c = p.map.sensors[2];
    // Reading 0 to 200 at once would take 201 registers, so y gets a read of its own starting at
    // its own register.
    QCOMPARE(c.reads.size(), std::size_t(2));
    QCOMPARE(c.reads[1].start, 200);
}

void TestModbus::mapFileErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    const QString sensor = QStringLiteral("[sensor 3]\nx = input 0 int16\ny = input 1 int16\n");
    QTest::newRow("no sensor") << "[line]\nbaud = 9600\n" << "no [sensor N] section";
    QTest::newRow("address 0") << "[sensor 0]\n" << "line 1: expected [line] or [sensor N]";
    QTest::newRow("address 248") << "[sensor 248]\n" << "line 1: expected [line] or [sensor N]";
    QTest::newRow("twice") << sensor + sensor << "line 4: [sensor 3] is given twice (first on line 1)";
    // A missing key has no line of its own, so the error points at the section's header; the lone
    // temperature.scale row works the same way.
    QTest::newRow("no y") << "[sensor 3]\nx = input 0 int16\n" << "line 1: [sensor 3] has no y register";
    QTest::newRow("bad kind") << "[sensor 3]\nx = coil 0 int16\n" << "line 2: x: expected the register kind input or holding";
    QTest::newRow("1-based address") << "[sensor 3]\nx = input -1 int16\n" << "line 2: x: expected the register's address";
    QTest::newRow("bad type") << "[sensor 3]\nx = input 0 float64\n" << "line 2: x: expected the type";
    QTest::newRow("order on 16 bits") << "[sensor 3]\nx = input 0 int16 abcd\n" << "line 2: x: a 16-bit type has no word order";
    QTest::newRow("bad order") << "[sensor 3]\nx = input 0 int32 bacd\n" << "line 2: x: expected the order";
    // Register 65535 exists, but an int32 would also need 65536.
    QTest::newRow("past the last register") << "[sensor 3]\nx = input 65535 int32\n" << "line 2: x: the value runs past";
    QTest::newRow("scale 0") << sensor + "scale = 0\n" << "line 4: scale: expected a number other than 0";
    QTest::newRow("parity") << "[line]\nparity = mark\n" + sensor << "line 2: parity: expected none, even or odd";
    QTest::newRow("stop 3") << "[line]\nstop = 3\n" + sensor << "line 2: stop: expected 1 or 2";
    QTest::newRow("unknown key") << sensor + "gain = 2\n" << "line 4: [sensor N] has no key 'gain'";
    QTest::newRow("key outside") << "baud = 9600\n" + sensor << "line 1: a key before any section";
    QTest::newRow("temperature.scale alone") << sensor + "temperature.scale = 0.1\n" << "line 1: [sensor 3] has temperature.scale";
}

void TestModbus::mapFileErrors()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    const std::string t = text.toStdString();
    const ParsedMap p = parseLineMap(t);
    // Only the start of the message is compared, so the rows may leave out its ending; the line
    // number and key are still fixed.
    QVERIFY2(QString::fromStdString(p.error).startsWith(error), p.error.c_str());
}

void TestModbus::sensorSpans_data()
{
    // A section's keys after its x and y, and the angles the sensor then reports on X and Y
    // (lo, hi), or the error that refuses the file.
    QTest::addColumn<QString>("values");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QList<double>>("spans");
    QTest::addColumn<QString>("error");
    const QString f32 = QStringLiteral("x = input 0 float32\ny = input 2 float32\n");
    const QString i16 = QStringLiteral("x = input 0 int16\ny = input 1 int16\n");
    const double r = kReadingLimitDeg;
    // The span follows from the type's limits: -32768 × 0.001 = -32.768 and 32767 × 0.001 =
    // 32.767. With no scale, as in the next row, the registers reach past the reading's limit and
    // the span is clipped to ±r.
    QTest::newRow("int16 thousandths: this sensor's words") << i16 << "scale = 0.001\n" << QList<double>{-32.768, 32.767, -32.768, 32.767} << "";
    QTest::newRow("int16 whole degrees, past what a reading holds") << i16 << "" << QList<double>{-r, r, -r, r} << "";
    // Unsigned words start at 0, so the offset is the low end: 0 × 0.01 - 90 = -90, and 65535 ×
    // 0.01 - 90 = 565.35.
    QTest::newRow("uint16 hundredths from -90") << QString(i16).replace(QStringLiteral("int16"), QStringLiteral("uint16")) << "scale = 0.01\noffset = -90\n"
                                                << QList<double>{-90, 565.35, -90, 565.35} << "";
    // The lowest word now gives the highest angle: -32768 × -0.01 = 327.68 and 32767 × -0.01 =
    // -327.67. The ends must be swapped so that lo stays below hi.
    QTest::newRow("a negative scale turns the span") << QStringLiteral("x = input 0 int16\ny = input 1 int16\n") << "scale = -0.01\n"
                                                     << QList<double>{-327.67, 327.68, -327.67, 327.68} << "";
    QTest::newRow("each axis its own type")
        << QStringLiteral("x = input 0 int16\ny = input 2 int32\n") << "scale = 0.001\n" << QList<double>{-32.768, 32.767, -r, r} << "";
    QTest::newRow("float32: all a reading holds") << f32 << "" << QList<double>{-r, r, -r, r} << "";
    QTest::newRow("range 90") << f32 << "range = 90\n" << QList<double>{-90, 90, -90, 90} << "";
    QTest::newRow("range low, high") << f32 << "range = -10, 80\n" << QList<double>{-10, 80, -10, 80} << "";
    // The limits are inclusive: a range equal to what the registers hold is accepted.
    QTest::newRow("range as wide as the registers") << i16 << "scale = 0.001\nrange = -32.768, 32.767\n"
                                                    << QList<double>{-32.768, 32.767, -32.768, 32.767} << "";
    QTest::newRow("range past the registers")
        << i16 << "range = 40\nscale = 0.001\n" << QList<double>{} << "line 4: range: ±40° is beyond what x's registers can hold (-32.768° to 32.767°)";
    QTest::newRow("range past a reading") << f32 << "range = 3000\n" << QList<double>{} << "line 4: range: ±3000° is beyond what x's registers";
    QTest::newRow("range 0") << f32 << "range = 0\n" << QList<double>{} << "line 4: range: expected the degrees";
    QTest::newRow("range high before low") << f32 << "range = 80, -10\n" << QList<double>{} << "line 4: range: expected the degrees";
}

void TestModbus::sensorSpans()
{
    QFETCH(QString, values);
    QFETCH(QString, keys);
    QFETCH(QList<double>, spans);
    QFETCH(QString, error);
    const std::string t = (QStringLiteral("[sensor 3]\n") + values + keys).toStdString();
    const ParsedMap p = parseLineMap(t);
    if (!error.isEmpty()) {
        QVERIFY2(QString::fromStdString(p.error).startsWith(error), p.error.c_str());
        // Rows that expect an error have an empty spans list and no usable map, so the comparisons
        // below must not run for them.
        return;
    }
    QVERIFY2(p.error.empty(), p.error.c_str());
    const SensorMap &s = p.map.sensors.front();
    const QList<double> got{s.xSpan.lo, s.xSpan.hi, s.ySpan.lo, s.ySpan.hi};
    // The order lo, hi of X, then lo, hi of Y matches the spans column. A small absolute tolerance
    // absorbs the rounding of scales such as 0.01, which binary floating point cannot hold
    // exactly.
    for (qsizetype i = 0; i < 4; ++i)
        QVERIFY2(std::abs(got[i] - spans[i]) < 1e-9, qPrintable(QStringLiteral("%1 %2").arg(i).arg(got[i], 0, 'g', 12)));
}

// Runs the tests without an application object, which suffices as nothing here needs an event
// loop. The moc include after it is required because the Q_OBJECT class is declared in a .cpp and
// not in a header.
QTEST_APPLESS_MAIN(TestModbus)
#include "tst_modbus.moc"
