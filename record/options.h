#pragma once

#include "historian/influxconfig.h"
#include "modbus/registermap.h"
#include "monitor/alarmoption.h"
#include "readings/reading.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace tilt::record {

enum class Rotate { Daily, Hourly, None };

struct MqttOptions {
    QString host;
    int port = 1883;
    bool tls = false;
    QString caFile;      // mqtts: the CA certificates; empty for the system's
    QString user;
    QString password;    // from TILT_MQTT_PASSWORD or --mqtt-password-file, never the command line
    bool hasPassword = false;
    QString passwordFile; // the file it was read from, if any
    QString topicPrefix = QStringLiteral("tilt");
    int qos = 1;
    qsizetype queueLimit = 100000;
    QString clientId;    // empty: one of its own for every run
    bool influxFormat = false; // the payload as a line of the line protocol instead of JSON
    // The payload of a reading when set (the recorder sets it for influxFormat); else JSON.
    std::function<QByteArray(const Reading &, qint64 seq)> payload;
};

struct RecordOptions {
    int portNumber = 1;
    QString portPath;                 // a device path instead of the number
    QList<std::uint8_t> addresses{2}; // one: continuous output; a list or a range: polling
    bool polling = false;
    int speed = 5;
    bool speedGiven = false;          // --speed was on the command line
    int replyTimeoutMs = 100;
    int intervalMs = 1000;
    double durationS = 0;             // 0: until a signal
    bool quiet = false;
    bool noWait = false;
    QString logDir;                   // default: the home directory
    Rotate rotate = Rotate::Daily;
    QString csvPath;                  // "-": standard output
    std::optional<MqttOptions> mqtt;
    // The database; its spool folder empty for the default, beside the logs.
    std::optional<historian::InfluxConfig> influx;
    QList<QPair<QString, QString>> influxTags; // --influx-tags, also for --mqtt-format influx
    // Alarm rules: the monitoring file (empty: the console's), the --alarm rules over its own,
    // and the program told of every event (its absolute path) with its time limit.
    QString monitorPath;
    QStringList alarms;
    QString onAlarm;
    int onAlarmTimeoutS = 30;
    // --modbus FILE: the line is a Modbus RTU line with the sensors of its map (their
    // addresses are `addresses`, polled).
    std::optional<modbus::LineMap> modbus;
    QString modbusPath;
};

struct ParseResult {
    RecordOptions options;
    bool help = false;
    bool version = false;
    QString error; // one line without the program name; empty when the options hold
    QStringList warnings; // lines to say before the run (a secret file others can read)
};

// `args` without the program name; "--name value" and "--name=value" both hold. The password
// is looked up in `environment` (TILT_MQTT_PASSWORD) or read from --mqtt-password-file; files
// named by options are checked for reading, nothing is created or opened for writing.
ParseResult parseOptions(const QStringList &args, const QStringList &environment);

// "1,2,3", "1-8", "1-3,7": addresses 0..255, each once, in the order given.
std::optional<QList<std::uint8_t>> parseAddressList(const QString &text);

// What the options ask for that the run cannot do as asked, one line each, said at the start.
QStringList startWarnings(const RecordOptions &options);

// The addresses in ascending order, runs of three or more written as ranges: "1,3-5,9", the
// form parseAddressList reads.
QString addressListText(QList<std::uint8_t> addresses);

// What a sensor of the run reports: a Modbus sensor's range as its map gives, else this
// sensor's. Its reference and alarm levels are judged against it.
monitor::SensorRange sensorRange(const RecordOptions &options, std::uint8_t address);
// The most an --alarm level may be, by the sensors it holds for. It refers to `options`.
monitor::LevelBound alarmLevelBound(const RecordOptions &options);

QString helpText();

// What --help says where the systems differ (options_unix.cpp, options_win.cpp): how a run is
// ended, how a port is named, where files go, what MQTT offers. Each a whole line or more with
// its line end, but logDir, secretFile and monitor, which are words within a line.
struct HelpPlaces {
    QString stopping;   // the end of the first paragraph
    QString port;       // the --port option
    QString logDir;     // the default of --log-dir
    QString mqtt;       // the --mqtt option and those that go with its address
    QString secretFile; // how to keep a file of secrets
    QString monitor;    // the default of --monitor
};
HelpPlaces helpPlaces();

} // namespace tilt::record
