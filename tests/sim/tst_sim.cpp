// The simulated sensor: its options, its state machine, and the program itself on a real
// pseudo-terminal, opened from the console's end as a serial port is.
#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "protocol/checksum.h"
#include "protocol/commandparser.h"
#include "protocol/frames.h"
#include "protocol/measurement.h"
#include "sim/options.h"
#include "sim/sensormodel.h"
#include "tests/fixtures/simstats.h"
#include "tests/fixtures/testhome.h"

using namespace tilt;
using namespace tilt::sim;

using tilt::test::readStats;

namespace {

constexpr int kWaitMs = 10000; // an upper bound for a loaded machine, never a measure

// The QByteArray constructor copies the data, so a frame returned by value can be passed straight
// in and its bytes outlive the temporary array.
template <std::size_t N>
QByteArray bytes(const std::array<std::uint8_t, N> &a)
{
    return QByteArray(reinterpret_cast<const char *>(a.data()), qsizetype(N));
}

// The int parameters let the tests write plain literals. The casts keep the low eight bits, so
// both values must lie in 0 to 255.
QByteArray command(int address, int code)
{
    return bytes(commandFrame(std::uint8_t(address), std::uint8_t(code)));
}

// True when the last byte is the XOR of all those before it, because x ^ x is 0. This covers the
// whole frame including its checksum, and it also holds for an empty array, so callers check the
// length as well.
bool xorsToZero(const QByteArray &b)
{
    return xorCheck(std::span(reinterpret_cast<const std::uint8_t *>(b.constData()), std::size_t(b.size()))) == 0;
}

// The fixed-extent span does not check how much data there is. The frame must hold at least
// kMeasurementFrameSize bytes, which is why the tests compare the size before they decode.
Measurement decoded(const QByteArray &frame)
{
    return decodeMeasurement(std::span<const std::uint8_t, kMeasurementFrameSize>(
        reinterpret_cast<const std::uint8_t *>(frame.constData()), kMeasurementFrameSize));
}

// The console's end of the line: the slave, raw and non-blocking, as a serial port is opened.
class ConsoleEnd {
public:
    explicit ConsoleEnd(const QString &path)
    {
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_CLOEXEC
        // keeps the descriptor out of child processes, where it would hold the line open after
        // close(). A failed open leaves -1, which isOpen() reports.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios tio{};
        // Raw mode must be set before any traffic. In the default mode the terminal would echo,
        // hold input back until a newline, and treat some byte values as control characters, all
        // of which would damage binary frames.
        if (m_fd >= 0 && ::tcgetattr(m_fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~ConsoleEnd() { close(); }
    // The object owns its descriptor. A copy would close the same number a second time, by when it
    // might belong to another file.
    ConsoleEnd(const ConsoleEnd &) = delete;
    ConsoleEnd &operator=(const ConsoleEnd &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // May be called more than once: setting the descriptor to -1 turns the destructor's call into
    // a no-op and makes send() and receive() give up at once.
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Makes a single write without a retry. A short write counts as failure, so true means that
    // the terminal took all the bytes.
    bool send(const QByteArray &b) { return m_fd >= 0 && ::write(m_fd, b.constData(), size_t(b.size())) == b.size(); }

    // Reads until `count` bytes came, the line hung up, or the wait ran out.
    QByteArray receive(qsizetype count)
    {
        QByteArray got;
        // The deadline covers the whole call and not each byte. The poll below waits 50 ms at
        // most, so expiry is noticed soon even on a silent line.
        QDeadlineTimer deadline(kWaitMs);
        while (m_fd >= 0 && got.size() < count && !deadline.hasExpired() && !m_hungUp) {
            pollfd p{m_fd, POLLIN, 50};
            ::poll(&p, 1, 50);
            char buf[4096];
            // One read takes whatever is pending, up to 4096 bytes, so the result can be longer
            // than `count`. A test that asks for 15 bytes and compares the size with 15 therefore
            // also notices surplus bytes that came in the same read. End of file, or an error
            // other than EAGAIN and EINTR, is taken as the hang-up and is remembered for later
            // calls.
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                m_hungUp = true;
        }
        return got;
    }

    // Everything the line carries within `ms`: a collection window, not a measurement.
    QByteArray collectFor(int ms)
    {
        QByteArray got;
        // The time is checked between calls of receive(1), and such a call may itself wait up to
        // kWaitMs for its byte. The window thus ends close to `ms` while the sensor is streaming,
        // and later on a quiet line.
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired())
            got += receive(1);
        return got;
    }

    // Reads whatever still comes until the master hangs up; false if it never does.
    bool waitForHangUp()
    {
        // The request for 1 << 20 bytes is far more than these tests leave on the line, so
        // receive() comes back because of the hang-up or its deadline. The bytes it read are
        // dropped.
        QDeadlineTimer deadline(kWaitMs);
        while (!m_hungUp && !deadline.hasExpired())
            receive(1 << 20);
        return m_hungUp;
    }

private:
    int m_fd = -1;
    bool m_hungUp = false;
};

// The program under test, stopped at the end of the test whatever happened.
class SimProcess {
public:
    // Returns once the program has printed its first line, which is the path of the slave
    // terminal. If the program ends before that, the loop stops as well and the path stays empty,
    // so opening it fails and the test can show errors().
    explicit SimProcess(const QStringList &args)
    {
        m_process.start(tilt::test::binDir() + QStringLiteral("/tilt-sensor-sim"), args);
        m_process.waitForStarted(kWaitMs);
        while (!m_process.canReadLine() && m_process.state() == QProcess::Running)
            m_process.waitForReadyRead(kWaitMs);
        m_slavePath = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }
    // Does nothing after a normal exit. A test that failed halfway leaves the program running, and
    // it is then killed and reaped before QProcess is destroyed.
    ~SimProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    QString slavePath() const { return m_slavePath; }
    QProcess &process() { return m_process; }

    // SIGTERM, then the exit; false if it did not end.
    bool terminate()
    {
        m_process.terminate();
        return waitForExit();
    }
    bool waitForExit()
    {
        // The state is asked first because waitForFinished() returns false for a process that has
        // already ended, which would look like a timeout.
        const bool done = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(kWaitMs);
        // Reading drains the QProcess buffer, so the text is kept in m_stderr. After this,
        // errors() can be called repeatedly, once for the check and once for the failure message,
        // and still return it.
        m_stderr += m_process.readAllStandardError();
        return done;
    }
    // Adds what has come since the last read without storing it, so text fetched here before
    // waitForExit() is returned a single time.
    QString errors() { return QString::fromLocal8Bit(m_stderr + m_process.readAllStandardError()); }

private:
    QProcess m_process;
    QString m_slavePath;
    QByteArray m_stderr;
};

// The program's exit status and output for options it must refuse.
struct Refusal {
    // The value -1 stands for a crash, a kill or a failed start. A process exit status lies in 0
    // to 255, so it cannot be mistaken for a real one.
    int exitCode = -1;
    QString out;
    QString err;
};

// Meant for arguments with which the program ends by itself. If it is still running after kWaitMs
// it is killed, which counts as a crash exit and yields -1, so a wrongly accepted option fails the
// test instead of hanging it.
Refusal runToEnd(const QStringList &args)
{
    QProcess p;
    p.start(tilt::test::binDir() + QStringLiteral("/tilt-sensor-sim"), args);
    if (!p.waitForFinished(kWaitMs)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromLocal8Bit(p.readAllStandardOutput()), QString::fromLocal8Bit(p.readAllStandardError())};
}

// The trace's records, without its header, each split into its columns.
QList<QStringList> readTrace(const QString &path)
{
    // A file that cannot be opened gives an empty list, so a test can poll the trace before the
    // program has created it. A frame's record has six columns: number, time in nanoseconds, kind,
    // bytes in hex, X and Y. Other records carry a byte count in the fourth column.
    QList<QStringList> lines;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            lines.append(QString::fromLatin1(line).split(' '));
    return lines;
}

} // namespace

// QTest runs the private slots in the order of their declaration and calls a slot once for each
// row that its _data partner adds. The tests of commands, rounding and readings call the library
// in this process; the others start the program, and parsesOptions does both.
class TestSim : public QObject {
    Q_OBJECT
private slots:
    void refusesBadOptions_data();
    void refusesBadOptions();
    void parsesOptions();
    void commands_data();
    void commands();
    void milliDegreesRoundAndClamp_data();
    void milliDegreesRoundAndClamp();
    void readingsRepeatAndRawWordsSpanTheRange();

    // From here on the tests talk to the running program over its terminal and compare what
    // arrives with its statistics or trace files, its error output or its exit code.
    void answersOnlyItsAddress();
    void streamIsCountedAlike();
    void faults_data();
    void faults();
    void streamLimits_data();
    void streamLimits();
    void link_data();
    void link();
    void shortCloseKeepsRunningLongCloseEnds();
};

void TestSim::refusesBadOptions_data()
{
    // The message is a fragment that the error line must contain, so a row may stop before the end
    // of the full text, as the one for "2x" does.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown option") << QStringList{"--adress", "3"} << "unknown option '--adress'";
    QTest::newRow("stray argument") << QStringList{"3"} << "unexpected argument '3'";
    QTest::newRow("value missing") << QStringList{"--seed"} << "--seed: expected a value";
    QTest::newRow("flag given a value") << QStringList{"--verbose=1"} << "--verbose takes no value";
    QTest::newRow("address above 255") << QStringList{"--address", "256"} << "--address: expected a whole number from 0 to 255";
    QTest::newRow("address with junk") << QStringList{"--address=2x"} << "--address: expected a whole number";
    QTest::newRow("address twice on the line") << QStringList{"--address", "1,2,1"} << "--address: address 1 given twice";
    QTest::newRow("silent sensor not on the line") << QStringList{"--address", "1,2", "--silent-address", "3"}
                                                  << "--silent-address 3 is not one of --address";
    QTest::newRow("reply address without a pair") << QStringList{"--reply-address", "2"} << "--reply-address: expected ADDRESS=REPLY_ADDRESS";
    QTest::newRow("rate above 1") << QStringList{"--noise-rate", "1.5"} << "--noise-rate: expected a number from 0 to 1";
    QTest::newRow("negative rate") << QStringList{"--split-rate=-0.1"} << "--split-rate: expected a number from 0 to 1";
    // Each rate is valid alone, but 0.5 + 0.3 + 0.3 is 1.1. These faults exclude one another for a
    // frame, so together they must not pass 1; parsesOptions covers the sum of exactly 1.
    QTest::newRow("exclusive rates above 1") << QStringList{"--bad-checksum-rate", "0.5", "--split-rate", "0.3", "--back-to-back-rate", "0.3"}
                                             << "add up to more than 1";
    QTest::newRow("one angle") << QStringList{"--angles", "1.5"} << "--angles: expected X,Y";
    QTest::newRow("angle not finite") << QStringList{"--angles", "nan,0"} << "--angles: expected X,Y";
    QTest::newRow("unknown pace") << QStringList{"--pace", "word"} << "--pace: expected byte or frame";
    QTest::newRow("period faster than the line") << QStringList{"--period-ms", "15"} << "--period-ms: expected a whole number from 16";
    QTest::newRow("empty burst") << QStringList{"--burst", "0"} << "--burst: expected a whole number from 1";
    QTest::newRow("no USB latency") << QStringList{"--usb-latency", "0"} << "--usb-latency: expected a whole number from 1 to 255";
    QTest::newRow("negative idle time") << QStringList{"--idle-exit", "-1"} << "--idle-exit: expected a number from 0";
    QTest::newRow("hang-up beyond the frame cap") << QStringList{"--hangup-after", "5", "--max-frames", "3"}
                                                  << "--hangup-after 5 never comes with --max-frames 3";
}

void TestSim::refusesBadOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Refusal r = runToEnd(args);
    // A refusal has a fixed form: exit code 2, nothing on standard output, and one line on
    // standard error that begins with the program's name.
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out)); // no terminal was made
    QCOMPARE(r.err.count(u'\n'), 1);
    QVERIFY2(r.err.startsWith("tilt-sensor-sim: ") && r.err.contains(message), qPrintable(r.err));
}

void TestSim::parsesOptions()
{
    const std::vector<std::string_view> none;
    const ParseResult defaults = parseOptions(none);
    QVERIFY(defaults.error.empty());
    // Most of the process tests give no --address and send their commands to 2, so they depend on
    // this default.
    QCOMPARE(int(defaults.options.address), 2);
    QCOMPARE(defaults.options.idleExitSeconds, 10.0);
    QVERIFY(defaults.options.pace == Pace::Byte && !defaults.options.angles && !defaults.options.periodMs);

    // Mixes the forms "--name value" and "--name=value", and sits on two limits that are still
    // allowed: 0.7 + 0.3 adds up to 1, and the hang-up comes after the fourth of at most four
    // frames.
    const std::vector<std::string_view> args{"--angles", "1.5,-0.25", "--address=7", "--pace", "frame",
                                             "--idle-exit", "0.5", "--period-ms=22", "--bad-checksum-rate", "0.7",
                                             "--back-to-back-rate", "0.3", "--max-frames", "4", "--hangup-after", "4"};
    const ParseResult r = parseOptions(args);
    QVERIFY2(r.error.empty(), r.error.c_str());
    QCOMPARE(r.options.angles->x, 1.5);
    QCOMPARE(r.options.angles->y, -0.25);
    QCOMPARE(int(r.options.address), 7);
    QVERIFY(r.options.pace == Pace::Frame);
    QCOMPARE(r.options.idleExitSeconds, 0.5);
    // value_or(0) makes a missing period fail the comparison, where dereferencing an empty
    // optional would be undefined.
    QCOMPARE(r.options.periodMs.value_or(0), 22);

    const Refusal help = runToEnd({"--help"});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.contains("--hangup-after") && help.out.contains("40 Hz, a frame every 25 ms"));
}

void TestSim::commands_data()
{
    // Each row holds the bytes sent and the state expected after all of them: address, speed,
    // streaming, the number of single replies, both angles in thousandths of a degree, and the
    // status byte.
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("streaming");
    QTest::addColumn<int>("singles");
    QTest::addColumn<int>("xMilli");
    QTest::addColumn<int>("yMilli");
    QTest::addColumn<int>("status");

    // The sensor starts at address 2, speed 1, tilted 1.5 and -0.25 degrees.
    QByteArray corrupted = command(2, 0xA0);
    // One flipped bit is enough to break the XOR checksum, while the length and the header stay
    // right.
    corrupted[5] = char(corrupted[5] ^ 0x01);
    // An address write whose two address bytes differ; its checksum still holds.
    const QByteArray mixedAddress = QByteArray::fromHex("AAAA0507FF09") + char(0xAA ^ 0xAA ^ 0x05 ^ 0x07 ^ 0xFF ^ 0x09) + '\0';

    QTest::newRow("single output") << command(2, 0xA0) << 2 << 1 << false << 1 << 1500 << -250 << 0;
    // The four commands would each show in a different column if they were obeyed: a single reply,
    // streaming, X set to zero, and speed 5.
    QTest::newRow("other address ignored") << command(3, 0xA0) + command(3, 0xA1) + command(3, 0xD0) + command(3, 0x05)
                                           << 2 << 1 << false << 0 << 1500 << -250 << 0;
    QTest::newRow("bad checksum ignored") << corrupted << 2 << 1 << false << 0 << 1500 << -250 << 0;
    // The write carries no current address and works at once. Of the two requests after it the one
    // to 9 is answered and the one to the old address 2 is not, hence one single reply.
    QTest::newRow("address write from any address") << bytes(writeAddressFrame(9)) + command(9, 0xA0) + command(2, 0xA0)
                                                    << 9 << 1 << false << 1 << 1500 << -250 << 0;
    QTest::newRow("address write with mixed halves ignored") << mixedAddress << 2 << 1 << false << 0 << 1500 << -250 << 0;
    QTest::newRow("speed") << command(2, 0x05) << 2 << 5 << false << 0 << 1500 << -250 << 0;
    QTest::newRow("stream") << command(2, 0xA1) << 2 << 1 << true << 0 << 1500 << -250 << 0;
    QTest::newRow("stream goes on with another 0xA1") << command(2, 0xA1) + command(2, 0xA1) << 2 << 1 << true << 0 << 1500 << -250 << 0;
    QTest::newRow("stream goes on past other addresses") << command(2, 0xA1) + command(5, 0xA0) << 2 << 1 << true << 0 << 1500 << -250 << 0;
    QTest::newRow("stream goes on past unknown codes") << command(2, 0xA1) + command(2, 0xF1) + command(2, 0xB0)
                                                       << 2 << 1 << true << 0 << 1500 << -250 << 0;
    QTest::newRow("speed ends stream") << command(2, 0xA1) + command(2, 0x03) << 2 << 3 << false << 0 << 1500 << -250 << 0;
    QTest::newRow("single output ends stream") << command(2, 0xA1) + command(2, 0xA0) << 2 << 1 << false << 1 << 1500 << -250 << 0;
    QTest::newRow("address write ends stream") << command(2, 0xA1) + bytes(writeAddressFrame(4)) << 4 << 1 << false << 0 << 1500 << -250 << 0;
    QTest::newRow("X zero") << command(2, 0xD0) << 2 << 1 << false << 0 << 0 << -250 << 0;
    QTest::newRow("Y zero") << command(2, 0xD1) << 2 << 1 << false << 0 << 1500 << 0 << 0;
    QTest::newRow("zero point") << command(2, 0xBE) << 2 << 1 << false << 0 << 0 << 0 << 0;
    // 0xBE brings both angles to 0 and 0xD2 undoes that, so the original 1500 and -250 come back.
    QTest::newRow("factory zero") << command(2, 0xBE) + command(2, 0xD2) << 2 << 1 << false << 0 << 1500 << -250 << 0;
    // Status 0x21 has bits 0 and 5 set, which matches the two codes 0xB6 and 0xB6 + 5. The marks
    // leave the angles alone.
    QTest::newRow("calibration positions marked") << command(2, 0xB6) + command(2, 0xBB) << 2 << 1 << false << 0 << 1500 << -250 << 0x21;
    QTest::newRow("zero point clears the marks") << command(2, 0xB6) + command(2, 0xBA) + command(2, 0xBE)
                                                 << 2 << 1 << false << 0 << 0 << 0 << 0;
}

void TestSim::commands()
{
    QFETCH(QByteArray, wire);
    QFETCH(int, address);
    QFETCH(int, speed);
    QFETCH(bool, streaming);
    QFETCH(int, singles);
    QFETCH(int, xMilli);
    QFETCH(int, yMilli);
    QFETCH(int, status);

    SensorModel model({2, kDefaultSeed, FixedAngles{1.5, -0.25}});
    CommandParser parser;
    int singleReplies = 0;
    const auto *p = reinterpret_cast<const std::uint8_t *>(wire.constData());
    // All bytes are fed at once, so the parser has to find the borders between commands that
    // follow each other directly. Commands are handled in the order of the wire, and a frame that
    // is dropped shows as state that did not change.
    for (const SensorCommand &c : parser.feed(std::span(p, std::size_t(wire.size())))) {
        const Outcome o = model.handle(c, 1.0);
        singleReplies += o.reply == Reply::Single;
        // A stream reply is expected for 0xA1 to address 2 and for nothing else, also when the
        // stream is already running. The fixed 2 is enough because no row sends 0xA1 after an
        // address write.
        QCOMPARE(o.reply == Reply::Stream, c.code == 0xA1 && c.address == 2);
    }
    QCOMPARE(int(model.address()), address);
    QCOMPARE(model.speed(), speed);
    QCOMPARE(model.streaming(), streaming);
    QCOMPARE(singleReplies, singles);

    // The frame is taken straight from the model, whatever was asked for on the wire, to make the
    // angles and the status visible. Byte 4 repeats the code passed in and byte 13 is the status.
    const MeasurementFrame frame = model.nextFrame(0xA0, 2.0);
    const Measurement m = decodeMeasurement(frame);
    QVERIFY(m.checksumOk);
    QCOMPARE(int(m.address), address);
    QCOMPARE(int(frame[4]), 0xA0);
    QCOMPARE(int(m.xMilliDeg), xMilli);
    QCOMPARE(int(m.yMilliDeg), yMilli);
    QCOMPARE(int(frame[13]), status);
}

void TestSim::milliDegreesRoundAndClamp_data()
{
    QTest::addColumn<double>("degrees");
    QTest::addColumn<int>("milli");
    QTest::newRow("exact") << -0.25 << -250;
    // Halves round away from zero on both sides: 0.5 thousandths become 1 and -0.5 become -1.
    QTest::newRow("half up") << 0.0005 << 1;
    QTest::newRow("half down") << -0.0005 << -1;
    QTest::newRow("largest") << 32.767 << 32767;
    // 32767.5 rounds to 32768, one more than a signed 16-bit value holds, so the limit has to
    // apply after the rounding too.
    QTest::newRow("rounds past the top") << 32.7675 << 32767;
    QTest::newRow("smallest") << -32.768 << -32768;
    // 40 degrees are 40000 thousandths. Cut to 16 bits without a clamp they would turn into
    // -25536, a tilt to the other side.
    QTest::newRow("far above") << 40.0 << 32767;
    QTest::newRow("far below") << -40.0 << -32768;
}

void TestSim::milliDegreesRoundAndClamp()
{
    QFETCH(double, degrees);
    QFETCH(int, milli);
    QCOMPARE(int(milliDegrees(degrees)), milli);
}

void TestSim::readingsRepeatAndRawWordsSpanTheRange()
{
    // No fixed angles are given, so the readings depend on the seed and the time. Two models share
    // seed 7 and must agree byte for byte; the third has seed 8 and must differ somewhere in bytes
    // 9 to 12.
    SensorModel a({2, 7, std::nullopt});
    SensorModel b({2, 7, std::nullopt});
    SensorModel other({2, 8, std::nullopt});
    bool lowHigh = false, highHigh = false, noiseDiffers = false;
    for (int i = 0; i < 200; ++i) {
        // The 200 steps of a quarter second cover the times from 0 to 49.75 seconds.
        const double t = i * 0.25;
        const MeasurementFrame fa = a.nextFrame(0xA1, t);
        QCOMPARE(bytes(fa), bytes(b.nextFrame(0xA1, t)));
        const MeasurementFrame fo = other.nextFrame(0xA1, t);
        noiseDiffers = noiseDiffers || std::equal(fa.begin() + 9, fa.begin() + 13, fo.begin() + 9) == false;
        const Measurement m = decodeMeasurement(fa);
        // The limits are thousandths of a degree: 3.004 degrees for X and 2.004 for Y.
        QVERIFY(std::abs(m.xMilliDeg) <= 3004 && std::abs(m.yMilliDeg) <= 2004);
        (fa[5] >= 0x80 ? highHigh : lowHigh) = true;
    }
    // Byte 5 must have been seen both below 0x80 and from 0x80 up, so its top bit takes both
    // values during the run.
    QVERIFY(lowHigh && highHigh);
    QVERIFY(noiseDiffers);
}

void TestSim::answersOnlyItsAddress()
{
    QTemporaryDir dir;
    const QString stats = dir.filePath("stats");
    SimProcess sim({"--stats", stats});
    QVERIFY2(QFileInfo(sim.slavePath()).exists(), qPrintable(sim.errors()));
    ConsoleEnd port(sim.slavePath());
    QVERIFY(port.isOpen());

    QVERIFY(port.send(command(2, 0xA0)));
    const QByteArray reply = port.receive(15);
    QCOMPARE(reply.size(), 15);
    QVERIFY(xorsToZero(reply));
    QCOMPARE(int(decoded(reply).address), 2);
    QCOMPARE(quint8(reply[4]), quint8(0xA0));

    // Commands are answered in order, so a reply to address 3 would come before this one.
    QVERIFY(port.send(command(3, 0xA0) + command(2, 0xA0)));
    QCOMPARE(port.receive(15).size(), 15);
    // The program writes its statistics on its own schedule, so the frame count is polled. Once it
    // stands at 2 the command to address 3, which was sent earlier, has been dealt with, and the
    // next line can read its counter directly.
    QTRY_COMPARE_WITH_TIMEOUT(readStats(stats).value("frames"), 2ull, kWaitMs);
    QCOMPARE(readStats(stats).value("ignored"), 1ull);

    // The new address holds at once, in the sensor and in its replies.
    QVERIFY(port.send(bytes(writeAddressFrame(7)) + command(2, 0xA0) + command(7, 0xA0)));
    // Of the two requests after the address write one gets a reply. The reply names address 7, and
    // the total of 3 frames below confirms that the request to the old address 2 was not answered.
    const QByteArray moved = port.receive(15);
    QCOMPARE(moved.size(), 15);
    QVERIFY(xorsToZero(moved));
    QCOMPARE(int(decoded(moved).address), 7);
    QTRY_COMPARE_WITH_TIMEOUT(readStats(stats).value("frames"), 3ull, kWaitMs);
    QCOMPARE(readStats(stats).value("address"), 7ull);
}

void TestSim::streamIsCountedAlike()
{
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace");
    const QString stats = dir.filePath("stats");
    SimProcess sim({"--trace", trace, "--stats", stats});
    ConsoleEnd port(sim.slavePath());
    QVERIFY2(port.isOpen(), qPrintable(sim.errors()));

    QVERIFY(port.send(command(2, 0x05) + command(2, 0xA1)));
    QByteArray got = port.collectFor(1000);
    // The speed command ends the stream; a frame under way still finishes. The single reply
    // after it is the last thing on the line.
    QVERIFY(port.send(command(2, 0x01) + command(2, 0xA0)));
    // Size minus 11 is index 4 of the last 15-byte frame, its code byte: 0xA1 in a streamed frame,
    // 0xA0 in the single reply. The multiple of 15 is tested too, because in a partial frame that
    // index would hit some other byte.
    const auto lastIsSingle = [&got] { return !got.isEmpty() && got.size() % 15 == 0 && quint8(got.at(got.size() - 11)) == 0xA0; };
    while (!lastIsSingle()) {
        // Asks for the rest of the current frame, or for a whole one at a border: with 37 bytes in
        // hand, 37 % 15 is 7 and 8 more are wanted. An empty result fails the test, so the loop
        // cannot spin on a dead line.
        const QByteArray more = port.receive(15 - got.size() % 15);
        QVERIFY2(!more.isEmpty(), qPrintable(QString::number(got.size())));
        got += more;
    }
    const qulonglong frames = qulonglong(got.size() / 15);
    // A low floor that shows the stream really ran. The exact number depends on timing, so the
    // checks below compare counts with each other and not with a constant.
    QVERIFY2(frames >= 5, qPrintable(QString::number(frames)));
    QTRY_COMPARE_WITH_TIMEOUT(readStats(stats).value("frames"), frames, kWaitMs);

    QVERIFY(sim.terminate());
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    // The four commands are speed 5, stream, speed 1 and single output. The number of frames
    // includes the single reply.
    QVERIFY2(sim.errors().contains(QStringLiteral("tilt-sensor-sim: sent %1 frames (0 bad checksum, 0 split, "
                                                  "0 back-to-back), received 4 commands").arg(frames)),
             qPrintable(sim.errors()));
    const auto final = readStats(stats);
    QCOMPARE(final.value("frames"), frames);
    QCOMPARE(final.value("ok"), frames);
    // The default of 1 makes a missing entry fail; with a default of 0, a file without it would
    // pass.
    QCOMPARE(final.value("running", 1), 0ull);

    // One trace line for each frame, in the order of the line, with the bytes the port got.
    const QList<QStringList> lines = readTrace(trace);
    QCOMPARE(qulonglong(lines.size()), frames);
    qlonglong previousNs = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringList &l = lines[i];
        const QByteArray frame = got.mid(i * 15, 15);
        QCOMPARE(l.size(), 6);
        QCOMPARE(l[0].toLongLong(), i + 1);
        QVERIFY(l[1].toLongLong() > previousNs);
        previousNs = l[1].toLongLong();
        QCOMPARE(l[2], QStringLiteral("ok"));
        QCOMPARE(l[3], QString::fromLatin1(frame.toHex().toUpper()));
        QVERIFY(xorsToZero(frame));
        QCOMPARE(quint8(frame[3]), quint8(2));
        // The frames before the last belong to the stream and carry 0xA1; the last one is the
        // single reply with 0xA0.
        QCOMPARE(quint8(frame[4]), quint8(i + 1 < lines.size() ? 0xA1 : 0xA0));
        const Measurement m = decoded(frame);
        QCOMPARE(l[4], QString::fromStdString(angleText(m.xMilliDeg)));
        QCOMPARE(l[5], QString::fromStdString(angleText(m.yMilliDeg)));
    }
}

void TestSim::faults_data()
{
    QTest::addColumn<QStringList>("args");
    // The kinds are the trace records that one single-output request produces, in order. With
    // back-to-back faults one request yields two frames, and both are counted. Noise and a burst
    // come as a unit of their own before a good frame, and a burst is counted in bytes.
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("counter");
    QTest::addColumn<int>("count");
    QTest::newRow("bad checksum") << QStringList{"--bad-checksum-rate", "1"} << QStringList{"bad"} << "bad" << 1;
    QTest::newRow("split") << QStringList{"--split-rate", "1"} << QStringList{"split"} << "split" << 1;
    QTest::newRow("split, frame pace") << QStringList{"--split-rate", "1", "--pace", "frame"} << QStringList{"split"} << "split" << 1;
    QTest::newRow("back to back") << QStringList{"--back-to-back-rate", "1"} << QStringList{"b2b", "b2b"} << "b2b" << 2;
    QTest::newRow("noise") << QStringList{"--noise-rate", "1"} << QStringList{"noise", "ok"} << "noise" << 1;
    QTest::newRow("burst") << QStringList{"--burst", "100"} << QStringList{"burst", "ok"} << "burst_bytes" << 100;
}

void TestSim::faults()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, kinds);
    QFETCH(QString, counter);
    QFETCH(int, count);
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace");
    const QString stats = dir.filePath("stats");
    SimProcess sim(args + QStringList{"--trace", trace, "--stats", stats});
    ConsoleEnd port(sim.slavePath());
    QVERIFY2(port.isOpen(), qPrintable(sim.errors()));

    QVERIFY(port.send(command(2, 0xA0)));
    // The trace is polled until it has all the expected units, because the number of bytes to read
    // from the port is worked out from it.
    QTRY_COMPARE_WITH_TIMEOUT(readTrace(trace).size(), kinds.size(), kWaitMs);
    const QList<QStringList> lines = readTrace(trace);
    qsizetype total = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QCOMPARE(lines[i][2], kinds[i]);
        // A frame adds 15 bytes and any other unit the count in its fourth column, so the burst
        // row expects 100 + 15 = 115.
        total += lines[i].size() == 6 ? 15 : lines[i][3].toInt();
    }
    const QByteArray got = port.receive(total);
    QCOMPARE(got.size(), total);

    // What the port got is what the trace says, unit by unit; every frame is whole, and only
    // the bad one fails its checksum.
    qsizetype at = 0;
    for (const QStringList &l : lines) {
        if (l.size() == 6) {
            const QByteArray frame = got.mid(at, 15);
            QCOMPARE(QString::fromLatin1(frame.toHex().toUpper()), l[3]);
            QCOMPARE(xorsToZero(frame), l[2] != "bad");
            // A bad frame carries the complement of the right checksum, for example C3 in place of
            // 3C, so the XOR of the whole frame is FF and never 0. The outer cast is needed
            // because ~ works on int and would set the higher bits.
            QCOMPARE(xorCheck(std::span(reinterpret_cast<const std::uint8_t *>(frame.constData()), 14)),
                     l[2] == "bad" ? std::uint8_t(~std::uint8_t(frame[14])) : std::uint8_t(frame[14]));
            at += 15;
        } else {
            const int n = l[3].toInt();
            QVERIFY(l[2] == "burst" || (n >= 1 && n <= 6)); // noise is never mistaken for a frame
            at += n;
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(readStats(stats).value(counter), qulonglong(count), kWaitMs);
}

void TestSim::streamLimits_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("hangsUp");
    QTest::newRow("frame cap") << QStringList{"--max-frames", "3"} << 3 << false;
    // The short idle time lets the program end soon after the hang-up, well within kWaitMs.
    QTest::newRow("hang-up") << QStringList{"--hangup-after", "2", "--idle-exit", "0.2"} << 2 << true;
}

void TestSim::streamLimits()
{
    QFETCH(QStringList, args);
    QFETCH(int, frames);
    QFETCH(bool, hangsUp);
    QTemporaryDir dir;
    const QString stats = dir.filePath("stats");
    SimProcess sim(args + QStringList{"--stats", stats, "--pace", "frame"});
    ConsoleEnd port(sim.slavePath());
    QVERIFY2(port.isOpen(), qPrintable(sim.errors()));

    QVERIFY(port.send(command(2, 0x05) + command(2, 0xA1)));
    QCOMPARE(port.receive(15 * frames).size(), 15 * frames);
    if (hangsUp) {
        QVERIFY(port.waitForHangUp());
        // The line is gone, so the run ends as after the console closed its port.
        QVERIFY(sim.waitForExit());
        QCOMPARE(sim.process().exitCode(), 0);
    } else {
        // After the cap the stream must switch itself off. The default of 1 keeps the poll going
        // while the statistics file is not there yet.
        QTRY_COMPARE_WITH_TIMEOUT(readStats(stats).value("streaming", 1), 0ull, kWaitMs);
        QVERIFY(port.send(command(2, 0xA0)));
        // Waits until the single-output request has been counted as the third command. Without
        // this, the program could be stopped before it saw the request, and the unchanged frame
        // count below would not show that the cap holds for single replies too.
        QTRY_COMPARE_WITH_TIMEOUT(readStats(stats).value("commands"), 3ull, kWaitMs);
        QVERIFY(sim.terminate());
    }
    QCOMPARE(readStats(stats).value("frames"), qulonglong(frames));
    QCOMPARE(readStats(stats).value("running", 1), 0ull);
}

void TestSim::link_data()
{
    QTest::addColumn<QString>("inTheWay"); // what stands at the link's path beforehand
    QTest::addColumn<int>("exitCode");
    QTest::newRow("nothing, folders made") << "" << 0;
    QTest::newRow("an old link") << "link" << 0;
    QTest::newRow("a file") << "file" << 2;
    QTest::newRow("a folder") << "folder" << 2;
}

void TestSim::link()
{
    QFETCH(QString, inTheWay);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    const QString path = dir.filePath("ports/deep/COM3");
    // The folders are made for every row. The empty row removes them again below, so there the
    // program has to create both levels itself.
    QVERIFY(QDir().mkpath(dir.filePath("ports/deep")) || inTheWay.isEmpty());
    if (inTheWay.isEmpty())
        QVERIFY(QDir(dir.filePath("ports")).removeRecursively());
    else if (inTheWay == "link")
        QVERIFY(QFile::link(dir.filePath("gone"), path));
    else if (inTheWay == "folder")
        QVERIFY(QDir().mkpath(path));
    else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("keep") == 4);
    }

    // Where the path is taken by a file or a folder, the program must end by itself and leave what
    // it found: the file keeps its four bytes and the folder is still a folder.
    if (exitCode != 0) {
        const Refusal r = runToEnd({"--link", path});
        QCOMPARE(r.exitCode, exitCode);
        QCOMPARE(r.err.count(u'\n'), 1);
        QVERIFY2(r.err.contains("refusing to replace"), qPrintable(r.err));
        const QFileInfo left(path);
        QVERIFY(!left.isSymLink());
        if (inTheWay == "file") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("keep"));
        } else {
            QVERIFY(left.isDir());
        }
        return;
    }

    SimProcess sim({"--link", path});
    QVERIFY2(!sim.slavePath().isEmpty(), qPrintable(sim.errors()));
    QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(QFileInfo(path).symLinkTarget(), sim.slavePath());
    {
        // Opening through the link shows that a console can use this path in place of the
        // terminal's own name. The inner scope closes the port before the program is told to stop.
        ConsoleEnd port(path);
        QVERIFY(port.send(command(2, 0xA0)));
        QCOMPARE(port.receive(15).size(), 15);
    }
    QVERIFY(sim.terminate());
    QCOMPARE(sim.process().exitCode(), 0);
    // Both checks are needed: exists() follows links, so it is false for a leftover link whose
    // terminal has gone, and isSymLink() catches that case.
    QVERIFY(!QFileInfo(path).isSymLink() && !QFileInfo::exists(path));
}

void TestSim::shortCloseKeepsRunningLongCloseEnds()
{
    SimProcess sim({"--idle-exit", "1"});
    // The port is closed by its destructor at the end of each pass and reopened at once, well
    // within the idle second, so both sessions reach the same process. After the second pass it
    // stays closed and the program has to end without a signal.
    for (int session = 0; session < 2; ++session) {
        // The console closes and reopens its port when the operator toggles it.
        ConsoleEnd port(sim.slavePath());
        QVERIFY2(port.isOpen(), qPrintable(sim.errors()));
        QVERIFY(port.send(command(2, 0xA0)));
        QCOMPARE(port.receive(15).size(), 15);
    }
    QVERIFY(sim.waitForExit());
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    // The total of 2 joins the replies of both sessions, so the close between them neither
    // restarted the program nor reset its count.
    QVERIFY2(sim.errors().contains("sent 2 frames"), qPrintable(sim.errors()));
}

// The guiless main creates a QCoreApplication, which is enough for QProcess and needs no display.
// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"
