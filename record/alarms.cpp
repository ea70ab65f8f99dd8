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

QString degrees(double v)
{
    return QString::number(v, 'f', 3);
}

} // namespace

RecorderAlarms::RecorderAlarms(Setup setup, MqttSink *mqtt, NoteFn note)
    : m_setup(std::move(setup)), m_mqtt(mqtt), m_note(std::move(note))
{
    m_monitor.setConfigSource([this](const SensorKey &key) {
        SensorConfig config = m_setup.settings.configFor(key);
        for (const AlarmOption &option : m_setup.alarmOptions)
            if (!option.address || *option.address == key.address)
                config.rules = mergeRules(config.rules, option.rules);
        return config;
    });
    m_monitor.setEventSink([this](const AlarmEvent &e) { onEvent(e); });
    m_writer = std::make_unique<EventsWriter>(m_setup.eventsFolder);
    if (!m_setup.onAlarm.isEmpty())
        m_onAlarm = std::make_unique<OnAlarm>(m_setup.onAlarm, m_setup.onAlarmTimeLimitMs, m_note);
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, &RecorderAlarms::tick);
}

RecorderAlarms::~RecorderAlarms()
{
    finish(0);
}

void RecorderAlarms::start()
{
    const qint64 now = monotonicNowNs();
    const QDateTime wall = QDateTime::currentDateTime();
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
    const EventsWriter::Figures f = m_writer->figures();
    if (!f.error.isEmpty() && f.error != m_lastWriteError) {
        m_lastWriteError = f.error;
        m_note(QStringLiteral("cannot write the events file: %1").arg(f.error));
    }
}

void RecorderAlarms::onEvent(const AlarmEvent &e)
{
    ++m_events;
    m_writer->post(e);
    const bool silence = e.rule == QLatin1String("silence");
    QString text = QStringLiteral("%1 %2 %3").arg(e.sensor.text(), e.rule, eventKindName(e.kind));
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
    m_mqtt->publishAlarm(key.address, alarmMessage(s, key));
}

OutputCounts RecorderAlarms::counts() const
{
    OutputCounts c;
    c.taken = m_taken;
    c.written = m_taken;
    const EventsWriter::Figures f = m_writer ? m_writer->figures() : EventsWriter::Figures{};
    c.failing = !f.error.isEmpty() && f.failed > 0;
    if (c.failing)
        c.problem = QStringLiteral("cannot write the events file: %1").arg(f.error);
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
    if (m_onAlarm) {
        const OnAlarm::Figures f = m_onAlarm->figures();
        t += QStringLiteral(", on-alarm runs %1, failed %2").arg(f.runs).arg(f.failures);
        if (f.dropped > 0)
            t += QStringLiteral(", passed over %1").arg(f.dropped);
    }
    return t;
}

void RecorderAlarms::finish(int waitMs)
{
    if (m_finished)
        return;
    m_finished = true;
    m_tick.stop();
    if (m_onAlarm)
        m_onAlarm->stop(waitMs);
    if (m_writer)
        m_writer->stop();
}

} // namespace tilt::record
