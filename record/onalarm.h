#pragma once

#include "monitor/alarmmonitor.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>

class QProcess;
class QThread;
class QTimer;

namespace tilt::record {

// The operator's program for alarm events (--on-alarm): run by its path, without a shell and
// without arguments, the event in its environment (TILT_LINE, TILT_ADDRESS, TILT_EVENT,
// TILT_STATE, TILT_RULE, TILT_VALUE, TILT_LEVEL, TILT_TIME), the recorder's own environment
// otherwise, but never the broker's password. Its standard output is thrown away (the
// recorder's may be the CSV); its standard error is the recorder's.
//
// The runs happen on a thread of their own, never the one that reads the sensor. One run at a
// time for each sensor; the events that come meanwhile wait in a short queue whose oldest go
// first when it is full, so the latest state is always delivered. A run that takes longer than
// the time limit is killed. A failure (cannot start, non-zero exit, a crash, the time limit) is
// told through `note` and is never fatal.
class OnAlarm {
public:
    static constexpr qsizetype kQueuedPerSensor = 16;
    using NoteFn = std::function<void(const QString &)>;

    OnAlarm(const QString &program, int timeLimitMs, NoteFn note);
    ~OnAlarm();
    OnAlarm(const OnAlarm &) = delete;
    OnAlarm &operator=(const OnAlarm &) = delete;

    // From any thread; returns at once.
    void post(const monitor::AlarmEvent &event);
    // The runs going and queued are given up to `waitMs`, then killed; the thread ends.
    void stop(int waitMs);

    struct Figures {
        qint64 runs = 0;     // ended with status 0
        qint64 failures = 0;
        qint64 dropped = 0;  // events that the queue gave up for a later one
    };
    Figures figures() const;

    // The environment a run gets for `event`, from `base`.
    static QProcessEnvironment environmentFor(const monitor::AlarmEvent &event, QProcessEnvironment base);

private:
    class Worker;
    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr; // lives in m_thread
    Figures m_figuresAtStop;
};

} // namespace tilt::record
