#pragma once

#include "base/outputengine.h"
#include "monitor/alarmmonitor.h"

#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>

namespace tilt::record {

// The operator's program for alarm events (--on-alarm), as an output of the output engine:
// run by its path, without a shell and without arguments, the event in its environment
// (TILT_LINE, TILT_ADDRESS, TILT_EVENT, TILT_STATE, TILT_RULE, TILT_VALUE, TILT_LEVEL,
// TILT_TIME), the recorder's own environment otherwise, but never the broker's password. Its
// standard output is thrown away (the recorder's may be the CSV); its standard error is the
// recorder's.
//
// The runs happen on the engine's thread, never the one that reads the sensor: the oldest
// waiting event of every sensor at once, one run at a time for each sensor. At the bound an
// event takes the place of the oldest one of its sensor still waiting, so the latest state is
// always delivered. A run that takes longer than the time limit is ended with everything it
// started. A failure (cannot start, non-zero exit, a crash, the time limit) is told through
// `note`, counted as refused and never fatal; it is not run again.
class OnAlarm {
public:
    static constexpr qsizetype kQueueLimit = 64;
    using NoteFn = std::function<void(const QString &)>;

    OnAlarm(const QString &program, int timeLimitMs, NoteFn note);
    ~OnAlarm();
    OnAlarm(const OnAlarm &) = delete;
    OnAlarm &operator=(const OnAlarm &) = delete;

    // From any thread; returns at once.
    void post(const monitor::AlarmEvent &event);
    // The runs going and waiting are given up to `waitMs`; then those going are ended and the
    // events not run counted as dropped, and said.
    void stop(int waitMs);

    // taken (events), written (runs that ended with status 0), refused (runs that failed),
    // dropped (refused ones, those given up for a later state, those the end could not run).
    OutputCounts counts() const;

    // The environment a run gets for `event`, from `base`.
    static QProcessEnvironment environmentFor(const monitor::AlarmEvent &event, QProcessEnvironment base);

private:
    class Runner;
    std::unique_ptr<Runner> m_runner;
    std::unique_ptr<OutputEngine<monitor::AlarmEvent>> m_engine;
};

} // namespace tilt::record
