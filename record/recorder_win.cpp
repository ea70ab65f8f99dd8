#include "record/recorder.h"

#include <QEventLoop>
#include <QTimer>

namespace tilt::record {

int Recorder::exec()
{
    // The receive poller's tick on a precise Qt timer: Qt backs timers of 20 ms and less with
    // Windows' multimedia timer (1 ms resolution), where a window timer or a Sleep steps at
    // about 15.6 ms and the settle rule would run frames together. The rest of the program is
    // served from the same event loop between ticks.
    if (m_finished)
        return 0;
    QEventLoop loop;
    connect(this, &Recorder::finished, &loop, &QEventLoop::quit);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(ReceivePoller::kPeriodMs);
    connect(&tick, &QTimer::timeout, this, [this] { m_poller.tick(); });
    tick.start();
    loop.exec();
    return 0;
}

} // namespace tilt::record
