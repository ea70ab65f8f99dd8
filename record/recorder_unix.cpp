#include "record/recorder.h"

#include "readings/clock.h"

#include <QCoreApplication>

#include <cerrno>
#include <ctime>

namespace tilt::record {

int Recorder::exec()
{
    // The receive poller's tick every 3 ms on an absolute schedule, as the floor program keeps
    // it; a late tick starts the schedule afresh rather than hurrying, so two ticks are never
    // closer than half a period. The rest of the program (signals, timers, the port's errors,
    // the log's reports) is served from Qt's event loop every few ticks: a turn of the loop
    // costs more than a tick, and nothing else needs the tick's precision.
    constexpr std::int64_t kPeriodNs = std::int64_t(ReceivePoller::kPeriodMs) * 1'000'000;
    constexpr int kTicksPerEventTurn = 4;
    // monotonicNowNs() is the steady clock, CLOCK_MONOTONIC, which the sleep below is on.
    std::int64_t next = monotonicNowNs();
    int ticks = 0;
    while (!m_finished) {
        next += kPeriodNs;
        const timespec at{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const std::int64_t now = monotonicNowNs();
        if (now - next > kPeriodNs / 2)
            next = now;
        m_poller.tick();
        if (++ticks % kTicksPerEventTurn == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return 0;
}

} // namespace tilt::record
