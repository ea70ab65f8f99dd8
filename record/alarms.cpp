/*
 * Feeds each reading of a recording to an alarm monitor and passes the events that come back to
 * the terminal note, the events file, the broker and an optional program. Readings and a repeating
 * timer both drive the monitor, so a rule that depends on time passing is judged even when nothing
 * arrives. The monitor calls back into onEvent, which fans the event out and then publishes the
 * sensor's standing state. The constructor wires this up, start() begins the timing, and finish()
 * ends it once.
 */
#include "record/alarms.h"

#include "readings/clock.h"
#include "record/mqttsink.h"
#include "record/onalarm.h"

#include <QDateTime>

namespace tilt::record {

using namespace tilt::monitor;

namespace {

// Delays and the silence are judged this often between readings.
constexpr int kTickMs = 200;

// Three decimals, so 2.0314 reads "2.031" in the notes; the broker message has its own format with
// four.
QString degrees(double v)
{
    return QString::number(v, 'f', 3);
}

} // namespace

RecorderAlarms::RecorderAlarms(Setup setup, MqttSink *mqtt, NoteFn note)
    : m_setup(std::move(setup)), m_mqtt(mqtt), m_note(std::move(note))
{
    // The options are merged one after another, each onto the result of the one before, so their
    // order matters. An option without an address applies to every sensor.
    m_monitor.setConfigSource([this](const SensorKey &key) {
        SensorConfig config = m_setup.settings.configFor(key);
        for (const AlarmOption &option : m_setup.alarmOptions)
            if (!option.address || *option.address == key.address)
                config.rules = mergeRules(config.rules, option.rules);
        return config;
    });
    // onEvent uses m_writer without a check, so the writer has to exist before the monitor is
    // given its first reading, tick or expected address.
    m_monitor.setEventSink([this](const AlarmEvent &e) { onEvent(e); });
    m_writer = std::make_unique<EventsWriter>(m_setup.eventsFolder);
    if (!m_setup.onAlarm.isEmpty())
        m_onAlarm = std::make_unique<OnAlarm>(m_setup.onAlarm, m_setup.onAlarmTimeLimitMs, m_note);
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, &RecorderAlarms::tick);
}

// Does nothing after an explicit finish(); otherwise it stops the timer and both outputs with no
// time to wait.
RecorderAlarms::~RecorderAlarms()
{
    finish(0);
}

void RecorderAlarms::start()
{
    const qint64 now = monotonicNowNs();
    const QDateTime wall = QDateTime::currentDateTime();
    // All addresses share one pair of start times, taken before the loop. Each is made expected
    // before it is published, because publish() reads its state back from the monitor.
    for (const std::uint8_t address : std::as_const(m_setup.addresses)) {
        const SensorKey key{m_setup.line, address};
        m_monitor.setExpecting(key, true, now, wall);
        publish(key);
    }
    m_tick.start(kTickMs);
}

void RecorderAlarms::take(const Reading &reading)
{
    if (m_finished)
        return;
    ++m_taken;
    m_monitor.reading(SensorKey{m_setup.line, reading.address}, reading);
}

void RecorderAlarms::tick()
{
    m_monitor.tick(monotonicNowNs(), QDateTime::currentDateTime());
    // The events file's problem, once each time it changes.
    const QString problem = m_writer->counts().problem;
    if (!problem.isEmpty() && problem != m_lastWriteError)
        m_note(problem);
    // Stored even when empty, so a problem that clears and later returns is told again.
    m_lastWriteError = problem;
}

void RecorderAlarms::onEvent(const AlarmEvent &e)
{
    ++m_events;
    m_writer->post(e);
    const bool silence = e.rule == QLatin1String("silence");
    QString text = QStringLiteral("%1 %2 %3").arg(e.sensor.text(), e.rule, eventKindName(e.kind));
    // A silence event has no angle to show, only its time limit. Others give value and threshold:
    // 2.0314 raised at 2 reads ": 2.031° >= 2.000°".
    if (silence)
        text += QStringLiteral(" (%1 s without a sound reading)").arg(e.threshold, 0, 'g', 4);
    else
        text += QStringLiteral(": %1° %2 %3°").arg(degrees(e.value), e.kind == EventKind::Raised ? QStringLiteral(">=") : QStringLiteral("<"),
                                                   degrees(e.threshold));
    m_note(text + QStringLiteral("; now ") + stateName(e.stateAfter));
    publish(e.sensor);
    if (m_onAlarm)
        m_onAlarm->post(e);
}

QByteArray RecorderAlarms::alarmMessage(const AlarmMonitor::Status &s, const SensorKey &key)
{
    QByteArray m = QByteArrayLiteral("{\"state\":\"") + stateName(s.live).toUtf8() + '"';
    // Backslashes are doubled before quotes are escaped; the other order would double the
    // backslashes that the quotes had just been given.
    m += QByteArrayLiteral(",\"line\":\"") + key.line.toUtf8().replace('\\', "\\\\").replace('"', "\\\"") + '"';
    m += QByteArrayLiteral(",\"address\":") + QByteArray::number(key.address);
    if (s.live != State::Normal) {
        m += QByteArrayLiteral(",\"rule\":\"") + s.rule.toUtf8() + '"';
        m += QByteArrayLiteral(",\"value\":") + QByteArray::number(s.value, 'f', 4);
        m += QByteArrayLiteral(",\"level\":") + QByteArray::number(s.threshold, 'f', 4);
    }
    if (s.since.isValid())
        m += QByteArrayLiteral(",\"since\":\"") + isoTimeWithOffset(s.since).toUtf8() + '"';
    return m + '}';
}

void RecorderAlarms::publish(const SensorKey &key)
{
    if (!m_mqtt)
        return;
    AlarmMonitor::Status s = m_monitor.status(key);
    if (!s.since.isValid())
        s.since = QDateTime::currentDateTime();
    // A state already published as it is goes no second time; the client publishes every
    // sensor's latest state again at every connect.
    QByteArray message = alarmMessage(s, key);
    // A first lookup creates an empty entry, and a message is never empty, so an address's first
    // state always goes out.
    QByteArray &last = m_published[key.address];
    if (message == last)
        return;
    last = message;
    m_mqtt->publishAlarm(key.address, message);
}

OutputCounts RecorderAlarms::counts() const
{
    OutputCounts c;
    c.taken = m_taken;
    // Each reading counts as written once the monitor has it; only the failure state and its text
    // come from the events file.
    c.written = m_taken;
    const OutputCounts events = m_writer->counts();
    c.failing = events.failing;
    c.problem = events.problem;
    return c;
}

QString RecorderAlarms::summaryText() const
{
    QStringList standing;
    for (const SensorKey &key : m_monitor.sensors()) {
        const State s = m_monitor.status(key).live;
        if (s != State::Normal)
            standing << QStringLiteral("#%1 %2").arg(key.address).arg(stateName(s));
    }
    QString t = QStringLiteral("alarm events %1").arg(m_events);
    if (!standing.isEmpty())
        t += QStringLiteral(" (%1)").arg(standing.join(QStringLiteral("; "))); // one figure of the progress line
    // Events the file has not taken (yet), in the words of every output.
    if (const OutputCounts e = m_writer->counts(); e.held + e.dropped > 0)
        t += QStringLiteral(", events file written %1, held %2, dropped %3").arg(e.written).arg(e.held).arg(e.dropped);
    if (m_onAlarm) {
        // A failed run is among the dropped; the rest of them were given up for a later state
        // or not run by the end.
        const OutputCounts o = m_onAlarm->counts();
        t += QStringLiteral(", on-alarm runs %1, failed %2").arg(o.written).arg(o.refused);
        if (o.held > 0)
            t += QStringLiteral(", held %1").arg(o.held);
        // Failed runs are already named above, so they are subtracted: 5 dropped with 2 failed
        // adds "dropped 3".
        if (o.dropped > o.refused)
            t += QStringLiteral(", dropped %1").arg(o.dropped - o.refused);
    }
    return t;
}

void RecorderAlarms::finish(int waitMs)
{
    if (m_finished)
        return;
    // Set before the outputs stop, so that take() ignores later readings and a second finish()
    // returns at once.
    m_finished = true;
    m_tick.stop();
    // Each within the end's wait; what it could not take is counted and said.
    if (m_onAlarm)
        m_onAlarm->stop(waitMs);
    m_writer->stop(waitMs);
    for (const OutputCounts &c : {m_writer->counts(), m_onAlarm ? m_onAlarm->counts() : OutputCounts()})
        if (c.problem.contains(QLatin1String("by the end")))
            m_note(c.problem);
}

} // namespace tilt::record
