// tilt-influxbench: the database output's figures against a real influxd of its own (loopback
// ports, a temporary data folder):
//   latency  tilt-record at the line's ceiling (a frame every 16 ms, each written whole, as
//            tilt-recordbench's loss run sends them) with --influx: from each
//            reading's time to the moment a query first finds its row, p50, p99 and the worst;
//   day      a day of readings (3.8 million) taken by the recorder's writer while the server is
//            stopped, as fast as they come: the resident memory while it holds them (memory,
//            then the spool), and the time to drain them once the server is back;
//   cost     tilt-recordbench's cost rounds with --influx on, against the floor program.
#include "historian/influxwriter.h"
#include "tests/historian/influxfixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>

using namespace tilt;

namespace {

// Folder in which the parts look for the sibling programs they start. main sets it before any part
// runs, first to this program's own folder, then to --bin if given.
QString g_bin;

// Finds the first line of /proc/self/status that starts with key and returns its number. The key
// must include the colon: for "VmRSS:   5120 kB" the rest trims to "5120 kB" and its first word
// gives 5120. It returns -1 when there is no such line, which leaves a running maximum unchanged.
long statusKb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').value(0).toLong();
    return -1;
}


// A result row is the time followed by the count, hence column 1. An empty answer, as from a
// database with no points yet, counts as 0.
qint64 count(const test::Influxd &db)
{
    const QJsonArray rows = db.rows(QStringLiteral("tilt"), QStringLiteral("SELECT count(x) FROM tilt"));
    return rows.isEmpty() ? 0 : qint64(rows.at(0).toArray().at(1).toDouble());
}

// Picks the nearest rank rather than interpolating, from its own sorted copy. With 100 values, p =
// 0.99 gives 0.99 * 99 + 0.5 = 98.51, so index 98, the second largest; p = 1 gives the largest.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Polls the row count while the recorder runs and notes when each new count was seen. Afterwards
// it reads the rows in time order and pairs each with the first sighting that covers it. The
// pairing is by position, so it relies on rows reaching the database in the order of their times.
int latency(int seconds)
{
    test::Influxd db;
    if (!db.start() || !db.createDatabase(QStringLiteral("tilt"))) {
        std::fputs("tilt-influxbench: influxd did not start\n", stderr);
        return 1;
    }
    QTemporaryDir dir;
    // 60 s gives 60000 / 16 = 3750 frames.
    const int frames = seconds * 1000 / 16;
    QProcess sim;
    sim.start(g_bin + QStringLiteral("/tilt-sensor-sim"),
              {"--link", dir.filePath("tty"), "--pace", "frame", "--period-ms", "16", "--max-frames", QString::number(frames),
               "--idle-exit", "0"});
    sim.waitForStarted();
    // Gives the simulator up to 5 s to print something before the recorder is started on the link
    // named in its arguments.
    sim.waitForReadyRead(5000);
    QProcess rec;
    rec.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    rec.start(g_bin + QStringLiteral("/tilt-record"),
              {"--port", dir.filePath("tty"), "--log-dir", dir.filePath("logs"), "--influx", db.writeUrl("tilt"), "--quiet"});
    rec.waitForStarted();
    // When each count was first seen, on the wall clock (the readings' clock).
    std::vector<std::pair<qint64, qint64>> seen; // count, ns
    qint64 last = 0, stillSince = 0;
    QElapsedTimer t;
    t.start();
    // The 60 s on top of the run are the limit for late rows; normally the loop ends sooner, once
    // the count has stood still.
    while (t.elapsed() < qint64(seconds) * 1000 + 60000) {
        const qint64 n = count(db);
        // Taken after the query has answered, so a delay includes the query itself and up to one
        // 20 ms sleep: the figures err on the high side.
        const qint64 at = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
        if (n != last) {
            seen.push_back({n, at});
            last = n;
            // The three seconds of stillness are measured only once rows exist, so a slow start is
            // not mistaken for the end of the run.
            stillSince = t.elapsed();
        } else if (n > 0 && t.elapsed() - stillSince > 3000) {
            break;
        }
        QThread::msleep(20);
    }
    rec.terminate();
    rec.waitForFinished(20000);
    sim.terminate();
    sim.waitForFinished(5000);
    const QJsonArray rows = db.rows(QStringLiteral("tilt"), QStringLiteral("SELECT x FROM tilt ORDER BY time"));
    std::vector<double> delays;
    size_t k = 0;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Row i is covered by the first count greater than i. With counts 3 and then 7 seen, rows
        // 0 to 2 take the first sighting and rows 3 to 6 the second. k never moves back, because i
        // only grows.
        while (k < seen.size() && seen[k].first <= i)
            ++k;
        // Rows beyond the last count seen, such as any written while the recorder shuts down, have
        // no sighting and add no delay.
        if (k == seen.size())
            break;
        const qint64 rowNs = test::rfc3339Ns(rows.at(i).toArray().at(0).toString());
        delays.push_back(double(seen[k].second - rowNs) / 1e6);
    }
    std::printf("### Reading to row\n\n"
                "tilt-record at the line's ceiling (a frame every 16 ms, each written whole) for %d s "
                "with --influx; the database asked every 20 ms for its count.\n\n"
                "| rows | p50 ms | p99 ms | worst ms | goal p99 |\n|---|---|---|---|---|\n"
                "| %lld of %d frames | %.0f | %.0f | %.0f | <= 1500 ms: %s |\n\n",
                seconds, static_cast<long long>(rows.size()), frames, percentile(delays, 0.5), percentile(delays, 0.99),
                percentile(delays, 1.0), percentile(delays, 0.99) <= 1500 ? "met" : "missed");
    return 0;
}

// Starts the server once to create the database, stops it, fills the writer, then starts it again
// and times the drain. Memory is sampled throughout from this process, since the writer runs
// inside it.
int day(qint64 readings)
{
    test::Influxd db;
    if (!db.start() || !db.createDatabase(QStringLiteral("tilt")) || !db.stop()) {
        std::fputs("tilt-influxbench: influxd did not start\n", stderr);
        return 1;
    }
    QTemporaryDir dir;
    QString error;
    historian::InfluxConfig c = *historian::parseInfluxUrl(db.writeUrl("tilt"), &error);
    c.tags = {QStringLiteral("bench"), QStringLiteral("COM1"), {}};
    c.spoolDir = dir.filePath("spool");
    historian::InfluxWriter w(c);
    if (!w.start(&error)) {
        std::fprintf(stderr, "tilt-influxbench: %s\n", qPrintable(error));
        return 1;
    }
    const long rssBefore = statusKb("VmRSS:");
    // Places the readings in the past so that they end about now: 3,800,000 * 16 ms is 60,800 s
    // back.
    const qint64 base = QDateTime::currentMSecsSinceEpoch() - readings * 16;
    QElapsedTimer fill;
    fill.start();
    long peak = 0;
    for (qint64 i = 0; i < readings; ++i) {
        Reading r;
        // The offset varies from 0 to 15 ms, so each reading stays within its own 16 ms slot:
        // readings 1, 2 and 3 fall at 23, 46 and 53 ms. The times must differ, because InfluxDB
        // overwrites a point that has the same tags and time.
        r.time = QDateTime::fromMSecsSinceEpoch(base + i * 16 + (i * 7) % 16);
        r.address = 2;
        // x climbs from -3.000 to 2.999 degrees and y falls from 2.000 to -1.999, both in
        // thousandths, then they start over.
        r.xMicroDeg = std::int32_t(i % 6000 - 3000) * 1000;
        r.yMicroDeg = std::int32_t(2000 - i % 4000) * 1000;
        r.checksumOk = i % 97 != 0;
        w.take(r);
        // As fast as the writer spills them, never so far ahead that the hand-over itself is
        // what holds the memory: what is held and not yet in the spool stays near its bound.
        if (i % 20000 == 0) {
            // The figures are read afresh on each pass. As the check comes once per 20,000
            // readings, the bound allows that much beyond the writer's own limit.
            for (historian::InfluxWriter::Figures f = w.figures(); f.held - f.spooled > historian::InfluxWriter::kHoldLines + 20000;
                 f = w.figures())
                QThread::msleep(1);
            peak = std::max(peak, statusKb("VmRSS:"));
        }
    }
    // The writer's figures can lag behind take(), so wait until each reading is counted as held or
    // dropped; only then are the fill time and the snapshot below complete.
    while (w.figures().held + w.figures().dropped < readings)
        QThread::msleep(10);
    peak = std::max(peak, statusKb("VmRSS:"));
    // Frozen before the server returns. peak runs on through the drain, so the draining figure is
    // never below this one.
    const long holdingPeak = peak;
    const double fillS = double(fill.elapsed()) / 1000.0;
    const historian::InfluxWriter::Figures held = w.figures();
    if (!db.start()) {
        std::fputs("tilt-influxbench: influxd did not start again\n", stderr);
        return 1;
    }
    // The writer tries again within its back-off's longest step (30 s): the drain is timed from
    // the first row the server takes.
    QElapsedTimer since;
    since.start();
    qint64 firstMs = -1;
    // Dropped readings will never be written, so they are taken off the target. Ten minutes is the
    // limit if the drain stalls.
    while (w.figures().written < readings - w.figures().dropped && since.elapsed() < 600000) {
        if (firstMs < 0 && w.figures().written > 0)
            firstMs = since.elapsed();
        peak = std::max(peak, statusKb("VmRSS:"));
        QThread::msleep(20);
    }
    // If the first row was seen at 12,000 ms and the last at 72,000 ms, the drain took 60.0 s.
    // With no row seen, firstMs is still -1 and the whole wait counts.
    const double drainS = double(since.elapsed() - std::max<qint64>(firstMs, 0)) / 1000.0;
    w.stop(5000);
    // Asked of the database itself after the writer has stopped, so the table can be checked
    // against the writer's own figures.
    const qint64 rows = count(db);
    std::printf("### A day held during an outage\n\n"
                "%lld readings taken by the writer with the server stopped (filled in %.1f s), then the server "
                "started; the drain timed from the first row the server took.\n\n"
                "| held | of it spooled | dropped | resident before, kB | at most while holding, kB | at most while draining, kB | drained in s | rows/s | rows in the database |\n"
                "|---|---|---|---|---|---|---|---|---|\n"
                "| %lld | %lld | %lld | %ld | %ld | %ld | %.1f | %.0f | %lld |\n\n"
                "Goals: drained within 120 s: %s; at most 64 MB resident while holding: %s.\n\n",
                static_cast<long long>(readings), fillS, static_cast<long long>(held.held),
                static_cast<long long>(held.spooled), static_cast<long long>(held.dropped), rssBefore, holdingPeak, peak, drainS,
                drainS > 0 ? double(readings) / drainS : 0.0, static_cast<long long>(rows),
                drainS <= 120 ? "met" : "missed", holdingPeak <= 64 * 1024 ? "met" : "missed");
    return 0;
}

int cost(const QStringList &extra)
{
    test::Influxd db;
    if (!db.start() || !db.createDatabase(QStringLiteral("tilt"))) {
        std::fputs("tilt-influxbench: influxd did not start\n", stderr);
        return 1;
    }
    // The child writes straight to the same standard output, so text still buffered here from
    // earlier parts has to go out first.
    std::fflush(stdout);
    QProcess bench;
    bench.setProcessChannelMode(QProcess::ForwardedChannels);
    // Each --recorder-arg carries a single word, so the option and its URL need one each.
    bench.start(g_bin + QStringLiteral("/tilt-recordbench"),
                QStringList{"--bin", g_bin, "--cost-only", "--recorder-arg", "--influx", "--recorder-arg", db.writeUrl("tilt")}
                    + extra);
    // No time limit: the default of 30 s could cut the rounds short.
    bench.waitForFinished(-1);
    return bench.exitCode();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    g_bin = QCoreApplication::applicationDirPath();
    int seconds = 60;
    qint64 readings = 3'800'000;
    QStringList parts{"latency", "day", "cost"};
    QStringList costExtra;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        if (a == u"--help") {
            std::puts("Usage: tilt-influxbench [latency|day|cost]... [--seconds S] [--readings N] [--bin DIR] [-- ARGS]\n"
                      "  latency     reading to row at the line's ceiling for --seconds (default 60)\n"
                      "  day         --readings (default 3800000) held during an outage, then drained\n"
                      "  cost        tilt-recordbench --cost-only with --influx (ARGS after -- go to it)\n"
                      "  (default: all three)");
            return 0;
        }
        // An option given last, without its value, fails this test and ends as an unknown argument
        // with status 2.
        if (a == u"--seconds" && i + 1 < args.size())
            seconds = args[++i].toInt();
        else if (a == u"--readings" && i + 1 < args.size())
            readings = args[++i].toLongLong();
        else if (a == u"--bin" && i + 1 < args.size())
            g_bin = args[++i];
        else if (a == u"--") {
            costExtra = args.mid(i + 1);
            break;
        } else if (a == u"latency" || a == u"day" || a == u"cost") {
            // The untouched default list means that no part has been named yet, so the first name
            // empties it: "day cost" leaves day, then adds cost.
            if (parts.size() == 3 && parts == QStringList{"latency", "day", "cost"})
                parts.clear();
            parts << a;
        } else {
            std::fprintf(stderr, "tilt-influxbench: unknown argument '%s' (see --help)\n", qPrintable(a));
            return 2;
        }
    }
    // Checked after the arguments, so --help and argument errors work without influxd installed.
    if (!test::Influxd::available()) {
        std::fputs("tilt-influxbench: influxd is not installed (scripts/setup installs it)\n", stderr);
        return 1;
    }
    // Parts run in the order given, and a failure does not stop the later ones; the combined
    // status is zero only if each part returned zero.
    int status = 0;
    for (const QString &p : parts)
        status |= p == u"latency" ? latency(seconds) : p == u"day" ? day(readings) : cost(costExtra);
    return status;
}
