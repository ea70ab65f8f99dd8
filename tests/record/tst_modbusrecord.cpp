// A Modbus RTU line: the simulated sensor read by Debian's mbpoll (a master nobody here wrote),
// the recorder reading a slave that python3-pymodbus serves on a pty pair made with socat, and
// the recorder against the simulator's faults.
#include "log/recordformat.h"
#include "tests/e2e/simrig.h"
#include "tests/fixtures/recorderprocess.h"
#include "tests/fixtures/testhome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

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
    const QStringList files = QDir(dir).entryList({QStringLiteral("*地址%1.txt").arg(address)}, QDir::Files);
    if (files.size() != 1)
        return {};
    QFile f(dir + u'/' + files.front());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = fromGbk(f.readAll()).split(QStringLiteral("\r\n"));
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
    // failure, each exception, and each request left unanswered as no answer (the last may have
    // been cut by the end).
    const QString simSaid = sim.errors();
    static const QRegularExpression sent(QStringLiteral("sent (\\d+) Modbus replies \\((\\d+) bad CRC, (\\d+) exceptions\\), left (\\d+) unanswered"));
    const QRegularExpressionMatch m = sent.match(simSaid);
    QVERIFY2(m.hasMatch(), qPrintable(simSaid));
    const auto near = [](const QString &counted, const QString &sentText) { return std::abs(counted.toInt() - sentText.toInt()) <= 1; };
    QVERIFY2(near(figure(summary, QStringLiteral("CRC failures")), m.captured(2)), qPrintable(summary + u'\n' + simSaid));
    QVERIFY2(near(figure(summary, QStringLiteral("exceptions")), m.captured(3)), qPrintable(summary + u'\n' + simSaid));
    QVERIFY2(near(figure(summary, QStringLiteral("no answer")), m.captured(4)), qPrintable(summary + u'\n' + simSaid));
    const int readings = figure(summary, QStringLiteral("readings")).toInt();
    QVERIFY(std::abs(readings + m.captured(2).toInt() + m.captured(3).toInt() - m.captured(1).toInt()) <= 1);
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

QTEST_GUILESS_MAIN(TestModbusRecord)
#include "tst_modbusrecord.moc"
