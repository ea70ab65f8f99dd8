// A Modbus RTU line: the simulated sensor read by Debian's mbpoll (a master nobody here wrote),
// the recorder reading a slave that python3-pymodbus serves on a pty pair made with socat, the
// recorder against the simulator's faults, and whole runs into every output at once: the logs,
// CSV, a real mosquitto and influxd, the alarm rules with the events file and --on-alarm, then
// the files read back by tilt-console --view.
#include "log/recordformat.h"
#include "tests/e2e/simrig.h"
#include "tests/fixtures/filelines.h"
#include "tests/fixtures/recorderprocess.h"
#include "tests/fixtures/testhome.h"
#include "tests/historian/influxfixture.h"
#include "tests/record/mqttfixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

using namespace tilt;
using namespace tilt::test;

namespace {

QString python()
{
    // Debian's own interpreter, which has Debian's python3-pymodbus.
    return QStringLiteral("/usr/bin/python3");
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// The rows of a CSV file by address: its fields.
QMap<int, QList<QList<QByteArray>>> csvByAddress(const QString &path)
{
    QMap<int, QList<QList<QByteArray>>> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const QList<QByteArray> cols = lines[i].chopped(1).split(',');
        out[cols.value(2).toInt()].append(cols);
    }
    return out;
}

QStringList logLinesOf(const QString &dir, int address)
{
    // Every file of the address, in name order: a run that passes local midnight goes on in the
    // next day's file.
    const QStringList files = QDir(dir).entryList({QStringLiteral("*地址%1.txt").arg(address)}, QDir::Files, QDir::Name);
    QStringList lines;
    for (const QString &name : files) {
        QFile f(dir + u'/' + name);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        lines += fromGbk(f.readAll()).split(QStringLiteral("\r\n"));
    }
    lines.removeAll(QString());
    return lines;
}

// mbpoll's values ("[0]: \t1.5") after one poll of the simulator; its exit status in `status`.
QStringList mbpoll(const QString &device, const QStringList &options, int *status = nullptr, QString *errors = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("mbpoll"), QStringList{"-m", "rtu", "-b", "9600", "-P", "none", "-0", "-1", "-o", "1"} + options + QStringList{device});
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
    }
    if (status)
        *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    if (errors)
        *errors = QString::fromUtf8(p.readAllStandardError());
    QStringList values;
    static const QRegularExpression value(QStringLiteral("^\\[(\\d+)\\]:\\s+(\\S+)$"));
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n')) {
        const QRegularExpressionMatch m = value.match(line.trimmed());
        if (m.hasMatch())
            values << m.captured(1) + u'=' + m.captured(2);
    }
    return values;
}

// Each sensor's events, "rule event state" in order.
using SensorEvents = QMap<int, QStringList>;

// One reading as an output tells it: its sensor, its number in the sensor's log, its time in ms
// since the epoch, the angles in millionths of a degree and the temperature in thousandths of
// a degree Celsius.
struct Told {
    int address = 0;
    qint64 record = 0;
    qint64 ms = 0;
    qint64 x = 0, y = 0;
    std::optional<qint64> milliC;
    bool operator==(const Told &) const = default;
    QString text() const
    {
        return QStringLiteral("#%1 record %2 at %3: %4 %5 %6").arg(address).arg(record).arg(ms).arg(x).arg(y).arg(milliC ? QString::number(*milliC) : QStringLiteral("-"));
    }
};

qint64 millionths(const QByteArray &degrees)
{
    return std::llround(degrees.toDouble() * 1e6);
}

std::optional<qint64> thousandths(const QByteArray &celsius)
{
    if (celsius.isEmpty())
        return std::nullopt;
    return std::llround(celsius.toDouble() * 1e3);
}

// The rows of a CSV with the recorder's columns, in their order.
QList<Told> csvReadings(const QString &path)
{
    QList<Told> out;
    const QList<QByteArray> lines = fileLines(path, LineEnd::DropCr);
    for (const QByteArray &line : lines.mid(1)) {
        const QList<QByteArray> c = line.split(',');
        if (c.size() != 9)
            continue;
        out.append({c[2].toInt(), c[1].toLongLong(), QDateTime::fromString(QString::fromLatin1(c[0]), Qt::ISODateWithMs).toMSecsSinceEpoch(),
                    millionths(c[3]), millionths(c[4]), thousandths(c[8])});
    }
    return out;
}

// Where two lists of readings part, or an empty text.
QString firstDifference(const QList<Told> &got, const QList<Told> &expected)
{
    for (qsizetype i = 0; i < std::max(got.size(), expected.size()); ++i) {
        if (i >= got.size() || i >= expected.size() || !(got[i] == expected[i]))
            return QStringLiteral("at %1 of %2/%3: %4 against %5")
                .arg(i)
                .arg(got.size())
                .arg(expected.size())
                .arg(i < got.size() ? got[i].text() : QStringLiteral("none"), i < expected.size() ? expected[i].text() : QStringLiteral("none"));
    }
    return {};
}

// A pty pair of socat's, linked at `a` and `b`.
class SocatPair {
public:
    SocatPair(const QString &a, const QString &b)
    {
        m_process.start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=") + a, QStringLiteral("pty,raw,echo=0,link=") + b});
        m_ready = waitUntil([&] { return QFileInfo::exists(a) && QFileInfo::exists(b); }, 5000);
    }
    ~SocatPair()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished();
    }
    bool isReady() const { return m_ready; }

private:
    QProcess m_process;
    bool m_ready = false;
};

} // namespace

class TestModbusRecord : public QObject {
    Q_OBJECT
private slots:
    void init();
    void mbpollReadsTheSimulator();
    void recorderReadsPymodbus();
    void simulatorFaultsSensorBySensor();
    void mapFileRefused_data();
    void mapFileRefused();
    void lineIntoEveryOutput_data();
    void lineIntoEveryOutput();

private:
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<QTemporaryDir> m_records;
    QString logDir() const { return m_home->path() + QStringLiteral("/logs"); }
    QString path(const QString &name) const { return m_home->path() + u'/' + name; }
    QString recordDir(const QString &run) const { return m_records->path() + u'/' + run; }
    QString comLink() const { return m_home->portsDir() + QStringLiteral("/COM1"); }
};

void TestModbusRecord::init()
{
    m_home = std::make_unique<TestHome>();
    m_records = std::make_unique<QTemporaryDir>(m_home->path() + QStringLiteral("/records-XXXXXX"));
}

void TestModbusRecord::mbpollReadsTheSimulator()
{
    // Two sensors, the second tilted 0.5 and -0.25 degrees more than the first.
    SimProcess sim(comLink(), recordDir(QStringLiteral("mbpoll")), {"--modbus", "--address", "5,6", "--angles", "1.5,-0.25"});
    QVERIFY(sim.isReady());
    const QString dev = sim.slavePath();
    // mbpoll's -B is the high word first, -0 counts registers from 0 as the wire does.
    QCOMPARE(mbpoll(dev, {"-a", "5", "-t", "3:float", "-B", "-r", "0", "-c", "2"}), (QStringList{"0=1.5", "2=-0.25"}));
    QCOMPARE(mbpoll(dev, {"-a", "6", "-t", "3:float", "-B", "-r", "0", "-c", "2"}), (QStringList{"0=2", "2=-0.5"}));
    QCOMPARE(mbpoll(dev, {"-a", "6", "-t", "4:int", "-B", "-r", "0", "-c", "2"}), (QStringList{"0=2000", "2=-500"}));
    const QStringList temperature = mbpoll(dev, {"-a", "5", "-t", "3", "-r", "4", "-c", "1"});
    QCOMPARE(temperature.size(), 1);
    const int tenths = temperature.front().mid(2).toInt();
    QVERIFY2(tenths >= 211 && tenths <= 219, qPrintable(temperature.front()));
    // A register past the map, and an address nobody has.
    int status = 0;
    QString errors;
    QVERIFY(mbpoll(dev, {"-a", "5", "-t", "3", "-r", "10", "-c", "1"}, &status, &errors).isEmpty());
    QVERIFY2(errors.contains(QStringLiteral("Illegal data address")), qPrintable(errors));
    QVERIFY(mbpoll(dev, {"-a", "7", "-t", "3", "-r", "0", "-c", "1"}, &status, &errors).isEmpty());
    QVERIFY2(errors.contains(QStringLiteral("timed out")), qPrintable(errors));
}

void TestModbusRecord::recorderReadsPymodbus()
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/socat")) || QStandardPaths::findExecutable(QStringLiteral("mbpoll")).isEmpty())
        QFAIL("socat and mbpoll are needed: scripts/setup installs them");
    // Slave 1: X and Y as float32 with the low word first and the temperature in tenths; slave 2:
    // int16 hundredths in holding registers; slave 3 has fewer registers than its map says.
    const QString slave = path(QStringLiteral("slave.py"));
    QVERIFY(writeFile(slave, R"(import struct, sys
from pymodbus.server import StartSerialServer
from pymodbus.datastore import ModbusSlaveContext, ModbusServerContext, ModbusSequentialDataBlock
from pymodbus.transaction import ModbusRtuFramer
def cdab(v):
    hi, lo = struct.unpack('>HH', struct.pack('>f', v))
    return [lo, hi]
def block(words):
    return ModbusSequentialDataBlock(0, words)
one = ModbusSlaveContext(ir=block(cdab(12.5) + cdab(-45.125) + [235]), hr=block([0]), zero_mode=True)
two = ModbusSlaveContext(ir=block([0]), hr=block([0] * 10 + [4500, 64302]), zero_mode=True)
three = ModbusSlaveContext(ir=block([0]), hr=block([0] * 4), zero_mode=True)
context = ModbusServerContext(slaves={1: one, 2: two, 3: three}, single=False)
StartSerialServer(context=context, framer=ModbusRtuFramer, port=sys.argv[1], baudrate=9600, ignore_missing_slaves=True)
)"));
    const QString map = path(QStringLiteral("line.modbus"));
    QVERIFY(writeFile(map, "[line]\nbaud = 9600\nparity = none\nstop = 1\n\n"
                           "[sensor 1]\nx = input 0 float32 cdab\ny = input 2 float32 cdab\n"
                           "temperature = input 4 int16\ntemperature.scale = 0.1\n\n"
                           "[sensor 2]\nx = holding 10 int16\ny = holding 11 int16\nscale = 0.01\n\n"
                           "[sensor 3]\nx = holding 100 int32\ny = holding 102 int32\n\n"
                           "# nobody answers at 4\n[sensor 4]\nx = input 0 int16\ny = input 1 int16\n"));
    const QString a = path(QStringLiteral("pty-slave")), b = path(QStringLiteral("pty-master"));
    SocatPair pair(a, b);
    QVERIFY(pair.isReady());
    QProcess server;
    server.start(python(), {slave, a});
    QVERIFY(server.waitForStarted());
    const auto stopServer = qScopeGuard([&] {
        server.kill();
        server.waitForFinished();
    });
    // The slave is up once it answers.
    QVERIFY(waitUntil([&] { return !mbpoll(b, {"-a", "1", "-t", "3", "-r", "4", "-c", "1"}).isEmpty(); }, 15000));

    const QString csv = path(QStringLiteral("line.csv"));
    RecorderProcess r({"--port", b, "--modbus", map, "--interval-ms", "0", "--reply-timeout-ms", "300", "--log-dir", logDir(),
                       "--csv", csv, "--quiet"});
    QVERIFY(waitUntil([&] { return csvByAddress(csv).value(2).size() >= 3; }, 20000));
    QCOMPARE(r.stop(), 0);
    const QString errors = r.errors();
    const QMap<int, QList<QList<QByteArray>>> rows = csvByAddress(csv);
    QCOMPARE(rows.keys(), (QList<int>{1, 2}));
    for (const QList<QByteArray> &row : rows[1]) {
        // time, record, address, x, y, raw_x, raw_y, checksum_ok, temperature_c
        QCOMPARE(row.mid(3), (QList<QByteArray>{"12.500", "-45.125", "", "", "1", "23.5"}));
    }
    for (const QList<QByteArray> &row : rows[2])
        QCOMPARE(row.mid(3), (QList<QByteArray>{"45.000", "-12.340", "", "", "1", ""}));
    // Each sensor's log, in the console's record format.
    const QStringList log1 = logLinesOf(logDir(), 1);
    QCOMPARE(log1.size(), rows[1].size());
    QVERIFY2(log1.front().contains(QStringLiteral("X轴：12.500  Y轴：-45.125  ")), qPrintable(log1.front()));
    QCOMPARE(logLinesOf(logDir(), 3).size(), 0);
    // Sensor 3's exception is said once and counted every turn; 4 is silent; neither stops 1 and 2.
    QCOMPARE(errors.count(QStringLiteral("Modbus sensor 3 answers the read of holding registers 100-103 with exception 2 "
                                         "(illegal data address)")),
             1);
    const QString summary = summaryOf(errors);
    QVERIFY2(figure(summary, QStringLiteral("exceptions")).toInt() >= rows[2].size() - 1, qPrintable(summary));
    QVERIFY2(summary.contains(QStringLiteral("(silent 4)")), qPrintable(summary));
    QCOMPARE(figure(summary, QStringLiteral("readings")), QString::number(rows[1].size() + rows[2].size()));
}

void TestModbusRecord::simulatorFaultsSensorBySensor()
{
    // Every kind of fault on four sensors; sensor 4 is read from its holding registers.
    SimProcess sim(comLink(), recordDir(QStringLiteral("faults")),
                   {"--modbus", "--address", "1,2,3,4", "--angles", "1.5,-0.25", "--crc-error-rate", "0.1", "--exception-rate",
                    "0.1", "--silence-rate", "0.1", "--seed", "3"});
    QVERIFY(sim.isReady());
    QByteArray text;
    for (int a = 1; a <= 3; ++a)
        text += QStringLiteral("[sensor %1]\nx = input 0 float32 abcd\ny = input 2 float32 abcd\ntemperature = input 4 int16\n"
                               "temperature.scale = 0.1\n")
                    .arg(a)
                    .toUtf8();
    text += "[sensor 4]\nx = holding 0 int32\ny = holding 2 int32\nscale = 0.001\n";
    const QString map = path(QStringLiteral("faults.modbus"));
    QVERIFY(writeFile(map, text));
    const QString csv = path(QStringLiteral("faults.csv"));
    RecorderProcess r({"--port", "1", "--modbus", map, "--interval-ms", "0", "--reply-timeout-ms", "200", "--log-dir", logDir(),
                       "--csv", csv, "--quiet"});
    QVERIFY(waitUntil([&] { return sim.stats().value(QStringLiteral("ok")) >= 80; }));
    QCOMPARE(r.stop(), 0);
    QVERIFY(sim.stop());
    const QString errors = r.errors();
    const QString summary = summaryOf(errors);
    const QMap<int, QList<QList<QByteArray>>> rows = csvByAddress(csv);
    QVERIFY2(rows.keys() == (QList<int>{1, 2, 3, 4}), qPrintable(errors));
    for (int a = 1; a <= 4; ++a) {
        const QByteArray x = QByteArray::number(1.5 + 0.5 * (a - 1), 'f', 3);
        for (const QList<QByteArray> &row : rows[a])
            QCOMPARE(row.value(3), x);
    }
    // What the simulator sent is what the recorder counted: each damaged reply as a CRC
    // failure, each exception, and each request left unanswered as no answer; the end lets the
    // read on its way have its reply or its time-out, so not one is cut, and no byte is stray.
    const QString simSaid = sim.errors();
    static const QRegularExpression sent(QStringLiteral("sent (\\d+) Modbus replies \\((\\d+) bad CRC, (\\d+) exceptions\\), left (\\d+) unanswered"));
    const QRegularExpressionMatch m = sent.match(simSaid);
    QVERIFY2(m.hasMatch(), qPrintable(simSaid));
    const QString both = summary + u'\n' + simSaid;
    QVERIFY2(figure(summary, QStringLiteral("CRC failures")) == m.captured(2), qPrintable(both));
    QVERIFY2(figure(summary, QStringLiteral("exceptions")) == m.captured(3), qPrintable(both));
    QVERIFY2(figure(summary, QStringLiteral("no answer")) == m.captured(4), qPrintable(both));
    QVERIFY2(figure(summary, QStringLiteral("stray bytes")) == QLatin1String("0"), qPrintable(both));
    const int readings = figure(summary, QStringLiteral("readings")).toInt();
    QVERIFY2(readings + m.captured(2).toInt() + m.captured(3).toInt() == m.captured(1).toInt(), qPrintable(both));
    QCOMPARE(readings, int(rows[1].size() + rows[2].size() + rows[3].size() + rows[4].size()));
    // Exception 4 is said once for each sensor that had one.
    for (int a = 1; a <= 4; ++a)
        QVERIFY2(errors.count(QStringLiteral("Modbus sensor %1 answers").arg(a)) <= 1, qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("with exception 4 (slave device failure)")), qPrintable(errors));
}

void TestModbusRecord::mapFileRefused_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<QString>("message");
    const QByteArray sound = "[sensor 1]\nx = input 0 int16\ny = input 1 int16\n";
    QTest::newRow("a fault in the file") << QByteArray("[sensor 1]\nx = input 0 int16\ny = coil 1 int16\n") << QStringList()
                                         << "line 3: y: expected the register kind input or holding";
    QTest::newRow("with --address") << sound << QStringList{"--address", "1"} << "--address: not with --modbus";
    QTest::newRow("missing file") << QByteArray() << QStringList() << "--modbus: cannot read";
}

void TestModbusRecord::mapFileRefused()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, more);
    QFETCH(QString, message);
    const QString map = path(QStringLiteral("refused.modbus"));
    QFile::remove(map);
    if (!text.isEmpty())
        QVERIFY(writeFile(map, text));
    RecorderProcess r(QStringList{"--port", "/nonexistent/tty", "--no-wait", "--modbus", map} + more);
    QCOMPARE(r.finish(), 2);
    const QString errors = r.errors();
    QVERIFY2(errors.contains(message), qPrintable(errors));
    QCOMPARE(errors.count(u'\n'), 1);
}

void TestModbusRecord::lineIntoEveryOutput_data()
{
    // The peer on the line, the map of its sensors, the monitoring file, more options, and the
    // events each sensor must give ("rule event state", in order).
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("map");
    QTest::addColumn<QByteArray>("monitor");
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<SensorEvents>("events");

    // Three simulated sensors: Y of the first sways down from 2° (2 cos(2 pi t / 27 s)), past
    // its warning at once and below the clearing 1.6° after 2.8 s; the third, a ±90° sensor by
    // its range, has a reference past this sensor's ±32.767° and a level past 90°.
    QTest::newRow("simulated sensors")
        << "sim"
        << QByteArray("[sensor 1]\nx = input 0 float32\ny = input 2 float32\ntemperature = input 4 int16\ntemperature.scale = 0.1\n"
                      "[sensor 2]\nx = holding 0 int32\ny = holding 2 int32\nscale = 0.001\n"
                      "[sensor 3]\nx = input 0 float32\ny = input 2 float32\nrange = 90\n")
        << QByteArray("[general]\nsilence = 0\n"
                      "[sensor COM1 1]\ny.warning = 1.8\ny.hysteresis = 0.2\ny.delay = 0\n"
                      "[sensor COM1 3]\nreference = 40, -0.5\nx.warning = 36\nx.hysteresis = 1\nx.delay = 0\nx.alarm = 120\n")
        << QStringList{"--alarm", "3@y:100:170"}
        << SensorEvents{{1, {"y.warning raised warning", "y.warning cleared normal"}}, {3, {"x.warning raised warning"}}};
    // A python3-pymodbus slave: its sensor 1's X steps to 1.5° for the recorder's reads 6 to 13
    // and back; sensor 2 (int16 hundredths) has a reference at 44°, its X at 45°.
    QTest::newRow("a pymodbus slave")
        << "pymodbus"
        << QByteArray("[sensor 1]\nx = input 0 float32\ny = input 2 float32\ntemperature = input 4 int16\ntemperature.scale = 0.1\n"
                      "[sensor 2]\nx = holding 10 int16\ny = holding 11 int16\nscale = 0.01\n")
        << QByteArray("[general]\nsilence = 0\n[sensor COM1 1]\nx.alarm = 1\nx.delay = 0\n"
                      "[sensor COM1 2]\nreference = 44, -12.34\nx.warning = 0.5\nx.delay = 0\n")
        << QStringList{"--reply-timeout-ms", "300"}
        << SensorEvents{{1, {"x.alarm raised alarm", "x.alarm cleared normal"}}, {2, {"x.warning raised warning"}}};
}

void TestModbusRecord::lineIntoEveryOutput()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, map);
    QFETCH(QByteArray, monitor);
    QFETCH(QStringList, more);
    QFETCH(SensorEvents, events);
    if (!Influxd::available())
        QFAIL("influxd is needed: scripts/setup installs it");
    Broker broker;
    QVERIFY(broker.start());
    Subscriber sub(broker.port(), "tilt/#");
    QVERIFY(sub.waitSubscribed());
    Influxd db;
    QVERIFY(db.start());
    QVERIFY(db.createDatabase(QStringLiteral("tilt")));
    QDir().mkpath(m_home->configDir());
    QVERIFY(writeFile(m_home->configDir() + QStringLiteral("/monitor.ini"), monitor));
    const QString mapPath = path(QStringLiteral("line.modbus"));
    QVERIFY(writeFile(mapPath, map));
    QList<int> sensors;
    static const QRegularExpression section(QStringLiteral("\\[sensor (\\d+)\\]"));
    for (const QRegularExpressionMatch &m : section.globalMatch(QString::fromLatin1(map)))
        sensors << m.captured(1).toInt();
    const QString told = path(QStringLiteral("told.txt"));
    const QString program = path(QStringLiteral("notify"));
    QVERIFY(writeExecutable(program, "#!/bin/sh\necho \"$TILT_ADDRESS $TILT_RULE $TILT_EVENT $TILT_STATE $TILT_VALUE $TILT_LEVEL $TILT_TIME\" >> '"
                                         + told.toUtf8() + "'\n"));

    // The peer on COM1.
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SocatPair> pair;
    QProcess server;
    const auto stopServer = qScopeGuard([&] {
        server.kill();
        server.waitForFinished();
    });
    if (peer == QLatin1String("sim")) {
        sim = std::make_unique<SimProcess>(comLink(), recordDir(QStringLiteral("outputs")), QStringList{"--modbus", "--address", "1,2,3"});
        QVERIFY(sim->isReady());
    } else {
        const QString slave = path(QStringLiteral("stepping.py"));
        QVERIFY(writeFile(slave, R"(import struct, sys
from pymodbus.server import StartSerialServer
from pymodbus.datastore import ModbusSlaveContext, ModbusServerContext, ModbusSequentialDataBlock
from pymodbus.transaction import ModbusRtuFramer
def abcd(v):
    return list(struct.unpack('>HH', struct.pack('>f', v)))
class Stepping(ModbusSequentialDataBlock):
    def __init__(self):
        super().__init__(0, abcd(0.25) + abcd(-2.5) + [235])
        self.reads = 0
    def getValues(self, address, count=1):
        if count >= 4:
            self.reads += 1
            self.values[0:2] = abcd(1.5 if 6 <= self.reads < 14 else 0.25)
        return super().getValues(address, count)
one = ModbusSlaveContext(ir=Stepping(), hr=ModbusSequentialDataBlock(0, [0]), zero_mode=True)
two = ModbusSlaveContext(ir=ModbusSequentialDataBlock(0, [0]), hr=ModbusSequentialDataBlock(0, [0] * 10 + [4500, 64302]), zero_mode=True)
context = ModbusServerContext(slaves={1: one, 2: two}, single=False)
StartSerialServer(context=context, framer=ModbusRtuFramer, port=sys.argv[1], baudrate=9600)
)"));
        const QString a = path(QStringLiteral("pty-slave")), b = path(QStringLiteral("pty-master"));
        pair = std::make_unique<SocatPair>(a, b);
        QVERIFY(pair->isReady());
        QVERIFY(m_home->linkPort(1, b));
        server.start(python(), {slave, a});
        QVERIFY(server.waitForStarted());
        QVERIFY(waitUntil([&] { return !mbpoll(b, {"-a", "2", "-t", "4", "-r", "10", "-c", "1"}).isEmpty(); }, 15000));
    }

    const QString csv = path(QStringLiteral("line.csv"));
    RecorderProcess r(QStringList{"--port", "1", "--modbus", mapPath, "--interval-ms", "0", "--log-dir", logDir(), "--csv", csv, "--mqtt",
                                  broker.url(), "--influx", db.writeUrl(QStringLiteral("tilt")), "--on-alarm", program, "--duration", "4",
                                  "--quiet"}
                      + more);
    QCOMPARE(r.finish(30000), 0);
    const QString errors = r.errors();
    const QString summary = summaryOf(errors);
    // The monitoring file and --alarm hold for every sensor as its range has it: nothing is said.
    QVERIFY2(!errors.contains(QStringLiteral("monitoring file")) && !errors.contains(QStringLiteral("--alarm")), qPrintable(errors));

    // The CSV is the full record: every other output holds each of its readings, the same.
    const QList<Told> rows = csvReadings(csv);
    QVERIFY2(rows.size() >= 30, qPrintable(summary));
    QCOMPARE(figure(summary, QStringLiteral("readings")), QString::number(rows.size()));
    // Every output took every reading, and the line was clean.
    for (const char *name : {"csv rows", "messages sent", "database written"})
        QVERIFY2(figure(summary, QString::fromLatin1(name)) == QString::number(rows.size()), qPrintable(QString::fromLatin1(name) + QStringLiteral(": ") + summary));
    for (const char *name : {"CRC failures", "exceptions", "bad values", "stray bytes", "no answer", "wrong replies", "log waiting", "dropped",
                             "csv failures", "queued", "rejected", "failed"})
        QVERIFY2(figure(summary, QString::fromLatin1(name)) == QLatin1String("0"), qPrintable(QString::fromLatin1(name) + QStringLiteral(": ") + summary));
    QMap<int, QList<Told>> bySensor;
    for (const Told &t : rows) {
        bySensor[t.address].append(t);
        QVERIFY2(t.milliC.has_value() == (t.address == 1), qPrintable(t.text()));
    }
    QCOMPARE(bySensor.keys(), sensors);

    // Each sensor's log: its readings in the console's record format, in thousandths.
    static const QRegularExpression record(QStringLiteral("^(\\d+)\\s+X轴：(\\S+)  Y轴：(\\S+)  "));
    for (auto it = bySensor.cbegin(); it != bySensor.cend(); ++it) {
        const QStringList lines = logLinesOf(logDir(), it.key());
        QCOMPARE(lines.size(), it.value().size());
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QRegularExpressionMatch m = record.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            const Told &t = it.value()[i];
            const QString expected = QStringLiteral("%1 %2 %3").arg(t.record).arg(std::lround(double(t.x) / 1000)).arg(std::lround(double(t.y) / 1000));
            const QString got = QStringLiteral("%1 %2 %3")
                                    .arg(m.captured(1))
                                    .arg(std::lround(m.captured(2).toDouble() * 1000))
                                    .arg(std::lround(m.captured(3).toDouble() * 1000));
            QCOMPARE(got, expected);
        }
    }

    // MQTT: one message a reading, in order, with the CSV's time, angles and temperature.
    QVERIFY2(waitUntil([&] { return sub.readings().size() >= rows.size(); }, 10000), qPrintable(summary));
    QList<Told> published;
    for (const Message &m : sub.readings()) {
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        QVERIFY2(!o.contains(QStringLiteral("raw_x")) && o.value(QStringLiteral("checksum_ok")).toBool(), m.payload.constData());
        const QJsonValue c = o.value(QStringLiteral("temperature_c"));
        published.append({o.value(QStringLiteral("address")).toInt(), o.value(QStringLiteral("record")).toInteger(),
                          QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs).toMSecsSinceEpoch(),
                          std::llround(o.value(QStringLiteral("x")).toDouble() * 1e6), std::llround(o.value(QStringLiteral("y")).toDouble() * 1e6),
                          c.isUndefined() ? std::nullopt : std::optional<qint64>(std::llround(c.toDouble() * 1e3))});
    }
    QVERIFY2(firstDifference(published, rows).isEmpty(), qPrintable(firstDifference(published, rows)));

    // InfluxDB: a point a reading, at the reading's millisecond.
    QList<Told> stored;
    const auto readStored = [&] {
        QStringList columns;
        const QJsonArray points = db.rows(QStringLiteral("tilt"), QStringLiteral("SELECT * FROM tilt ORDER BY time"), &columns);
        stored.clear();
        for (const QJsonValue &v : points) {
            const QJsonArray p = v.toArray();
            Told t;
            t.ms = rfc3339Ns(p.at(0).toString()) / 1'000'000;
            for (qsizetype i = 1; i < columns.size(); ++i) {
                const QJsonValue f = p.at(i);
                if (columns[i] == u"address")
                    t.address = f.toString().toInt();
                else if (columns[i] == u"x")
                    t.x = std::llround(f.toDouble() * 1e6);
                else if (columns[i] == u"y")
                    t.y = std::llround(f.toDouble() * 1e6);
                else if (columns[i] == u"temperature_c" && !f.isNull())
                    t.milliC = std::llround(f.toDouble() * 1e3);
            }
            stored.append(t);
        }
        return stored.size() >= rows.size();
    };
    QVERIFY2(waitUntil(readStored, 10000), qPrintable(summary));
    QList<Told> points = rows;
    for (Told &t : points)
        t.record = 0; // a point carries no record number
    std::stable_sort(points.begin(), points.end(), [](const Told &a, const Told &b) { return a.ms < b.ms; });
    QVERIFY2(firstDifference(stored, points).isEmpty(), qPrintable(firstDifference(stored, points)));

    // The alarm's events: the events file, the program and the broker's alarm topics tell the
    // same (rule, event, state, value, threshold and time), and the summary counts them.
    QList<QByteArray> eventRows;
    for (const QString &name : QDir(logDir()).entryList({QStringLiteral("tilt-events-*.csv")}, QDir::Files, QDir::Name))
        eventRows += fileLines(logDir() + u'/' + name, LineEnd::DropCr).mid(1);
    QMap<int, QStringList> filed, ran, states, expectedStates;
    for (const QByteArray &row : eventRows) {
        // time,line,address,rule,event,level,value,threshold,state
        const QList<QByteArray> c = row.split(',');
        QCOMPARE(c.size(), 9);
        QCOMPARE(c[1], QByteArray("COM1"));
        const int a = c[2].toInt();
        filed[a] << QString::fromLatin1(c[3] + ' ' + c[4] + ' ' + c[8] + ' ' + c[6] + ' ' + c[7] + ' ' + c[0]);
        if (expectedStates[a].isEmpty())
            expectedStates[a] << QStringLiteral("normal");
        expectedStates[a] << QString::fromLatin1(c[8] == "normal" ? c[8] : c[8] + ' ' + c[3] + ' ' + c[6] + ' ' + c[7]);
    }
    for (const QByteArray &line : fileLines(told, LineEnd::DropCr)) {
        const QList<QByteArray> w = line.split(' ');
        ran[w.value(0).toInt()] << QString::fromLatin1(w.mid(1).join(' '));
    }
    QCOMPARE(ran, filed);
    for (auto it = filed.begin(); it != filed.end(); ++it)
        for (QString &e : it.value())
            e = e.section(u' ', 0, 2);
    QCOMPARE(filed, events);
    QCOMPARE(figure(summary, QStringLiteral("alarm events")), QString::number(eventRows.size()));
    QCOMPARE(figure(summary, QStringLiteral("on-alarm runs")), QString::number(eventRows.size()));
    // Each state once as it changes (it is published again when the connection is made).
    for (const Message &m : sub.messages()) {
        if (!m.topic.endsWith("/alarm"))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        QStringList &s = states[o.value(QStringLiteral("address")).toInt()];
        QString state = o.value(QStringLiteral("state")).toString();
        if (state != u"normal")
            state += QStringLiteral(" %1 %2 %3")
                         .arg(o.value(QStringLiteral("rule")).toString())
                         .arg(o.value(QStringLiteral("value")).toDouble(), 0, 'f', 4)
                         .arg(o.value(QStringLiteral("level")).toDouble(), 0, 'f', 4);
        if (s.isEmpty() || s.last() != state)
            s << state;
    }
    for (const int a : std::as_const(sensors))
        QCOMPARE(states.value(a), expectedStates.value(a, {QStringLiteral("normal")}));

    // Read back as a user would: the CSV through --view holds every reading again, and the
    // first sensor's log draws.
    const QString again = path(QStringLiteral("again.csv")), picture = path(QStringLiteral("sensor1.png"));
    QProcess view;
    view.start(binDir() + QStringLiteral("/tilt-console"), {"--view", csv, "--modbus", mapPath, "--csv", again});
    QVERIFY(view.waitForFinished(30000));
    QCOMPARE(view.exitCode(), 0);
    QVERIFY2(firstDifference(csvReadings(again), rows).isEmpty(), qPrintable(firstDifference(csvReadings(again), rows)));
    // The run's first file (a run that passes local midnight has two).
    const QStringList logs = QDir(logDir()).entryList({QStringLiteral("*地址1.txt")}, QDir::Files, QDir::Name);
    QVERIFY(!logs.isEmpty());
    view.start(binDir() + QStringLiteral("/tilt-console"), {"--view", logDir() + u'/' + logs.front(), "--png", picture});
    QVERIFY(view.waitForFinished(30000));
    QVERIFY2(view.exitCode() == 0 && QFileInfo(picture).size() > 0, view.readAllStandardError().constData());
}

QTEST_GUILESS_MAIN(TestModbusRecord)
#include "tst_modbusrecord.moc"
