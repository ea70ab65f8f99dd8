/*
 * Runs the operator's program for alarm events and counts how the runs end. post() queues each
 * event into the worker's thread, where enqueue() puts it in its sensor's slot, startNext() starts
 * a process if that slot has none going, and done() counts the end and calls startNext() again, so
 * a slot drains itself. The slots and processes are touched in the worker's thread alone; other
 * threads read only the atomic m_busy and, under m_mutex, the figures. stop() lets the runs finish
 * within its time, kills the rest and ends the thread.
 */
#include "record/onalarm.h"

#include "readings/reading.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <mutex>

namespace tilt::record {

using monitor::AlarmEvent;
using monitor::SensorKey;

class OnAlarm::Worker : public QObject {
public:
    Worker(QString program, int timeLimitMs, NoteFn note)
        : m_program(std::move(program)), m_timeLimitMs(timeLimitMs), m_note(std::move(note)),
          m_base(QProcessEnvironment::systemEnvironment())
    {
    }

    void enqueue(const AlarmEvent &event)
    {
        Slot &slot = m_slots[event.sensor];
        slot.queue.push_back(event);
        // The new event goes in before the trim, so a 17th waiting event pushes out the oldest and
        // is itself kept.
        if (qsizetype(slot.queue.size()) > kQueuedPerSensor) {
            slot.queue.pop_front();
            std::lock_guard lock(m_mutex);
            ++m_figures.dropped;
        }
        startNext(event.sensor);
    }

    // Drops what waits and kills what runs; neither is counted in the figures. The wait for a
    // killed process can add up to a second for each running sensor to the time stop() was given.
    void killAll()
    {
        for (auto &[key, slot] : m_slots) {
            slot.queue.clear();
            if (slot.process) {
                // Without this, the end of the killed process would reach done(), which would
                // count a failure and hand the process to deleteLater() as well.
                slot.process->disconnect(this);
                slot.process->kill();
                slot.process->waitForFinished(1000);
                delete slot.process;
                slot.process = nullptr;
            }
        }
        m_busy = 0;
    }

    bool idle() const { return m_busy.load() == 0; }

    Figures figures() const
    {
        std::lock_guard lock(m_mutex);
        return m_figures;
    }

private:
    struct Slot {
        std::deque<AlarmEvent> queue;
        QProcess *process = nullptr;
        AlarmEvent running;
        bool timedOut = false;
    };

    void startNext(const SensorKey &key)
    {
        Slot &slot = m_slots[key];
        if (slot.process || slot.queue.empty()) {
            m_busy = busyCount();
            return;
        }
        slot.running = slot.queue.front();
        slot.queue.pop_front();
        slot.timedOut = false;
        auto *p = new QProcess(this);
        slot.process = p;
        // m_busy is written only once the process stands in the slot, so idle() never sees zero
        // between taking an event off the queue and its run.
        m_busy = busyCount();
        p->setProgram(m_program);
        p->setArguments({});
        p->setProcessEnvironment(environmentFor(slot.running, m_base));
        p->setStandardInputFile(QProcess::nullDevice());
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        auto *limit = new QTimer(p);
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, p, [this, key, p] {
            m_slots[key].timedOut = true;
            p->kill();
        });
        connect(p, &QProcess::finished, this, [this, key, p](int code, QProcess::ExitStatus status) {
            Slot &s = m_slots[key];
            QString failure;
            // Tested first because a process killed by the timer also reports a crash exit on
            // Unix.
            if (s.timedOut)
                failure = QStringLiteral("killed after the time limit of %1 s").arg(m_timeLimitMs / 1000.0);
            else if (status == QProcess::CrashExit)
                failure = QStringLiteral("crashed");
            else if (code != 0)
                failure = QStringLiteral("ended with status %1").arg(code);
            done(key, p, failure);
        });
        // A program that never started emits no finished(), so this is the only report of it.
        // Other errors are left alone: a crash arrives through finished() too.
        connect(p, &QProcess::errorOccurred, this, [this, key, p](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                done(key, p, QStringLiteral("cannot be started: %1").arg(p->errorString()));
        });
        p->start();
        limit->start(m_timeLimitMs);
    }

    void done(const SensorKey &key, QProcess *p, const QString &failure)
    {
        Slot &slot = m_slots[key];
        // Only the slot's current process may end the run, so a second report on the same one is
        // neither counted twice nor starts another run.
        if (slot.process != p)
            return;
        {
            std::lock_guard lock(m_mutex);
            ++(failure.isEmpty() ? m_figures.runs : m_figures.failures);
        }
        if (!failure.isEmpty() && m_note)
            m_note(QStringLiteral("--on-alarm: %1 %2 (for %3 %4 %5)")
                       .arg(m_program, failure, key.text(), slot.running.rule, monitor::eventKindName(slot.running.kind)));
        slot.process = nullptr;
        // done() runs inside a signal of this very process, so it may only be deleted once control
        // is back in the event loop.
        p->deleteLater();
        startNext(key);
    }

    int busyCount() const
    {
        int n = 0;
        for (const auto &[key, slot] : m_slots)
            n += (slot.process ? 1 : 0) + int(slot.queue.size());
        return n;
    }

    QString m_program;
    int m_timeLimitMs;
    NoteFn m_note;
    QProcessEnvironment m_base;
    std::map<SensorKey, Slot> m_slots;
    std::atomic<int> m_busy{0};
    mutable std::mutex m_mutex;
    Figures m_figures;
};

OnAlarm::OnAlarm(const QString &program, int timeLimitMs, NoteFn note)
    : m_thread(std::make_unique<QThread>())
{
    m_worker = new Worker(program, timeLimitMs, std::move(note));
    m_worker->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

OnAlarm::~OnAlarm()
{
    stop(0);
}

void OnAlarm::post(const AlarmEvent &event)
{
    if (!m_thread->isRunning())
        return;
    Worker *w = m_worker;
    QMetaObject::invokeMethod(w, [w, event] { w->enqueue(event); }, Qt::QueuedConnection);
}

void OnAlarm::stop(int waitMs)
{
    if (!m_thread->isRunning())
        return;
    QElapsedTimer waited;
    waited.start();
    // What was posted reaches the worker first; then the runs are given their time.
    Worker *w = m_worker;
    // Queued calls run in order, so when this empty one returns, every earlier post() has been
    // through enqueue() and m_busy counts it. With a wait of 0 the loop below never sleeps.
    QMetaObject::invokeMethod(w, [] {}, Qt::BlockingQueuedConnection);
    while (!w->idle() && waited.elapsed() < waitMs)
        QThread::msleep(10);
    QMetaObject::invokeMethod(w, [w] { w->killAll(); }, Qt::BlockingQueuedConnection);
    // Copied before quit(): the worker is deleted when its thread finishes, and figures() answers
    // from this copy from then on.
    m_figuresAtStop = w->figures();
    m_thread->quit();
    m_thread->wait();
}

OnAlarm::Figures OnAlarm::figures() const
{
    return m_thread->isRunning() ? m_worker->figures() : m_figuresAtStop;
}

// Works on its own copy of the base environment, so nothing carries over from one run to the next.
// Numbers have four decimals: 1.5 becomes 1.5000.
QProcessEnvironment OnAlarm::environmentFor(const AlarmEvent &e, QProcessEnvironment env)
{
    // The broker's password is the recorder's alone.
    env.remove(QStringLiteral("TILT_MQTT_PASSWORD"));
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
