// tilt-outputbench: the recorder's outputs held up, each beside the same run with the output
// working. A poller's thread at 44 readings a second appends every reading to a measurement log
// and hands it to the outputs, as the reading path does, and times each of those calls; the
// output's own thread is measured for CPU from /proc while it holds. Three runs:
//   csv    a CSV pipe whose reader stops for --stall seconds
//   mqtt   a broker away while --held readings wait (filled at once), then back; and a broker
//          that never answers the TCP handshake, to the end of the run
//   log    the log folder gone for the run, --held records filled at once, then 44 a second
//   influx a database server (an influxd of its own) away while --held readings wait (filled
//          at once), then back
// Each also has a working output beside it whose losses are counted (0 is the goal).
#include "historian/influxwriter.h"
#include "log/measurementlog.h"
#include "readings/csvwriter.h"
#include "record/csvoutput.h"
#include "record/mqttsink.h"
#include "tests/fixtures/loopback.h"
#include "tests/fixtures/unansweredport.h"
#include "tests/historian/influxfixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tilt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRate = 44.0;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The output threads (CSV, MQTT) carry no name of their own: they have the program's, as the
// main thread does; the bench's own helper threads are named, and the log's writer is.
constexpr char kOutputThread[] = "";

// CPU seconds of this process's threads named `name` (user and system); kOutputThread: those
// with the program's name but the main thread.
double threadCpu(const char *name)
{
    QByteArray wanted = name;
    bool notMain = false;
    if (wanted.isEmpty()) {
        QFile comm(QStringLiteral("/proc/self/comm"));
        if (comm.open(QIODevice::ReadOnly))
            wanted = comm.readAll().trimmed();
        notMain = true;
    }
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    double total = 0;
    DIR *d = ::opendir("/proc/self/task");
    if (!d)
        return 0;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.' || (notMain && self == e->d_name))
            continue;
        QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(QString::fromLatin1(e->d_name)));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
        if (open < 0 || close < 0 || stat.mid(open + 1, close - open - 1) != wanted)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        // After the name: state is field 3, utime 14 and stime 15 of the whole line.
        total += (fields.value(11).toDouble() + fields.value(12).toDouble()) / tick;
    }
    ::closedir(d);
    return total;
}

// The reading path stamps a reading before its outputs see it: the stamp is not the outputs'
// cost, so it is made once, outside the timed calls.
Reading readingNo(qint64 n)
{
    static const QDateTime stamp = QDateTime::currentDateTime();
    Reading r;
    r.recordNo = n;
    r.seq = n;
    r.address = 2;
    r.time = stamp;
    r.xMicroDeg = std::int32_t(n % 30000) * 1000;
    r.checksumOk = true;
    return r;
}

// The poller's side: a call per reading at 44 a second on an absolute schedule, each timed.
struct Poller {
    std::vector<double> waitsMs;
    qint64 next = 1;
    Reading current; // the reading of the call being timed, made before it

    void run(double seconds, const std::function<void(qint64)> &perReading,
             const std::function<void(double)> &atSecond = {})
    {
        const auto period = std::chrono::nanoseconds(qint64(1e9 / kRate));
        const auto start = Clock::now();
        auto at = start;
        int lastSecond = -1;
        while (secondsSince(start) < seconds) {
            at += period;
            std::this_thread::sleep_until(at);
            current = readingNo(next);
            const auto t0 = Clock::now();
            perReading(next++);
            waitsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            const int second = int(secondsSince(start));
            if (atSecond && second != lastSecond) {
                lastSecond = second;
                atSecond(secondsSince(start));
            }
        }
    }
    double longest() const { return waitsMs.empty() ? 0 : *std::max_element(waitsMs.begin(), waitsMs.end()); }
    qint64 over(double ms) const { return std::count_if(waitsMs.begin(), waitsMs.end(), [ms](double w) { return w > ms; }); }
    double p99() const
    {
        if (waitsMs.empty())
            return 0;
        std::vector<double> w = waitsMs;
        std::sort(w.begin(), w.end());
        return w[std::size_t(double(w.size() - 1) * 0.99)];
    }
};

struct Row {
    QString run;
    QString held;   // what the held-up output did
    qint64 taken = 0, written = 0, held_ = 0, dropped = 0, spilled = 0;
    qint64 workingLost = -1;
    double longestMs = 0, p99Ms = 0;
    qint64 over2Ms = 0;
    double cpuPercent = 0;
    QString note;

    // What the held-up output counted.
    void countedBy(const OutputCounts &c)
    {
        taken = c.taken;
        written = c.written;
        held_ = c.held;
        dropped = c.dropped;
    }
    // How long the poller's calls took.
    void timedBy(const Poller &p)
    {
        longestMs = p.longest();
        p99Ms = p.p99();
        over2Ms = p.over(2.0);
    }
};

void print(const Row &r)
{
    std::printf("| %s | %s | %lld | %lld | %lld | %lld | %lld | %lld | %.3f | %.3f | %lld | %.2f | %s |\n", qPrintable(r.run),
                qPrintable(r.held), static_cast<long long>(r.taken), static_cast<long long>(r.written),
                static_cast<long long>(r.held_), static_cast<long long>(r.dropped), static_cast<long long>(r.spilled),
                static_cast<long long>(r.workingLost), r.longestMs, r.p99Ms, static_cast<long long>(r.over2Ms), r.cpuPercent,
                qPrintable(r.note));
    std::fflush(stdout);
}

// A log in a folder that works, beside the held-up output: what it lost.
struct WorkingLog {
    QTemporaryDir dir;
    MeasurementLog log{dir.path(), QStringLiteral("working.txt")};
    WorkingLog() { log.setReports(MeasurementLog::Reports::Changes); }
    void append(qint64 n) { log.append(QString::number(n), QStringLiteral("0.000"), QStringLiteral("d"), QStringLiteral("t")); }
    qint64 lost()
    {
        log.drain();
        return log.nextRecordNo() - 1 - log.writtenRecords();
    }
};

Row csvRun(double seconds, double stallS)
{
    Row row;
    row.run = stallS > 0 ? QStringLiteral("csv, reader stopped %1 s").arg(stallS) : QStringLiteral("csv, reader reading");
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("pipe")));
    ::mkfifo(fifo.constData(), 0600);
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    std::atomic<bool> stalled{false}, quit{false};
    QByteArray got;
    std::thread readerThread([&] {
        ::pthread_setname_np(::pthread_self(), "bench reader");
        char buffer[65536];
        while (!quit) {
            if (!stalled) {
                const ssize_t n = ::read(reader, buffer, sizeof buffer);
                if (n > 0) {
                    got.append(buffer, n);
                    continue;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
            got.append(buffer, n);
    });
    record::CsvOutput csv;
    QString error;
    csv.open(QFile::decodeName(fifo), &error);
    WorkingLog working;
    Poller poller;
    double cpuAtStall = 0, cpuAtResume = 0;
    const double stallFrom = 5;
    poller.run(
        seconds,
        [&](qint64 n) {
            working.append(n);
            csv.take(poller.current);
        },
        [&](double t) {
            if (stallS > 0 && !stalled && t >= stallFrom && t < stallFrom + stallS) {
                stalled = true;
                cpuAtStall = threadCpu(kOutputThread);
            } else if (stalled && t >= stallFrom + stallS) {
                cpuAtResume = threadCpu(kOutputThread);
                stalled = false;
            }
        });
    if (stallS <= 0) {
        cpuAtStall = 0;
        cpuAtResume = threadCpu(kOutputThread);
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (csv.counts().held > 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    csv.finish(5000);
    quit = true;
    readerThread.join();
    ::close(reader);
    const OutputCounts c = csv.counts();
    row.held = QStringLiteral("CSV");
    row.countedBy(c);
    row.workingLost = working.lost();
    row.timedBy(poller);
    const double window = stallS > 0 ? stallS : seconds;
    row.cpuPercent = 100.0 * (cpuAtResume - cpuAtStall) / window;
    // The rows the reader got: whole and in order.
    const QList<QByteArray> lines = got.split('\n');
    qint64 expected = 1;
    bool whole = true;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const QList<QByteArray> cols = lines[i].split(',');
        whole = whole && cols.size() == csvHeader().count(',') + 1 && cols[1].toLongLong() == expected;
        ++expected;
    }
    row.note = QStringLiteral("reader got %1 rows, %2").arg(expected - 1).arg(whole ? u"whole, in order" : u"BROKEN");
    return row;
}

// A mosquitto of the bench's own on a free loopback port.
class Broker {
public:
    Broker() : m_port(loopback::freePort())
    {
        QFile conf(m_dir.filePath(QStringLiteral("mosquitto.conf")));
        if (conf.open(QIODevice::WriteOnly))
            conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n").arg(m_port).toUtf8());
    }
    ~Broker()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    void start()
    {
        m_process.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf"))});
        m_process.waitForStarted();
        for (int i = 0; i < 500 && !loopback::acceptsConnections(m_port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port;
};

Row mqttRun(double seconds, qint64 held)
{
    Row row;
    row.run = held > 0 ? QStringLiteral("mqtt, broker away, %1 held, then back").arg(held)
                       : QStringLiteral("mqtt, broker there");
    Broker broker;
    if (held == 0)
        broker.start();
    record::MqttOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = broker.port();
    o.qos = 1;
    o.queueLimit = std::max<qint64>(200000, 2 * held);
    record::MqttSink sink(o, [](const QString &) {});
    QString error;
    sink.start(&error);
    WorkingLog working;
    Poller fill;
    qint64 n = 1;
    for (; n <= held; ++n) {
        working.append(n);
        sink.take(readingNo(n));
    }
    if (held > 0)
        broker.start();
    const auto back = Clock::now();
    Poller poller;
    poller.next = n;
    const double cpu0 = threadCpu(kOutputThread);
    double drainedAfter = -1;
    poller.run(
        seconds,
        [&](qint64 k) {
            working.append(k);
            sink.take(poller.current);
        },
        [&](double) {
            if (drainedAfter < 0 && sink.counts().held < 50)
                drainedAfter = secondsSince(back);
        });
    const double cpu1 = threadCpu(kOutputThread);
    sink.finish(10000);
    const OutputCounts c = sink.counts();
    row.held = QStringLiteral("MQTT");
    row.countedBy(c);
    row.workingLost = working.lost();
    row.timedBy(poller);
    row.cpuPercent = 100.0 * (cpu1 - cpu0) / seconds;
    row.note = drainedAfter >= 0 ? QStringLiteral("queue down to its window %1 s after the broker came back").arg(drainedAfter, 0, 'f', 1)
                                 : QStringLiteral("queue not drained within the run");
    return row;
}

// A broker behind a firewall that drops packets: every attempt's handshake goes unanswered
// until the client gives it up, and the end waits for it only as long as its own bound.
Row mqttUnansweredRun(double seconds)
{
    Row row;
    row.run = QStringLiteral("mqtt, broker never answers the handshake");
    loopback::UnansweredPort peer;
    record::MqttOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = peer.port();
    o.qos = 1;
    o.queueLimit = 200000;
    record::MqttSink sink(o, [](const QString &) {});
    QString error;
    sink.start(&error);
    WorkingLog working;
    Poller poller;
    const double cpu0 = threadCpu(kOutputThread);
    poller.run(seconds, [&](qint64 k) {
        working.append(k);
        sink.take(poller.current);
    });
    const double cpu1 = threadCpu(kOutputThread);
    const auto end = Clock::now();
    sink.finish(1000);
    const double endS = secondsSince(end);
    const OutputCounts c = sink.counts();
    row.held = QStringLiteral("MQTT");
    row.countedBy(c);
    row.workingLost = working.lost();
    row.timedBy(poller);
    row.cpuPercent = 100.0 * (cpu1 - cpu0) / seconds;
    row.note = QStringLiteral("%1; %2 attempts given up; the end took %3 s (its bound with the broker away: 1 s)")
                   .arg(peer.isValid() ? u"handshakes dropped" : u"PORT NOT DROPPING HANDSHAKES")
                   .arg(sink.attemptsForTesting())
                   .arg(endS, 0, 'f', 2);
    return row;
}

// The database writer's threads: its own and the network's, which does the sockets.
double influxCpu()
{
    return threadCpu("influx") + threadCpu("QNetworkAccessM");
}

Row influxRun(double seconds, qint64 held)
{
    Row row;
    row.run = held > 0 ? QStringLiteral("influx, database away, %1 held, then back").arg(held)
                       : QStringLiteral("influx, database there");
    row.held = QStringLiteral("database");
    test::Influxd db;
    if (!db.start() || !db.createDatabase(QStringLiteral("tilt")) || (held > 0 && !db.stop())) {
        row.note = QStringLiteral("INFLUXD DID NOT START");
        return row;
    }
    QTemporaryDir spool;
    QString error;
    historian::InfluxConfig c = *historian::parseInfluxUrl(db.writeUrl(QStringLiteral("tilt")), &error);
    c.tags = {QStringLiteral("bench"), QStringLiteral("COM1"), {}};
    c.spoolDir = spool.path();
    historian::InfluxWriter writer(c);
    writer.start(&error);
    WorkingLog working;
    qint64 n = 1;
    for (; n <= held; ++n) {
        working.append(n);
        writer.take(readingNo(n));
    }
    if (held > 0 && !db.start()) {
        row.note = QStringLiteral("INFLUXD DID NOT START AGAIN");
        return row;
    }
    const auto back = Clock::now();
    Poller poller;
    poller.next = n;
    const double cpu0 = influxCpu();
    double drainedAfter = -1;
    poller.run(
        seconds,
        [&](qint64 k) {
            working.append(k);
            writer.take(poller.current);
        },
        [&](double) {
            if (drainedAfter < 0 && writer.figures().held < 50)
                drainedAfter = secondsSince(back);
        });
    const double cpu1 = influxCpu();
    writer.stop(10000);
    // In the writer's own figures, which both builds keep: held counts the spool's lines too.
    const historian::InfluxWriter::Figures f = writer.figures();
    row.taken = f.taken;
    row.written = f.written;
    row.held_ = f.held;
    row.dropped = f.dropped + f.rejected;
    row.spilled = f.spilled;
    row.workingLost = working.lost();
    row.timedBy(poller);
    row.cpuPercent = 100.0 * (cpu1 - cpu0) / seconds;
    const QJsonArray counted = db.rows(QStringLiteral("tilt"), QStringLiteral("SELECT count(x) FROM tilt"));
    const qint64 rows = counted.isEmpty() ? 0 : qint64(counted.at(0).toArray().at(1).toDouble());
    row.note = QStringLiteral("%1; %2 rows in the database")
                   .arg(drainedAfter >= 0 ? QStringLiteral("held down to 50 %1 s after the database came back").arg(drainedAfter, 0, 'f', 1)
                                          : QStringLiteral("held not drained within the run"))
                   .arg(rows);
    return row;
}

Row logRun(double seconds, qint64 held, bool gone)
{
    Row row;
    row.run = gone ? QStringLiteral("log folder gone, %1 filled, then 44/s").arg(held) : QStringLiteral("log folder there");
    QTemporaryDir base;
    const QString folder = base.filePath(QStringLiteral("logs"));
    QDir().mkpath(folder);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base.filePath(QStringLiteral("config"))));
    MeasurementLog log(folder, QStringLiteral("held.txt"));
    log.setReports(MeasurementLog::Reports::Changes);
    if (gone)
        QDir(folder).removeRecursively();
    QTemporaryDir csvDir;
    record::CsvOutput csv;
    QString error;
    csv.open(csvDir.filePath(QStringLiteral("working.csv")), &error);
    qint64 n = 1;
    const auto add = [&](qint64 k, const Reading &reading) {
        log.append(QString::number(k), QStringLiteral("0.000"), QStringLiteral("d"), QStringLiteral("t"));
        csv.take(reading);
    };
    for (; n <= held; ++n)
        add(n, readingNo(n));
    log.drain();
    Poller poller;
    poller.next = n;
    const double cpu0 = threadCpu("log writer");
    poller.run(seconds, [&](qint64 k) { add(k, poller.current); });
    const double cpu1 = threadCpu("log writer");
    const qint64 spilled = log.spilledRecords();
    const qint64 waiting = log.waitingRecords();
    if (gone)
        QDir().mkpath(folder);
    log.drain();
    csv.finish(5000);
    const auto r = log.close();
    row.held = QStringLiteral("log");
    row.taken = log.nextRecordNo() - 1;
    row.written = log.writtenRecords();
    row.held_ = waiting;
    row.dropped = log.droppedRecords();
    row.spilled = spilled;
    const OutputCounts c = csv.counts();
    row.workingLost = c.taken - c.written;
    row.timedBy(poller);
    row.cpuPercent = 100.0 * (cpu1 - cpu0) / seconds;
    // Every record once, in order: the rescue file's, then the log's.
    QByteArray all;
    for (const QString &p : {r.rescuePath, log.workingPath()}) {
        QFile f(p);
        if (!p.isEmpty() && f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    qint64 expected = 1;
    bool inOrder = true;
    for (const QByteArray &line : all.split('\n'))
        if (!line.isEmpty())
            inOrder = inOrder && line.left(6).trimmed().toLongLong() == expected++;
    row.note = QStringLiteral("while held: %1 in memory; after: %2 records in rescue file + log, %3")
                   .arg(waiting)
                   .arg(expected - 1)
                   .arg(inOrder && expected - 1 == row.taken ? u"each once, in order" : u"BROKEN");
    qunsetenv("XDG_CONFIG_HOME");
    return row;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tilt-outputbench"));
    std::signal(SIGPIPE, SIG_IGN);
    double seconds = 60, stall = 60;
    qint64 held = 100000;
    QStringList only;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        if (a == u"--help") {
            std::puts("Usage: tilt-outputbench [--seconds S] [--stall S] [--held N] [--only csv,mqtt,log,influx]\n"
                      "The recorder's outputs held up, each beside the same run with the output working;\n"
                      "a Markdown table on standard output.");
            return 0;
        }
        if (a == u"--version") {
            std::puts("tilt-outputbench");
            return 0;
        }
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "tilt-outputbench: %s needs a value\n", qPrintable(a));
            return 2;
        }
        const QString v = args[++i];
        if (a == u"--seconds")
            seconds = v.toDouble();
        else if (a == u"--stall")
            stall = v.toDouble();
        else if (a == u"--held")
            held = v.toLongLong();
        else if (a == u"--only")
            only = v.split(u',');
        else {
            std::fprintf(stderr, "tilt-outputbench: unknown option %s\n", qPrintable(a));
            return 2;
        }
    }
    const auto wanted = [&](const char *name) { return only.isEmpty() || only.contains(QString::fromLatin1(name)); };
    std::printf("| run | held-up output | taken | written | held | dropped | spilled | lost by the working output | "
                "poller's longest wait ms | p99 ms | waits over 2 ms | its thread's CPU %% of a core | |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    if (wanted("idle")) {
        // The machine's own noise: the same timing around a call that does nothing.
        Row row;
        row.run = QStringLiteral("nothing (the timing's floor)");
        row.held = QStringLiteral("-");
        Poller poller;
        std::atomic<qint64> sink{0};
        poller.run(seconds, [&](qint64 k) { sink += k; });
        row.taken = qint64(poller.waitsMs.size());
        row.timedBy(poller);
        print(row);
    }
    if (wanted("csv")) {
        print(csvRun(std::max(seconds, stall + 10), 0));
        print(csvRun(std::max(seconds, stall + 10), stall));
    }
    if (wanted("mqtt")) {
        print(mqttRun(seconds, 0));
        print(mqttRun(seconds, held));
        print(mqttUnansweredRun(seconds));
    }
    if (wanted("log")) {
        print(logRun(seconds, 0, false));
        print(logRun(seconds, held, true));
    }
    if (wanted("influx")) {
        print(influxRun(seconds, 0));
        print(influxRun(seconds, held));
    }
    return 0;
}
