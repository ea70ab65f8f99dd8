/*
 * Passes readings, button commands and timer ticks to one alarm monitor and spreads the events it
 * raises to the events writer, a bounded list and a Qt signal. The rules come from the monitoring
 * file: reload() reads it and configures the sensors the monitor knows. A change of reference is
 * written to that file first and comes back through the same reload(). Sensors are keyed by the
 * current line and an address, so setLine() belongs before the readings of a port.
 */
#include "app/consolealarms.h"

#include "readings/clock.h"
#include "serial/portmap.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace tilt {

using namespace tilt::monitor;

namespace {

// Delays and the silence are judged this often between readings.
constexpr int kTickMs = 200;
// The event list of the window keeps the latest this many.
constexpr size_t kEventsKept = 10000;

} // namespace

ConsoleAlarms::ConsoleAlarms(const QString &logDir, const QString &settingsPath, QObject *parent)
    : QObject(parent), m_logDir(logDir), m_file(settingsPath, [](const QString &line) { return lineName(line); }), m_writer(std::make_unique<EventsWriter>(logDir))
{
    // Fills m_settings before the monitor can ask for a configuration; the source below reads that
    // member at each call, so later reloads reach it too.
    reload();
    // Only the sensors the monitoring file names are watched: a console without one, or for
    // another sensor, raises nothing, silence included.
    m_monitor.setConfigSource([this](const SensorKey &key) {
        if (!m_settings.sensors.count(key)) {
            SensorConfig none;
            none.silenceS = 0;
            return none;
        }
        return m_settings.configFor(key);
    });
    m_monitor.setEventSink([this](const AlarmEvent &e) { onEvent(e); });
    m_tick.setTimerType(Qt::CoarseTimer);
    connect(&m_tick, &QTimer::timeout, this,
            [this] { m_monitor.tick(monotonicNowNs(), QDateTime::currentDateTime()); });
}

void ConsoleAlarms::updateTick()
{
    // Time is judged only while some sensor has a rule: an idle console without monitoring
    // wakes for nothing.
    bool needed = false;
    for (const SensorKey &key : m_monitor.sensors()) {
        const SensorConfig *c = m_monitor.config(key);
        needed = needed || (c && (!c->rules.empty() || c->silenceS > 0));
    }
    // Starting a running QTimer begins its interval anew, so calls closer together than kTickMs
    // would keep putting the timeout off.
    if (needed && !m_tick.isActive())
        m_tick.start(kTickMs);
    else if (!needed && m_tick.isActive())
        m_tick.stop();
}

ConsoleAlarms::~ConsoleAlarms()
{
    m_writer->stop();
}

void ConsoleAlarms::reload()
{
    // Lines that cannot work are left out with what they shape; the rest of the file holds.
    const MonitorFile::Loaded loaded = m_file.load();
    m_settingsError = loaded.messages().join(u'\n');
    // A load that failed as a whole leaves the old settings and rules in force; the error text set
    // above tells of it, and settingsChanged is not sent.
    if (!loaded.error.isEmpty())
        return;
    m_settings = loaded.settings;
    for (const SensorKey &key : m_monitor.sensors()) {
        SensorConfig config = m_settings.configFor(key);
        // A sensor taken out of the file is still known to the monitor; it gets the same empty
        // configuration as the source in the constructor gives, which ends its rules.
        if (!m_settings.sensors.count(key)) {
            config = SensorConfig{};
            config.silenceS = 0;
        }
        m_monitor.configure(key, config, monotonicNowNs(), QDateTime::currentDateTime());
    }
    updateTick();
    emit settingsChanged();
}

void ConsoleAlarms::setLine(const QString &line)
{
    m_line = line;
}

QString ConsoleAlarms::eventsPath(const QDate &day) const
{
    return m_writer->pathFor(day);
}

void ConsoleAlarms::take(const Reading &reading)
{
    ++m_taken;
    m_monitor.reading(keyFor(reading.address), reading);
    // A reading may bring in the first sensor that has rules, so the timer is looked at here; once
    // it runs, a reading skips the scan.
    if (!m_tick.isActive())
        updateTick();
}

OutputCounts ConsoleAlarms::counts() const
{
    OutputCounts c;
    c.taken = c.written = m_taken;
    return c;
}

void ConsoleAlarms::commandSent(std::string_view button, std::uint8_t address)
{
    const qint64 now = monotonicNowNs();
    const QDateTime wall = QDateTime::currentDateTime();
    // Any command ends the continuous output it finds; 连续输出 starts it again.
    if (m_expected)
        m_monitor.setExpecting(*m_expected, false, now, wall);
    m_expected.reset();
    if (button == "LX_shuchu") {
        // The key holds the line as well, so after setLine() the next command still ends the
        // expectation under the line it began on.
        m_expected = keyFor(address);
        m_monitor.setExpecting(*m_expected, true, now, wall);
        updateTick();
    }
}

void ConsoleAlarms::onEvent(const AlarmEvent &e)
{
    m_writer->post(e);
    // Listed before the signal, so a slot finds the event in events().
    m_events.push_back(e);
    if (m_events.size() > kEventsKept)
        m_events.erase(m_events.begin(), m_events.begin() + qsizetype(m_events.size() - kEventsKept));
    emit eventOccurred(e);
}

QString ConsoleAlarms::writeReference(std::uint8_t address, const std::optional<ReferenceAngles> &reference,
                                      HistoryEntry entry)
{
    const SensorKey key = keyFor(address);
    // If the file cannot be written, nothing in memory has changed yet.
    const QString error = m_file.writeReference(key, reference, entry);
    if (!error.isEmpty())
        return QStringLiteral("基准未保存：") + error;
    reload();
    return {};
}

QString ConsoleAlarms::setReferenceFromRecent(std::uint8_t address, double seconds, QString *odd)
{
    const ReferenceTake take = m_monitor.meanOfLast(keyFor(address), seconds, monotonicNowNs());
    if (!take.angles)
        return QStringLiteral("基准未设：") + take.error;
    // One axis is enough: spreads of 0.04 and 0.12 give 0.12, over the limit of 0.1. Otherwise
    // *odd is left alone, so the caller starts with an empty string.
    if (odd && std::max(take.spreadX, take.spreadY) > kOddSpreadDeg)
        *odd = QStringLiteral("基准已设，但这 %1 个读数的离散较大（X %2°，Y %3°，超过 %4°）：结构可能正在移动，请确认基准")
                   .arg(take.count)
                   .arg(take.spreadX, 0, 'f', 3)
                   .arg(take.spreadY, 0, 'f', 3)
                   .arg(kOddSpreadDeg);
    HistoryEntry entry = HistoryEntry::here(QDateTime::currentDateTime());
    entry.angles = *take.angles;
    entry.count = take.count;
    entry.spreadX = take.spreadX;
    entry.spreadY = take.spreadY;
    return writeReference(address, take.angles, entry);
}

QString ConsoleAlarms::setReferenceTyped(std::uint8_t address, double x, double y)
{
    if (std::abs(x) > kSensorAngleLimitDeg || std::abs(y) > kSensorAngleLimitDeg)
        return QStringLiteral("基准未设：%1°、%2° 超出传感器能报的 ±%3°").arg(x).arg(y).arg(kSensorAngleLimitDeg);
    HistoryEntry entry = HistoryEntry::here(QDateTime::currentDateTime());
    entry.typed = true;
    entry.angles = {x, y};
    return writeReference(address, entry.angles, entry);
}

QString ConsoleAlarms::clearReference(std::uint8_t address)
{
    HistoryEntry entry = HistoryEntry::here(QDateTime::currentDateTime());
    // A clearing is a history entry too, marked by this flag.
    entry.set = false;
    return writeReference(address, std::nullopt, entry);
}

void ConsoleAlarms::acknowledge(std::uint8_t address)
{
    m_monitor.acknowledge(keyFor(address), monotonicNowNs(), QDateTime::currentDateTime());
}

bool ConsoleAlarms::exportEvents(const QString &path, QString *error) const
{
    // QSaveFile writes to a temporary file and puts it in place at commit(), so a failed export
    // leaves an existing file as it was. `error` is written through on failure and must not be
    // null.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        *error = f.errorString();
        return false;
    }
    QByteArray bytes = eventsCsvHeader();
    for (const AlarmEvent &e : m_events)
        bytes += eventsCsvRow(e);
    if (f.write(bytes) != bytes.size() || !f.commit()) {
        *error = f.errorString();
        return false;
    }
    return true;
}

void ConsoleAlarms::flushEvents()
{
    m_writer->drain();
}

} // namespace tilt
