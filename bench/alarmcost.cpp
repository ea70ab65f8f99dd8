// tilt-alarmcost: what the alarm rules cost the reading path at the line's ceiling, and how
// soon an event is in the events file. It feeds readings as the console and the recorder do
// (one every 1/44 s of steady time, X and Y swinging as the simulated sensor's do) through the
// monitoring rules, with none and with three rules on each of ΔX, ΔY and the resultant (a
// warning level, an alarm level and a rate), and reports the time each reading takes and the
// share of one core that makes at the ceiling; then it crosses a level (no delay) over and
// over and times each crossing from the reading's hand-over to the event's row in the file.
// Last, the console's reading path as the console runs it: frames decoded, stamped and logged,
// alone and with the trend store and the alarm rules as its outputs, so that what the outputs
// add on the poller's thread is seen beside the steps every frame takes anyway.
#include "app/consolealarms.h"
#include "log/measurementlog.h"
#include "monitor/alarmmonitor.h"
#include "monitor/eventswriter.h"
#include "pipeline/readingpath.h"
#include "pipeline/trendfeed.h"
#include "protocol/frames.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

using namespace tilt;
using namespace tilt::monitor;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kCeilingHz = 44;

std::vector<Rule> nineRules()
{
    std::vector<Rule> rules;
    for (Quantity q : {Quantity::X, Quantity::Y, Quantity::Tilt}) {
        Rule w;
        w.quantity = q;
        w.level = 1;
        w.delayS = 5;
        Rule a = w;
        a.severity = Severity::Alarm;
        a.level = 2;
        Rule r;
        r.kind = RuleKind::Rate;
        r.quantity = q;
        r.level = 0.05;
        r.windowS = 600;
        rules.insert(rules.end(), {w, a, r});
    }
    return rules;
}

// Nanoseconds per reading over `count` readings.
double costNs(bool withRules, qint64 count)
{
    AlarmMonitor monitor;
    qint64 events = 0;
    monitor.setEventSink([&](const AlarmEvent &) { ++events; });
    monitor.setConfigSource([&](const SensorKey &) {
        SensorConfig c;
        if (withRules)
            c.rules = nineRules();
        c.reference = ReferenceAngles{0.1, -0.2};
        return c;
    });
    const SensorKey key{QStringLiteral("COM1"), 2};
    const QDateTime wall = QDateTime::currentDateTime();
    std::vector<Reading> readings(4096);
    const auto start = Clock::now();
    for (qint64 i = 0; i < count; ++i) {
        const double t = double(i) / kCeilingHz;
        Reading &r = readings[size_t(i) % readings.size()];
        r.monotonicNs = qint64(t * 1e9);
        r.time = wall;
        r.checksumOk = true;
        r.xMicroDeg = std::int32_t(std::lround(3000 * std::sin(2 * std::numbers::pi * t / 20))) * 1000;
        r.yMicroDeg = std::int32_t(std::lround(2000 * std::cos(2 * std::numbers::pi * t / 27))) * 1000;
        monitor.reading(key, r);
    }
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    if (withRules && events == 0)
        std::fprintf(stderr, "no event: the rules did not run\n");
    return ns / double(count);
}

enum class PathOutputs { None, StoreAndNoRule, StoreAndNineRules };

// Nanoseconds per frame through the console's reading path over `count` frames of one sensor.
double pathCostNs(PathOutputs outputs, qint64 count)
{
    QTemporaryDir dir;
    const QString settings = dir.path() + QStringLiteral("/monitor.ini");
    if (outputs == PathOutputs::StoreAndNineRules) {
        QFile f(settings);
        if (!f.open(QIODevice::WriteOnly))
            return 0;
        f.write("[sensor COM1 2]\nreference = 0.1, -0.2\nsilence = 0\n");
        for (const char *q : {"x", "y", "tilt"})
            f.write(QByteArray(q) + ".warning = 1\n" + q + ".alarm = 2\n" + q + ".delay = 0\n" + q + ".rate = 0.05\n");
    }
    MeasurementLog log(dir.path(), QStringLiteral("log.txt"));
    // The loop runs no event loop, so the log does not learn what its writer wrote until the
    // end: without a bound it holds the run rather than spill it to a rescue file.
    log.setHoldLimit(0);
    if (!log.create())
        return 0;
    LogRecordSink sink(log);
    ReadingPath path(sink);
    RunReadings readings;
    TrendFeed feed(readings);
    ConsoleAlarms alarms(dir.path(), settings);
    if (!alarms.settingsError().isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(alarms.settingsError()));
    if (outputs != PathOutputs::None) {
        path.addOutput(feed);
        path.addOutput(alarms);
    }
    std::vector<MeasurementFrame> frames(4096);
    for (size_t i = 0; i < frames.size(); ++i) {
        const double t = double(i) / kCeilingHz;
        MeasurementValues v;
        v.address = 2;
        v.xMilliDeg = std::int16_t(std::lround(3000 * std::sin(2 * std::numbers::pi * t / 20)));
        v.yMilliDeg = std::int16_t(std::lround(2000 * std::cos(2 * std::numbers::pi * t / 27)));
        frames[i] = measurementFrame(v);
    }
    const QString date = QStringLiteral("2026-12-24");
    const QString time = QStringLiteral("18:05:01");
    const auto start = Clock::now();
    for (qint64 i = 0; i < count; ++i)
        path.takeFrame(frames[size_t(i) % frames.size()], date, time);
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    if (outputs != PathOutputs::None && readings.store().total() != count)
        std::fprintf(stderr, "the trend store missed readings: %lld of %lld\n",
                     static_cast<long long>(readings.store().total()), static_cast<long long>(count));
    if (outputs == PathOutputs::StoreAndNineRules && alarms.events().empty())
        std::fprintf(stderr, "no event: the console's rules did not run\n");
    log.finish(date, time);
    return ns / double(count);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(std::ceil(p * double(v.size()))) - 1)];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 3;
    double hours = 1;
    int crossings = 1000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--hours") && i + 1 < argc)
            hours = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--crossings") && i + 1 < argc)
            crossings = std::atoi(argv[++i]);
        else {
            std::printf("Usage: tilt-alarmcost [--rounds N] [--hours H] [--crossings N]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    const qint64 count = std::max<qint64>(1000, qint64(hours * 3600 * kCeilingHz));
    std::vector<double> none, nine;
    for (int r = 0; r < rounds; ++r) {
        none.push_back(costNs(false, count));
        nine.push_back(costNs(true, count));
    }
    const double share = [](double ns) { return ns * kCeilingHz / 1e9 * 100; }(median(nine) - median(none));
    std::printf("| rules | ns per reading (median of %d rounds of %lld readings) | share of a core at %g readings/s |\n",
                rounds, static_cast<long long>(count), kCeilingHz);
    std::printf("|---|---|---|\n");
    std::printf("| none | %.0f | %.4f %% |\n", median(none), median(none) * kCeilingHz / 1e7);
    std::printf("| 3 on each of ΔX, ΔY, tilt | %.0f | %.4f %% |\n", median(nine), median(nine) * kCeilingHz / 1e7);
    std::printf("\nthe rules' own cost: %.4f %% of a core (goal: at most +0.3 %%)\n\n", share);

    // Crossings: the reading's hand-over to the row written (the writer's count moving on).
    QTemporaryDir dir;
    EventsWriter writer(dir.path());
    AlarmMonitor monitor;
    monitor.setEventSink([&](const AlarmEvent &e) { writer.post(e); });
    monitor.setConfigSource([](const SensorKey &) {
        SensorConfig c;
        Rule w;
        w.level = 1;
        w.delayS = 0;
        c.rules = {w};
        return c;
    });
    const SensorKey key{QStringLiteral("COM1"), 2};
    std::vector<double> delaysMs;
    for (int i = 0; i < crossings; ++i) {
        Reading r;
        r.monotonicNs = qint64(i) * 25'000'000;
        r.time = QDateTime::currentDateTime();
        r.checksumOk = true;
        r.xMicroDeg = std::int32_t(i % 2 == 0 ? 1200 : 500) * 1000;
        const qint64 before = writer.counts().written;
        const auto t0 = Clock::now();
        monitor.reading(key, r);
        while (writer.counts().written == before)
            std::this_thread::yield();
        delaysMs.push_back(double(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()) / 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer.stop();
    std::printf("| crossings | to the events file: p50 | p99 | max |\n|---|---|---|---|\n");
    std::printf("| %d | %.3f ms | %.3f ms | %.3f ms |\n", crossings, percentile(delaysMs, 0.5), percentile(delaysMs, 0.99),
                *std::max_element(delaysMs.begin(), delaysMs.end()));

    // The console's reading path, as the poller's thread runs it for each frame.
    std::vector<double> alone, noRule, nineOnPath;
    for (int r = 0; r < rounds; ++r) {
        alone.push_back(pathCostNs(PathOutputs::None, count));
        noRule.push_back(pathCostNs(PathOutputs::StoreAndNoRule, count));
        nineOnPath.push_back(pathCostNs(PathOutputs::StoreAndNineRules, count));
    }
    std::printf("\n| the console's reading path | ns per frame (median of %d rounds of %lld frames) | share of a core at %g frames/s |\n",
                rounds, static_cast<long long>(count), kCeilingHz);
    std::printf("|---|---|---|\n");
    const std::pair<const char *, const std::vector<double> *> rows[] = {
        {"decode, stamp, log", &alone},
        {"and the trend store and the alarm rules, no rule set", &noRule},
        {"and the trend store and the alarm rules, 3 on each of ΔX, ΔY, tilt", &nineOnPath},
    };
    for (const auto &[what, costs] : rows)
        std::printf("| %s | %.0f | %.4f %% |\n", what, median(*costs), median(*costs) * kCeilingHz / 1e7);
    std::printf("\nthe outputs' own cost: %.4f %% of a core\n",
                (median(nineOnPath) - median(alone)) * kCeilingHz / 1e7);
    return 0;
}
