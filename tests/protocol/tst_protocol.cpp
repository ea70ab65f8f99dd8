// Frames on the wire in both directions, byte for byte.
#include <QtTest>

#include "protocol/checksum.h"
#include "protocol/commandparser.h"
#include "protocol/commandtable.h"
#include "protocol/frames.h"
#include "protocol/measurement.h"

using namespace tilt;

namespace {

// The length comes from the array's type and not from a terminator, so frames with 00 bytes inside
// convert whole. QByteArray copies the bytes, so the result outlives a temporary frame.
template <std::size_t N>
QByteArray bytes(const std::array<std::uint8_t, N> &a)
{
    return QByteArray(reinterpret_cast<const char *>(a.data()), qsizetype(N));
}

// The frame starts zeroed, so a short string leaves its tail at 00, and bytes past the frame's end
// are dropped. The 28 digits of the "zero" row below fill bytes 0 to 13 and leave byte 14 to the
// checksum.
MeasurementFrame frameFromHex(const char *hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    MeasurementFrame f{};
    for (int i = 0; i < raw.size() && i < int(f.size()); ++i)
        f[std::size_t(i)] = std::uint8_t(raw[i]);
    return f;
}

} // namespace

// QtTest runs the private slots as tests; a slot whose name ends in _data fills the table for its
// namesake, which then runs once per row and reads the columns by name with QFETCH.
class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void commandFrames_data();
    void commandFrames();
    void addressFrameChecksumIsConstant();
    void commandTableCovers();
    void decode_data();
    void decode();
    void hexDumpHasNoLeadingZeros();
    void angleTextUsesSeparator();
    void parserFindsFramesInNoise();
    void parserIsNotFooledBySyncJunk_data();
    void parserIsNotFooledBySyncJunk();
    void measurementFrameRoundTrips();
};

void TestProtocol::commandFrames_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("address");
    QTest::addColumn<QByteArray>("expected");
    // The expected bytes are AA AA 04, address, code, the XOR of all bytes before it, and 00. The
    // two AA cancel, so for Danci at 2 the check byte is 04 ^ 02 ^ A0 = A6.
    QTest::newRow("Danci at 2") << "Danci" << 2 << QByteArray::fromHex("AAAA0402A0A600");
    QTest::newRow("sudu1 at 2") << "sudu1" << 2 << QByteArray::fromHex("AAAA04020107" "00");
    QTest::newRow("LX_shuchu at 2") << "LX_shuchu" << 2 << QByteArray::fromHex("AAAA0402A1A700");
    // The same bytes as the row before: two buttons share the code A1, so a code does not identify
    // its button.
    QTest::newRow("KS_biaoding at 2") << "KS_biaoding" << 2 << QByteArray::fromHex("AAAA0402A1A700");
    QTest::newRow("HF_shezhi at 7") << "HF_shezhi" << 7 << QByteArray::fromHex("AAAA0407D2D100");
    QTest::newRow("Hexx at 0") << "Hexx" << 0 << QByteArray::fromHex("AAAA0400F1F500");
    // The highest address fills its byte: 04 ^ FF ^ B0 = 4B.
    QTest::newRow("X_zuida at 255") << "X_zuida" << 255 << QByteArray::fromHex("AAAA04FFB04B00");
}

void TestProtocol::commandFrames()
{
    QFETCH(QString, button);
    QFETCH(int, address);
    QFETCH(QByteArray, expected);
    const CommandSpec *row = findCommand(button.toStdString());
    // QVERIFY returns from the function on failure, so a button missing from the table never
    // reaches the dereference of row below.
    QVERIFY(row);
    QCOMPARE(bytes(commandFrame(std::uint8_t(address), row->code)).toHex(' '), expected.toHex(' '));
}

// The address stands in this frame twice, at bytes 3 and 5, and cancels itself in the XOR. What
// remains is 05 ^ FF = FA for any address, for example 05 ^ 11 ^ FF ^ 11 for address 17.
void TestProtocol::addressFrameChecksumIsConstant()
{
    QCOMPARE(bytes(writeAddressFrame(5)).toHex(' '), QByteArray("aa aa 05 05 ff 05 fa 00"));
    QCOMPARE(bytes(writeAddressFrame(17)).toHex(' '), QByteArray("aa aa 05 11 ff 11 fa 00"));
    for (int a = 0; a < 256; ++a)
        QCOMPARE(writeAddressFrame(std::uint8_t(a))[6], std::uint8_t(0xFA));
}

void TestProtocol::commandTableCovers()
{
    // 28 rows, distinct buttons, and no code outside the sensor's known set.
    const auto table = commandTable();
    QCOMPARE(table.size(), std::size_t(28));
    QSet<QString> names;
    for (const CommandSpec &row : table) {
        names.insert(QString::fromUtf8(row.button.data(), qsizetype(row.button.size())));
        const int c = row.code;
        // What passes is 01 to 05, A0, A1, B0 to B4, B6 to BE, D0 to D2, F0, F1 and FF. A command
        // added with another code needs this condition changed as well as the row count.
        const bool unused = c == 0x00 || (c >= 0x06 && c <= 0x9F) || (c >= 0xA2 && c <= 0xAF)
            || c == 0xB5 || c == 0xBF || (c >= 0xC0 && c <= 0xCF) || (c >= 0xD3 && c <= 0xEF)
            || (c >= 0xF2 && c <= 0xFE);
        QVERIFY2(!unused, row.button.data());
        // Compared as equal, so the flag must be set for A0 and A1 and must be clear for every
        // other code.
        QCOMPARE(row.startsReceiving, c == 0xA0 || c == 0xA1);
    }
    // The set drops repeats, so a smaller number here means that two rows carry the same button.
    QCOMPARE(names.size(), 28);
    QVERIFY(!findCommand("Command18"));
}

void TestProtocol::decode_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("xRaw");
    QTest::addColumn<int>("yRaw");
    QTest::addColumn<QString>("xText");
    QTest::addColumn<QString>("yText");
    QTest::addColumn<bool>("ok");
    // Bytes 9,10 and 11,12 are the angles; byte 14 makes the XOR 0 or not.
    auto f = [](const char *hex) {
        // Leaves byte 14 as the hex gives it, for rows whose checksum is meant to be wrong.
        MeasurementFrame m = frameFromHex(hex);
        return bytes(m);
    };
    auto sound = [](MeasurementFrame m) {
        // The XOR of bytes 0 to 13 goes into byte 14, so the XOR over all 15 bytes becomes 0.
        m[14] = xorCheck(std::span(m).first(14));
        return bytes(m);
    };
    QTest::newRow("zero") << sound(frameFromHex("AAAA0C02A0000000000000000000")) << 2 << 0 << 0 << "0.000" << "0.000" << true;
    QTest::newRow("0.001 / -0.001") << sound(frameFromHex("AAAA0C02A000000000" "0001" "FFFF" "00")) << 2 << 0 << 0 << "0.001" << "-0.001" << true;
    // The angles are signed, high byte first, in thousandths of a degree: FF38 is -200 and reads
    // "-0.200", 7FFF is 32767 and reads "32.767".
    QTest::newRow("-0.200 / 32.767") << sound(frameFromHex("AAAA0C02A000000000" "FF38" "7FFF" "00")) << 2 << 0 << 0 << "-0.200" << "32.767" << true;
    QTest::newRow("-32.768 / 1.000") << sound(frameFromHex("AAAA0C02A000000000" "8000" "03E8" "00")) << 2 << 0 << 0 << "-32.768" << "1.000" << true;
    // The raw words sit before the angles, at bytes 5,6 and 7,8: 1234 hex is 4660.
    QTest::newRow("raw 4660 / 0") << sound(frameFromHex("AAAA0C07A0" "1234" "0000" "00000000" "00")) << 7 << 4660 << 0 << "0.000" << "0.000" << true;
    QTest::newRow("raw high bytes read unsigned") << sound(frameFromHex("AAAA0C02A0" "8000" "FFFF" "00000000" "00")) << 2 << 32768 << 65535 << "0.000" << "0.000" << true;
    // The XOR of the first 14 bytes is A9, but byte 14 is 00. The values must still come out, with
    // only checksumOk telling that the frame is damaged.
    QTest::newRow("bad checksum still decoded") << f("AAAA0C09A0" "0001" "0002" "03E8" "FC18" "00" "00") << 9 << 1 << 2 << "1.000" << "-1.000" << false;
}

void TestProtocol::decode()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, address);
    QFETCH(int, xRaw);
    QFETCH(int, yRaw);
    QFETCH(QString, xText);
    QFETCH(QString, yText);
    QFETCH(bool, ok);
    // Must come before the span below, which takes 15 bytes from the pointer without knowing how
    // many there are.
    QCOMPARE(frame.size(), 15);
    const auto *p = reinterpret_cast<const std::uint8_t *>(frame.constData());
    const Measurement m = decodeMeasurement(std::span<const std::uint8_t, 15>(p, 15));
    QCOMPARE(int(m.address), address);
    QCOMPARE(int(m.xRaw), xRaw);
    QCOMPARE(int(m.yRaw), yRaw);
    QCOMPARE(QString::fromStdString(angleText(m.xMilliDeg)), xText);
    QCOMPARE(QString::fromStdString(angleText(m.yMilliDeg)), yText);
    QCOMPARE(m.checksumOk, ok);
}

void TestProtocol::hexDumpHasNoLeadingZeros()
{
    // Single-digit bytes at the front and AA at the end show both rules: 0A prints as "A", and a
    // space follows each byte, the last one too, which makes 15 spaces.
    const MeasurementFrame f = frameFromHex("0A00FF1005" "0C0000000000000000AA");
    const Measurement m = decodeMeasurement(f);
    QVERIFY(m.hexDump.starts_with("A 0 FF 10 5 C "));
    QVERIFY(m.hexDump.ends_with(" AA "));
    QCOMPARE(std::count(m.hexDump.begin(), m.hexDump.end(), ' '), 15);
}

void TestProtocol::angleTextUsesSeparator()
{
    QCOMPARE(QString::fromStdString(angleText(-1250, ",")), QStringLiteral("-1,250"));
    // The whole part of -5 thousandths is 0, so the sign cannot come from it. This separator takes
    // more than one byte in UTF-8, which is why it is passed as a string.
    QCOMPARE(QString::fromStdString(angleText(-5, "٫")), QStringLiteral("-0٫005"));
}

void TestProtocol::parserFindsFramesInNoise()
{
    CommandParser parser;
    QByteArray stream = QByteArray::fromHex("00AA01") + bytes(commandFrame(2, 0xA0));
    QByteArray broken = bytes(commandFrame(2, 0xA1));
    // Flips one bit of the check byte, A7 to A6, so everything but the checksum still looks like a
    // frame.
    broken[5] = char(broken[5] ^ 0x01);
    stream += broken + bytes(writeAddressFrame(9)) + QByteArray::fromHex("AAAA04");
    std::vector<SensorCommand> got;
    // Fed one byte at a time: a frame split anywhere still comes out whole.
    for (char c : stream) {
        const std::uint8_t b = std::uint8_t(c);
        for (const SensorCommand &cmd : parser.feed(std::span(&b, 1)))
            got.push_back(cmd);
    }
    QCOMPARE(got.size(), std::size_t(2));
    QCOMPARE(int(got[0].code), 0xA0);
    QCOMPARE(int(got[0].address), 2);
    QVERIFY(!got[0].parameter);
    QCOMPARE(int(got[1].code), 0xFF);
    QCOMPARE(int(got[1].parameter.value_or(0)), 9);
    // At least the 3 bytes of leading noise and the 7 of the broken frame were passed over.
    QVERIFY(parser.skippedBytes() >= 3 + 7);
}

void TestProtocol::parserIsNotFooledBySyncJunk_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("code");
    // "AA AA 04" in front of a frame: its two AA bytes cancel in the XOR, so the seven bytes
    // from the junk on pass the checksum unless more is looked at.
    QTest::newRow("junk before address 2") << QByteArray::fromHex("AAAA04") + bytes(commandFrame(2, 0xA0)) << 2 << 0xA0;
    // The worst case: the window AA AA 04 AA AA 04 00 has the right check byte, 04, and even ends
    // in 00 like a real frame.
    QTest::newRow("junk before address 0") << QByteArray::fromHex("AAAA04") + bytes(commandFrame(0, 0xA0)) << 0 << 0xA0;
    // The same trap at the eight-byte length: in AA AA 05 01 AA AA 04 00 the check byte is 05 ^ 01
    // = 04 and the last byte is 00, but byte 4 is AA where an address write has FF.
    QTest::newRow("junk with an address before address 0") << QByteArray::fromHex("AAAA0501") + bytes(commandFrame(0, 0xA0)) << 0 << 0xA0;
    QTest::newRow("junk before an address write") << QByteArray::fromHex("AAAA05") + bytes(writeAddressFrame(0)) << 0 << 0xFF;
}

void TestProtocol::parserIsNotFooledBySyncJunk()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, address);
    QFETCH(int, code);
    CommandParser parser;
    const auto *p = reinterpret_cast<const std::uint8_t *>(stream.constData());
    const std::vector<SensorCommand> got = parser.feed(std::span(p, std::size_t(stream.size())));
    // Exactly one: a false frame taken from the junk would add a command or swallow the start of
    // the real one.
    QCOMPARE(got.size(), std::size_t(1));
    QCOMPARE(int(got[0].address), address);
    QCOMPARE(int(got[0].code), code);
}

void TestProtocol::measurementFrameRoundTrips()
{
    // The values sit at or near the ends of their ranges and differ from each other, so swapped
    // fields, swapped bytes or a raw word read as signed would show.
    MeasurementValues v;
    v.address = 0x11;
    v.command = 0xA1;
    v.xRaw = 65535;
    v.yRaw = 32768;
    v.xMilliDeg = -32768;
    v.yMilliDeg = 12345;
    const Measurement m = decodeMeasurement(measurementFrame(v));
    QVERIFY(m.checksumOk);
    QCOMPARE(int(m.address), 0x11);
    QCOMPARE(int(m.xRaw), 65535);
    QCOMPARE(int(m.yRaw), 32768);
    QCOMPARE(int(m.xMilliDeg), -32768);
    QCOMPARE(int(m.yMilliDeg), 12345);
}

QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
