#include "record/onalarm.h"

#include "readings/reading.h"
#include "record/processgroup.h"

#include <QElapsedTimer>
#include <QProcess>

#include <memory>
#include <set>
#include <vector>

namespace tilt::record {

using monitor::AlarmEvent;
using monitor::SensorKey;

namespace {

// How often the runs going are looked at.
constexpr int kLookMs = 20;

} // namespace

// The program's own part: the oldest waiting event of each sensor run at once.
class OnAlarm::Runner : public OutputEngine<AlarmEvent>::Destination {
public:
    Runner(QString program, int timeLimitMs, NoteFn note)
        : m_program(std::move(program)), m_timeLimitMs(timeLimitMs), m_note(std::move(note)),
          m_base(QProcessEnvironment::systemEnvironment())
    {
    }

    QString where() const override { return m_program; }

    // At the bound, the event takes the place of the oldest waiting one of its sensor.
    qsizetype replaces(const std::deque<AlarmEvent> &queued, const AlarmEvent &incoming) const override
    {
        for (qsizetype i = 0; i < qsizetype(queued.size()); ++i)
            if (queued[i].sensor == incoming.sensor)
                return i;
        // Another sensor's oldest waiting event: the newest state always gets in.
        return queued.empty() ? -1 : 0;
    }

    // The oldest waiting event of each sensor; the others wait where take() can replace them.
    std::deque<AlarmEvent> pick(std::deque<AlarmEvent> &queued, qsizetype) override
    {
        std::deque<AlarmEvent> out;
        std::set<SensorKey> sensors;
        for (auto it = queued.begin(); it != queued.end();) {
            if (sensors.insert(it->sensor).second) {
                out.push_back(std::move(*it));
                it = queued.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    WriteResult write(std::deque<AlarmEvent> &held, const std::atomic<bool> &ended) override
    {
        struct Run {
            qsizetype index;
            std::unique_ptr<QProcess> process;
            std::unique_ptr<ProcessGroup> group;
            QString failure;
            bool done = false;
        };
        std::vector<Run> runs;
        for (qsizetype i = 0; i < qsizetype(held.size()); ++i) {
            Run run{i, std::make_unique<QProcess>(), nullptr, {}};
            QProcess &p = *run.process;
            p.setProgram(m_program);
            p.setArguments({});
            p.setProcessEnvironment(environmentFor(held[i], m_base));
            p.setStandardInputFile(QProcess::nullDevice());
            p.setStandardOutputFile(QProcess::nullDevice());
            p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            run.group = std::make_unique<ProcessGroup>(p);
            p.start();
            if (!p.waitForStarted(m_timeLimitMs)) {
                run.failure = QStringLiteral("cannot be started: %1").arg(p.errorString());
                run.done = true;
            } else {
                run.group->started();
            }
            runs.push_back(std::move(run));
        }
        QElapsedTimer clock;
        clock.start();
        bool going = true;
        while (going) {
            going = false;
            for (Run &run : runs) {
                if (run.done)
                    continue;
                QProcess &p = *run.process;
                if (p.state() != QProcess::NotRunning && !p.waitForFinished(kLookMs)) {
                    if (ended) {
                        run.group->kill();
                        p.waitForFinished(1000);
                        run.done = true;
                        run.failure = QStringLiteral("ended with the run"); // not run to its end: left held
                        continue;
                    }
                    if (clock.elapsed() >= m_timeLimitMs) {
                        run.group->kill();
                        p.waitForFinished(1000);
                        run.done = true;
                        run.failure = QStringLiteral("killed after the time limit of %1 s").arg(m_timeLimitMs / 1000.0);
                        continue;
                    }
                    going = true;
                    continue;
                }
                run.done = true;
                if (p.exitStatus() == QProcess::CrashExit)
                    run.failure = QStringLiteral("crashed");
                else if (p.exitCode() != 0)
                    run.failure = QStringLiteral("ended with status %1").arg(p.exitCode());
            }
        }
        WriteResult r;
        // Taken off from the last, so that the indexes before stay right; an event whose run
        // the end cut short stays held, and the end counts it as not run.
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            const AlarmEvent &e = held[it->index];
            if (ended && it->failure == u"ended with the run")
                continue;
            if (it->failure.isEmpty()) {
                ++r.written;
            } else {
                ++r.refused;
                if (m_note)
                    m_note(QStringLiteral("--on-alarm: %1 %2 (for %3 %4 %5)")
                               .arg(m_program, it->failure, e.sensor.text(), e.rule, monitor::eventKindName(e.kind)));
            }
            held.erase(held.begin() + it->index);
        }
        return r;
    }

private:
    QString m_program;
    int m_timeLimitMs;
    NoteFn m_note;
    QProcessEnvironment m_base;
};

OnAlarm::OnAlarm(const QString &program, int timeLimitMs, NoteFn note)
    : m_runner(std::make_unique<Runner>(program, timeLimitMs, std::move(note)))
{
    OutputPolicy policy = OutputPolicy::of(QStringLiteral("--on-alarm"), QStringLiteral("events"), kQueueLimit, AtBound::ReplaceOlder);
    policy.verb = QStringLiteral("run by");
    m_engine = std::make_unique<OutputEngine<AlarmEvent>>(policy, *m_runner);
    m_engine->start();
}

OnAlarm::~OnAlarm()
{
    stop(0);
}

void OnAlarm::post(const AlarmEvent &event)
{
    m_engine->take(event);
}

void OnAlarm::stop(int waitMs)
{
    m_engine->finish(waitMs, OutputEngine<AlarmEvent>::Rest::Drop);
}

OutputCounts OnAlarm::counts() const
{
    return m_engine->counts();
}

QProcessEnvironment OnAlarm::environmentFor(const AlarmEvent &e, QProcessEnvironment env)
{
    // The credentials of the broker and of the database are the recorder's alone: an operator's
    // program is handed the event, never a secret it could log or pass on.
    static constexpr const char *kCredentials[] = {
        "TILT_MQTT_PASSWORD", "TILT_INFLUX_USER", "TILT_INFLUX_PASSWORD", "TILT_INFLUX_TOKEN",
    };
    for (const char *name : kCredentials)
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("TILT_LINE"), e.sensor.line);
    env.insert(QStringLiteral("TILT_ADDRESS"), QString::number(e.sensor.address));
    env.insert(QStringLiteral("TILT_EVENT"), monitor::eventKindName(e.kind));
    env.insert(QStringLiteral("TILT_STATE"), monitor::stateName(e.stateAfter));
    env.insert(QStringLiteral("TILT_RULE"), e.rule);
    env.insert(QStringLiteral("TILT_VALUE"), QString::number(e.value, 'f', 4));
    env.insert(QStringLiteral("TILT_LEVEL"), QString::number(e.threshold, 'f', 4));
    env.insert(QStringLiteral("TILT_TIME"), isoTimeWithOffset(e.time));
    return env;
}

} // namespace tilt::record
