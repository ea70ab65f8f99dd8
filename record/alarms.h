#pragma once

#include "monitor/alarmmonitor.h"
#include "monitor/alarmoption.h"
#include "monitor/eventswriter.h"
#include "monitor/monitorsettings.h"
#include "pipeline/readingoutput.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tilt::record {

class MqttSink;
class OnAlarm;

// The alarm rules of a recording: every reading goes through the monitoring rules (those of the
// monitoring file for the sensor, and the command line's --alarm rules over them); each event
// is told on the terminal, appended to the day's events file beside the logs, published
// retained on <prefix>/<address>/alarm, and handed to the --on-alarm program.
//
// Every address of the run is expected to send for the whole run (each turn of the polling, or
// the continuous output), so a sensor that stays silent, or a port that is away, raises
// "silent" after the silence time.
class RecorderAlarms : public QObject, public ReadingOutput {
public:
    struct Setup {
        QString line;                        // "COM<n>", or the device path
        QList<std::uint8_t> addresses;
        monitor::MonitorSettings settings;   // from the monitoring file
        std::vector<monitor::AlarmOption> alarmOptions; // --alarm, in the order given
        QString eventsFolder;
        QString onAlarm;                     // empty: none
        int onAlarmTimeLimitMs = 30000;
    };
    using NoteFn = std::function<void(const QString &)>;

    RecorderAlarms(Setup setup, MqttSink *mqtt, NoteFn note);
    ~RecorderAlarms() override;

    // The standing state of every address goes to the broker (a dashboard that starts later
    // sees it, and a state retained by an earlier run is replaced), and time starts.
    void start();

    QString name() const override { return QStringLiteral("alarms"); }
    void take(const Reading &reading) override;
    OutputCounts counts() const override;
    void finish(int waitMs) override;

    // The events so far, and the addresses not normal now: "alarm events 3 (#2 warning)".
    QString summaryText() const;
    qint64 events() const { return m_events; }

    monitor::AlarmMonitor &monitor() { return m_monitor; }
    // The message on <prefix>/<address>/alarm for the sensor's standing state.
    static QByteArray alarmMessage(const monitor::AlarmMonitor::Status &status, const monitor::SensorKey &key);

private:
    void onEvent(const monitor::AlarmEvent &event);
    void publish(const monitor::SensorKey &key);
    void tick();

    Setup m_setup;
    MqttSink *m_mqtt;
    NoteFn m_note;
    monitor::AlarmMonitor m_monitor;
    std::unique_ptr<monitor::EventsWriter> m_writer;
    std::unique_ptr<OnAlarm> m_onAlarm;
    QTimer m_tick;
    qint64 m_taken = 0;
    qint64 m_events = 0;
    QString m_lastWriteError; // the events file's problem, as said
    std::map<std::uint8_t, QByteArray> m_published; // the latest state message of each address
    bool m_finished = false;
};

} // namespace tilt::record
