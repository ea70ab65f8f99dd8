// tilt-replaybench: kept runs for the trend window's file view, and its redraw cost.
//   make DIR: a run's files as the console and the recorder write them, through their own
//             writers: the console's log of each day (archived under its dated name) and the
//             recorder's CSV of the same readings, 44 readings a second around the clock.
//   crafted DIR [--lines N]: a console log whose minute changes on every line (N lines, 2 M
//             unless told), through the same writer: the most minutes a file of N readings holds.
//   load FILE...: the files indexed as the file view does (no window), and the heap they hold
//             after it and at most while indexing, in all and a reading.
//   redraw FILE...: the files opened in the window's plot (offscreen), then redrawn at every
//             zoom from the whole run down to ten seconds, at several places, each paint timed.
#include "app/runview.h"
#include "base/stampclock.h"
#include "log/archivename.h"
#include "log/measurementlog.h"
#include "protocol/measurement.h"
#include "readings/csvwriter.h"
#include "replay/replayrun.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

// Gives the number of the first line whose name is exactly `field`: the colon must follow the name
// at once, so a longer name that merely begins with it is passed over. atol skips the blanks and
// stops at the unit, so "VmHWM:   5120 kB" gives 5120. The answer is -1 when the file cannot be
// read or holds no such line.
long statusKb(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// Hands `status` back so that a caller can print the help and leave main in one statement. Help
// that was asked for (0) goes to stdout, help after a bad call to stderr.
int usage(int status)
{
    std::fputs("usage: tilt-replaybench make DIR [--days N (1)] [--hours H (24)] [--rate R (44)] [--no-csv]\n"
               "                             [--start yyyy-MM-ddTHH:mm (2026-12-20T00:00)]\n"
               "       tilt-replaybench crafted DIR [--lines N (2000000)]\n"
               "       tilt-replaybench load FILE...\n"
               "       tilt-replaybench redraw FILE... [--width W (1000)]\n"
               "make writes each day's console log and the recorder's CSV of the same readings into DIR;\n"
               "crafted writes a console log whose minute changes on every line into DIR;\n"
               "load indexes FILE... as the file view does and tells the heap it holds a reading;\n"
               "redraw opens FILE... in the trend window's plot offscreen and times every redraw.\n",
               status ? stderr : stdout);
    return status;
}

// The angles of reading i: a slow swing, a faster one and noise, as a structure settles.
void angles(qint64 i, double rate, std::int16_t &x, std::int16_t &y)
{
    // Seconds since the day's first reading. The sines take t over 7200 and 97, so a full swing
    // lasts 2π times that: about 12.6 hours for the slow one and 10 minutes for the fast one.
    const double t = double(i) / rate;
    // A whole number from -20 to 20 that depends on i alone, so the same call always makes the
    // same files: i = 0 gives -20, i = 1 gives 26 - 20 = 6. With it x stays within ±880 and y
    // between -510 and -90, well inside 16 bits.
    const double noise = double((i * 2654435761u) % 41) - 20;
    x = std::int16_t(std::lround(800 * std::sin(t / 7200) + 60 * std::sin(t / 97) + noise));
    y = std::int16_t(std::lround(-300 + 200 * std::cos(t / 13000) + noise / 2));
}

// Runs one pass a day, each with its own log, CSV writer and stamp clock. The first failure ends
// the whole run with 1 and leaves the files of the days before it in place. main has already
// checked that days and rate are positive and hours at most 24.
int make(const QString &dir, int days, double hours, double rate, bool csv, const QDateTime &start)
{
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "tilt-replaybench: cannot make %s\n", qPrintable(dir));
        return 1;
    }
    // 24 hours at 44 a second make 3,801,600 readings. The index starts again at 0 each day, so
    // every day carries the same angles under other dates.
    const qint64 perDay = qint64(hours * 3600 * rate);
    // The log's angle texts use the system locale's decimal point, so the same command can write
    // different texts under another locale.
    const QString sep = QLocale::system().decimalPoint();
    for (int d = 0; d < days; ++d) {
        const QDateTime dayStart = start.addDays(d);
        tilt::MeasurementLog log(dir, QStringLiteral("working-%1.txt").arg(d));
        if (!log.create()) {
            std::fprintf(stderr, "tilt-replaybench: cannot write in %s\n", qPrintable(dir));
            return 1;
        }
        tilt::CsvWriter writer;
        if (csv && !writer.open(QDir(dir).filePath(QStringLiteral("day%1.csv").arg(d + 1)))) {
            std::fprintf(stderr, "tilt-replaybench: %s\n", qPrintable(writer.errorString()));
            return 1;
        }
        tilt::StampClock stamps;
        qint64 minuteAt = -1;
        QDateTime now;
        for (qint64 i = 0; i < perDay; ++i) {
            // Worked out from i each time instead of adding up a rounded step, so the error never
            // grows: reading 1 is at 22 ms, reading 44 at exactly 1000 ms.
            const qint64 ms = qint64(double(i) * 1000.0 / rate);
            // The log's stamps are renewed only when the minute changes; at 44 a second, 2640
            // lines share one. Starting minuteAt at -1 makes reading 0 set them before the first
            // append.
            if (ms / 60000 != minuteAt) {
                minuteAt = ms / 60000;
                stamps.refreshAt(dayStart.addMSecs(minuteAt * 60000));
            }
            std::int16_t x, y;
            angles(i, rate, x, y);
            // Readings 99,999, 199,999 and so on are marked damaged, 38 in a full day at 44 a
            // second. The log gets the flag as it is and the CSV its opposite as checksumOk, so
            // both files mark the same readings.
            const bool damaged = i % 100000 == 99999;
            log.append(QString::fromStdString(tilt::angleText(x, sep.toStdString())),
                       QString::fromStdString(tilt::angleText(y, sep.toStdString())), stamps.date(), stamps.time(), damaged);
            if (csv) {
                tilt::Reading r;
                r.recordNo = i + 1;
                r.time = dayStart.addMSecs(ms);
                r.address = 2;
                // One unit of x or y is a thousandth of a degree, so -300 becomes -300,000
                // microdegrees. The raw fields below keep the same 16 bits read as unsigned, where
                // -300 is 65,236.
                r.xMicroDeg = std::int32_t(x) * 1000;
                r.yMicroDeg = std::int32_t(y) * 1000;
                r.xRaw = std::uint16_t(x);
                r.yRaw = std::uint16_t(y);
                r.checksumOk = !damaged;
                writer.write(r);
            }
            if (i % 200000 == 199999)
                log.drain();
        }
        log.markKeep();
        // Uses the stamps of the last minute written. The path printed is the one finish()
        // reports, not the working name given above, so it can be passed on to load or redraw.
        const tilt::MeasurementLog::Result result = log.finish(stamps.date(), stamps.time());
        std::printf("%s\n", qPrintable(result.path));
        if (csv)
            std::printf("%s\n", qPrintable(writer.path()));
    }
    return 0;
}

// A console log whose minute changes on every line, from 2020-01-01 00:00 on: the most minutes
// (and dates, one every 1440 lines) a file of `lines` readings can hold.
int crafted(const QString &dir, qint64 lines)
{
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "tilt-replaybench: cannot make %s\n", qPrintable(dir));
        return 1;
    }
    tilt::MeasurementLog log(dir, QStringLiteral("working-crafted.txt"));
    if (!log.create()) {
        std::fprintf(stderr, "tilt-replaybench: cannot write in %s\n", qPrintable(dir));
        return 1;
    }
    const QString sep = QLocale::system().decimalPoint();
    const QDateTime start(QDate(2020, 1, 1), QTime(0, 0));
    tilt::StampClock stamps;
    for (qint64 i = 0; i < lines; ++i) {
        // Renewed for every line, unlike in make, because line i stands i minutes after the start.
        // The default 2,000,000 lines reach into October 2023.
        stamps.refreshAt(start.addSecs(i * 60));
        std::int16_t x, y;
        angles(i, 1, x, y);
        log.append(QString::fromStdString(tilt::angleText(x, sep.toStdString())),
                   QString::fromStdString(tilt::angleText(y, sep.toStdString())), stamps.date(), stamps.time(), false);
        if (i % 200000 == 199999)
            log.drain();
    }
    log.markKeep();
    const tilt::MeasurementLog::Result result = log.finish(stamps.date(), stamps.time());
    std::printf("%s\n", qPrintable(result.path));
    return 0;
}

// Bytes the heap hands out now (freed blocks the allocator keeps are not counted).
long long heapInUse()
{
#ifdef __GLIBC__
    // Large blocks are mapped on their own and counted in hblkhd, not in uordblks, so a big index
    // would be missed without the second term.
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
#else
    // Both readings are then -1, so load reports a held heap of 0.
    return -1;
#endif
}

int load(const QStringList &files)
{
    // The starting figures are taken before the run object exists, so everything it allocates
    // counts towards it.
    const long long before = heapInUse();
    const long hwmBefore = statusKb("VmHWM");
    const long rssBefore = statusKb("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    tilt::ReplayRun run;
    QString error;
    if (!run.load(files, {}, {}, &error)) {
        std::fprintf(stderr, "tilt-replaybench: %s\n", qPrintable(error));
        return 1;
    }
    const double loadS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Read while `run` is still alive: what it keeps is counted, and what indexing has already
    // freed is not.
    const long long held = heapInUse() - before;
    qint64 minutes = 0;
    for (const tilt::ReplayFile &f : run.files())
        minutes += f.minutes;
    // At least 1, so a run without readings does not divide by zero.
    const double n = double(std::max<qint64>(1, run.records()));
    // VmHWM never falls during the process's life, so only growth above the level already reached
    // counts: 40,000 kB before and 90,000 kB after give 50,000 kB.
    const long peakKb = statusKb("VmHWM") - std::max(hwmBefore, rssBefore);
    // The heap's MB are 1,000,000 bytes and the peak's 1,048,576, so compare the two by their
    // bytes a reading.
    std::printf("readings %lld, minutes %lld, load %.2f s, heap held %.1f MB (%.2f bytes a reading), "
                "peak RSS over the start %.1f MB (%.2f bytes a reading)\n",
                static_cast<long long>(run.records()), static_cast<long long>(minutes), loadS, double(held) / 1e6,
                double(held) / n, double(peakKb) / 1024, double(peakKb) * 1024 / n);
    return 0;
}

int redraw(const QStringList &files, int width)
{
    const auto t0 = std::chrono::steady_clock::now();
    tilt::RunViewWindow window;
    window.setFollowing(false);
    QString error;
    if (!window.openNow(files, &error)) {
        std::fprintf(stderr, "tilt-replaybench: %s\n", qPrintable(error));
        return 1;
    }
    const double loadS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The window is made 300 px wider than asked. The width the plot's panel really gets is
    // printed in the last line.
    window.resize(width + 300, 620);
    window.show();
    // Lets the events of showing and resizing run first, so that they do not fall into the first
    // timed paint.
    QCoreApplication::processEvents();
    tilt::RunPlot *plot = window.plot();
    const qint64 first = window.run()->firstNs();
    const qint64 last = window.run()->lastNs();
    std::printf("| span shown | redraws | median ms | max ms |\n|---|---:|---:|---:|\n");
    double worst = 0;
    // 0 stands for the whole run. Spans longer than the run are skipped: one of 20 hours has no
    // 7-day or 1-day row and goes on with 6 hours.
    for (const double spanS : {0.0, 86400.0 * 7, 86400.0, 6 * 3600.0, 3600.0, 600.0, 60.0, 10.0}) {
        const qint64 w = spanS == 0 ? last - first : qint64(spanS * 1e9);
        if (w > last - first)
            continue;
        std::vector<double> ms;
        // Zoomed to the span at 12 places, then panned by a tenth of it 12 times.
        for (int k = 0; k < 12; ++k) {
            // k / 11 runs from 0 to 1, so the first place begins at the run's start and the
            // twelfth ends at its end. For the whole run all twelve are the same.
            const qint64 at = first + qint64(double(last - first - w) * (k / 11.0));
            plot->setSpan(at, at + w);
            // repaint() paints before it returns, where update() would only queue it, so
            // lastPaintNs() belongs to the span just set.
            plot->repaint();
            ms.push_back(plot->lastPaintNs() / 1e6);
        }
        // The pans go on from the last zoom place, at the end of the run.
        for (int k = 0; k < 12; ++k) {
            plot->span().pan(0.1);
            plot->repaint();
            ms.push_back(plot->lastPaintNs() / 1e6);
        }
        // Sorting puts the slowest paint last. Of the 24 values ms[12] is taken as the median, the
        // upper of the middle two.
        std::sort(ms.begin(), ms.end());
        worst = std::max(worst, ms.back());
        const QString label = spanS == 0 ? QStringLiteral("whole run") : spanS >= 86400 ? QStringLiteral("%1 d").arg(spanS / 86400)
                            : spanS >= 3600 ? QStringLiteral("%1 h").arg(spanS / 3600) : spanS >= 60 ? QStringLiteral("%1 min").arg(spanS / 60)
                                                                                                     : QStringLiteral("%1 s").arg(spanS);
        std::printf("| %s | %zu | %.2f | %.2f |\n", qPrintable(label), ms.size(), ms[ms.size() / 2], ms.back());
    }
    // The times are only reported; a slow redraw does not change the exit status.
    std::printf("\nreadings %lld, load %.2f s, worst redraw %.2f ms, plot %d px wide, VmHWM %ld kB, VmRSS %ld kB\n",
                static_cast<long long>(window.run()->records()), loadS, worst, plot->panelRect(0).width(), statusKb("VmHWM"),
                statusKb("VmRSS"));
    return 0;
}

} // namespace

// Exits with 0 when the work is done, 1 when it failed and 2 for a bad call. Each mode makes its
// own application object: only redraw needs widgets, so the others do with QCoreApplication.
int main(int argc, char **argv)
{
    if (argc < 2)
        return usage(2);
    const std::string mode = argv[1];
    if (mode == "--help" || mode == "-h")
        return usage(0);
    if (mode == "make") {
        if (argc < 3)
            return usage(2);
        QCoreApplication app(argc, argv);
        int days = 1;
        double hours = 24, rate = 44;
        bool csv = true;
        QDateTime start(QDate(2026, 12, 20), QTime(0, 0));
        // An option that takes a value counts only when another argument follows it; as the last
        // word it falls through to the usage text.
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--days" && i + 1 < argc)
                days = std::atoi(argv[++i]);
            else if (a == "--hours" && i + 1 < argc)
                hours = std::atof(argv[++i]);
            else if (a == "--rate" && i + 1 < argc)
                rate = std::atof(argv[++i]);
            else if (a == "--no-csv")
                csv = false;
            else if (a == "--start" && i + 1 < argc)
                start = QDateTime::fromString(QString::fromLatin1(argv[++i]), Qt::ISODate);
            else
                return usage(2);
        }
        // atoi and atof give 0 for text that is no number, so such values are refused here too.
        // The limit of 24 hours keeps a day's readings from running into the next day's.
        if (days < 1 || hours <= 0 || hours > 24 || rate <= 0 || !start.isValid())
            return usage(2);
        return make(QString::fromLocal8Bit(argv[2]), days, hours, rate, csv, start);
    }
    if (mode == "crafted") {
        if (argc < 3)
            return usage(2);
        QCoreApplication app(argc, argv);
        qint64 lines = 2'000'000;
        for (int i = 3; i < argc; ++i) {
            if (std::string(argv[i]) == "--lines" && i + 1 < argc)
                lines = std::atoll(argv[++i]);
            else
                return usage(2);
        }
        if (lines < 1)
            return usage(2);
        return crafted(QString::fromLocal8Bit(argv[2]), lines);
    }
    if (mode == "load") {
        QCoreApplication app(argc, argv);
        QStringList files;
        for (int i = 2; i < argc; ++i)
            files << QString::fromLocal8Bit(argv[i]);
        if (files.isEmpty())
            return usage(2);
        return load(files);
    }
    if (mode == "redraw") {
        // Must come before QApplication, which picks its platform when it is built. With it the
        // redraws need no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        QStringList files;
        int width = 1000;
        // --width may stand anywhere among the files; an argument not taken as that option is a
        // file name.
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--width" && i + 1 < argc)
                width = std::atoi(argv[++i]);
            else
                files << QString::fromLocal8Bit(argv[i]);
        }
        if (files.isEmpty())
            return usage(2);
        return redraw(files, width);
    }
    return usage(2);
}
