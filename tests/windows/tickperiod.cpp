// The receive poller's tick as Windows gives it: a precise Qt timer of the poller's period,
// which Qt backs with the multimedia timer, measured over a number of ticks. Prints the
// figures; a measurement, not a test (tests/windows/run-tests shows it under Wine).
#include "serial/receivepoller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kTicks = 2000;
    std::vector<double> gapsMs;
    gapsMs.reserve(kTicks);
    QElapsedTimer clock;
    qint64 last = -1;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(tilt::ReceivePoller::kPeriodMs);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            gapsMs.push_back(double(now - last) / 1e6);
        last = now;
        if (int(gapsMs.size()) >= kTicks)
            app.quit();
    });
    clock.start();
    tick.start();
    app.exec();

    std::vector<double> sorted = gapsMs;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double share) { return sorted[std::size_t(share * double(sorted.size() - 1))]; };
    const auto over = std::count_if(gapsMs.begin(), gapsMs.end(), [](double g) { return g > 10.0; });
    std::printf("tick period (%d ms timer), %zu ticks: median %.2f ms, 10%% %.2f ms, 90%% %.2f ms, "
                "99%% %.2f ms, longest %.2f ms, %lld over 10 ms\n",
                tilt::ReceivePoller::kPeriodMs, sorted.size(), at(0.5), at(0.1), at(0.9), at(0.99), sorted.back(),
                static_cast<long long>(over));
    return 0;
}
