#pragma once

#include "monitor/alarmmonitor.h"
#include "monitor/eventswriter.h"
#include "monitor/monitorsettings.h"
#include "pipeline/readingoutput.h"
#include "readings/reading.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tilt {

// The console's alarm rules, behind the trend window: every reading goes through the rules of
// the monitoring settings file (shared with the recorder), each event is appended to the day's
// events file beside the logs and kept in a list for the window; the reference of a sensor is
// set from its recent readings or typed in, and cleared, each change written to the file with
// its history. A sensor is expected to send from 连续输出 until another command. Nothing here
// knows a widget.
//
// An output of the console's reading path: every reading reaches the rules there, in order,
// damaged ones included (the rules leave those out). It judges each at once and hands its
// events to the events file's own writer, so it holds no reading back.
class ConsoleAlarms : public QObject, public ReadingOutput {
    Q_OBJECT
public:
    // `logDir` takes the events files; `settingsPath` is the monitoring file.
    ConsoleAlarms(const QString &logDir, const QString &settingsPath, QObject *parent = nullptr);
    ~ConsoleAlarms() override;

    // The line the readings come on now: "COM<n>" of the port the console has open.
    void setLine(const QString &line);
    QString line() const { return m_line; }
    monitor::SensorKey keyFor(std::uint8_t address) const { return {m_line, address}; }

    QString name() const override { return QStringLiteral("alarms"); }
    void take(const Reading &reading) override;
    OutputCounts counts() const override;
    // The events writer is stopped, what it holds written, when the rules go.
    void finish(int) override {}
    // A command button went to the sensor at `address`.
    void commandSent(std::string_view button, std::uint8_t address);

    // The reference from the mean of the last `seconds` of sound readings (at least 5), typed
    // values (within the angles a sensor reports), or none. The error to show, or empty. A mean
    // over readings that spread more than kOddSpreadDeg (a structure on the move) is set, and
    // `odd` says so.
    static constexpr double kOddSpreadDeg = 0.1;
    QString setReferenceFromRecent(std::uint8_t address, double seconds, QString *odd = nullptr);
    QString setReferenceTyped(std::uint8_t address, double x, double y);
    QString clearReference(std::uint8_t address);
    void acknowledge(std::uint8_t address);

    const monitor::AlarmMonitor &monitor() const { return m_monitor; }
    const std::vector<monitor::AlarmEvent> &events() const { return m_events; }
    // The settings as last read: the history, the levels. What is wrong in the file, a line each
    // with its number and what it leaves out; empty when it holds.
    const monitor::MonitorSettings &settings() const { return m_settings; }
    QString settingsError() const { return m_settingsError; }
    QString settingsPath() const { return m_file.path(); }
    // The events file of `day` (one a day, named by the local date).
    QString eventsPath(const QDate &day = QDate::currentDate()) const;

    // The event list as CSV, in the events file's format. False with `error` set.
    bool exportEvents(const QString &path, QString *error) const;

    // Reads the monitoring file again; its rules and references take the place of the old.
    void reload();

    // For tests: the events file is written whole up to here.
    void flushEvents();

signals:
    void eventOccurred(const tilt::monitor::AlarmEvent &event);
    // A reference or its history changed.
    void settingsChanged();

private:
    void onEvent(const monitor::AlarmEvent &event);
    void updateTick();
    QString writeReference(std::uint8_t address, const std::optional<monitor::ReferenceAngles> &reference,
                           monitor::HistoryEntry entry);

    QString m_logDir;
    QString m_line = QStringLiteral("COM1");
    monitor::MonitorFile m_file;
    monitor::MonitorSettings m_settings;
    QString m_settingsError;
    monitor::AlarmMonitor m_monitor;
    std::unique_ptr<monitor::EventsWriter> m_writer;
    std::vector<monitor::AlarmEvent> m_events;
    std::optional<monitor::SensorKey> m_expected;
    QTimer m_tick;
    qint64 m_taken = 0;
};

} // namespace tilt
