// tilt-storecost: what the trend window's store of readings costs at the line's ceiling. It
// fills the store as the console does, one reading every 1/44 s of steady time, for a number
// of hours, and reports the memory it holds, the time each reading takes in, and the time a
// plot's work takes for each span (decimation into pixel columns, the span's statistics, and
// the change from a reference with its resultant, which the change view adds on top).
#include "monitor/tiltmath.h"
#include "readings/trendstore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long statusKb(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

double medianUs(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    double hours = 24;
    int columns = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--hours" && i + 1 < argc)
            hours = std::atof(argv[++i]);
        else if (a == "--columns" && i + 1 < argc)
            columns = std::atoi(argv[++i]);
        else if (a == "--help" || a == "-h") {
            std::puts("usage: tilt-storecost [--hours H (24)] [--columns N (1000)]\n"
                      "Fills the trend store at 44 readings a second for H hours of steady time and prints\n"
                      "its memory, the cost of a reading and the cost of a plot's work for each span.");
            return 0;
        } else {
            std::fprintf(stderr, "tilt-storecost: unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (hours <= 0 || columns <= 0) {
        std::fputs("tilt-storecost: --hours and --columns must be positive\n", stderr);
        return 2;
    }

    constexpr qint64 kRate = 44;
    const auto readings = qint64(hours * 3600 * kRate);
    const long rss0 = statusKb("VmRSS");
    tilt::TrendStore store;
    tilt::TrendSample s;
    s.wallMs = 1'700'000'000'000;
    const auto t0 = Clock::now();
    for (qint64 i = 0; i < readings; ++i) {
        s.monoNs = i * 1'000'000'000 / kRate;
        s.recordNo = i + 1;
        // A slow swing with a little noise, and a damaged frame now and then.
        s.xMicroDeg = std::int32_t(3000.0 * ((i / 880) % 2 ? 1 : -1) + (i * 7919) % 9) * 1000;
        s.yMicroDeg = std::int32_t((i * 104729) % 2001 - 1000) * 1000;
        s.checksumOk = i % 997 != 0;
        store.add(s);
    }
    const double addNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count())
        / double(std::max<qint64>(1, readings));
    const long rss1 = statusKb("VmRSS");

    std::printf("### The trend store after %.1f h at 44 readings/s (%lld readings)\n\n", hours,
                static_cast<long long>(readings));
    std::printf("| held at full resolution | of it, hours | levels | store MB | RSS growth MB | ns per reading |\n");
    std::printf("|---|---|---|---|---|---|\n");
    std::printf("| %zu | %.2f | %zu | %.1f | %.1f | %.0f |\n\n", store.samples().size(),
                double(store.samples().size()) / kRate / 3600, store.levels().size(),
                double(store.bytesHeld()) / (1 << 20), double(rss1 - rss0) / 1024, addNs);

    const qint64 end = s.monoNs;
    struct Span {
        const char *name;
        qint64 ns;
    };
    // 6 minutes: the most readings a span still draws from full resolution at 1000 columns,
    // where the change view computes the resultant of every one.
    const Span spans[] = {{"1 min", 60'000'000'000}, {"6 min", 360'000'000'000}, {"10 min", 600'000'000'000},
                          {"1 h", 3'600'000'000'000}, {"whole run", end + 1}};
    std::printf("| span (%d columns) | readings in it | source | items visited | decimate µs | statistics µs | change view µs |\n", columns);
    std::printf("|---|---|---|---|---|---|---|\n");
    const tilt::monitor::ReferenceAngles reference{0.1, -0.2};
    for (const Span &span : spans) {
        const qint64 from = std::max<qint64>(0, end - span.ns);
        std::vector<double> dec, sum, change;
        for (int k = 0; k < 31; ++k) {
            const auto a = Clock::now();
            const std::vector<tilt::PlotColumn> cols = tilt::decimate(store, from, end + 1, columns);
            const auto b = Clock::now();
            const tilt::SpanSummary st = tilt::summarize(store, from, end + 1);
            const auto c = Clock::now();
            const tilt::monitor::ChangeBands bands =
                tilt::monitor::changeBands(store, from, end + 1, cols, reference, tilt::monitor::Resultant::Sine);
            const auto d = Clock::now();
            dec.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1000);
            sum.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(c - b).count()) / 1000);
            change.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(d - c).count()) / 1000);
            if (cols.empty() || st.readings == 0 || bands.tilt.size() != cols.size())
                return 1;
        }
        const tilt::TrendStore::Range r = store.select(from, end + 1, qint64(columns) * 16);
        std::printf("| %s | %lld | %s | %lld | %.0f | %.0f | %.0f |\n", span.name,
                    static_cast<long long>(std::min(readings, (end + 1 - from) * kRate / 1'000'000'000 + 1)),
                    r.level < 0 ? "full resolution"
                                : ("level " + std::to_string(r.level + 1) + " (" +
                                   std::to_string(store.levels()[std::size_t(r.level)].width) + " readings a bucket)")
                                      .c_str(),
                    static_cast<long long>(r.items()), medianUs(dec), medianUs(sum), medianUs(change));
    }
    std::puts("");
    return 0;
}
