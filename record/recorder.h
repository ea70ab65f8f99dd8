#pragma once

#include "pipeline/readingpath.h"
#include "protocol/commandtable.h"
#include "record/csvoutput.h"
#include "record/logfiles.h"
#include "record/options.h"
#include "serial/linereceiver.h"
#include "serial/seriallink.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace tilt::record {

class MqttSink;
class ModbusPoller;
class RecorderAlarms;
class InfluxOutput;

// The figures of a run, as the progress and summary lines give them.
struct Figures {
    qint64 frames = 0;          // 15-byte replies decoded and recorded
    qint64 checksumFailures = 0;
    qint64 droppedBlocks = 0;   // runs of bytes that were no reply (noise, a reply cut for good), and
                                // damaged replies that no sensor's turn could take
    qint64 reconnects = 0;
    double gapSeconds = 0;      // the port was away this long in all
    qint64 noAnswer = 0;        // polling: asks that got no reply in time
    qint64 foreign = 0;         // polling: replies that carried another address than the one asked
    qint64 restarts = 0;        // continuous: the output commands sent again after a silence
    qint64 exceptions = 0;      // Modbus: exception replies
    qint64 badValues = 0;       // Modbus: registers that hold no angle
};

// The recorder without a window: the console's serial link and receive side, its decode and
// record line, and the outputs of a run (the logs, CSV, MQTT). The event loop's thread runs
// the run; the line is read on the link's reader thread, the MQTT client sends from its own.
class Recorder : public QObject {
    Q_OBJECT
public:
    explicit Recorder(RecordOptions options, QObject *parent = nullptr);
    ~Recorder() override;

    // Opens the outputs and starts on the port. Returns the exit status when the run cannot
    // start (1 with the line already written), else std::nullopt.
    std::optional<int> start();

    // Runs the recording until it ends; the exit status.
    int exec();

    // SIGINT, SIGTERM, the end of --duration: the run ends at the next turn of the loop.
    void stop();
    // SIGHUP: the CSV file is opened anew; each log record opens its file anyway.
    void reopenFiles();

    const Figures &figures() const { return m_figures; }
    QString summaryLine() const;
    // Polling: " (silent 3-20; missed 2x4 7x1)" after the count of asks without an answer.
    QString silentText() const;

signals:
    void finished(int exitStatus);

private:
    void onDropped();
    void record(const ReceivedFrame &frame);
    // The path's address rule: the address a decoded frame is recorded under; none for a
    // damaged frame while polling awaits no reply.
    std::optional<std::uint8_t> addressFor(const Measurement &m);
    void armDuration();
    void onLinkLost();
    // The alarm rules of the run, when it has any. False when it cannot start (said).
    bool startAlarms(const QString &logDir);
    // The run's port from here to its end: the port link, followed wherever it leads.
    void keepPort(const QString &link);
    void tryOpen();
    void scheduleRetry();
    QString portText() const;
    QString openedPortText() const;
    QString portProblemText(SerialLink::Error error) const;
    void onOpened();
    void sendCommand(const CommandSpec &command, std::uint8_t address);
    void startOutput();
    void onSilence();

    // A Modbus line: the master's turns.
    void startModbus();

    void startRound();
    void askNext();
    void onReplyTimeout();

    // The line's one name in the monitoring file, the events, MQTT and the database's tags.
    QString lineName() const;
    void sayInfluxNotes();
    void progress();
    void sayOutputProblems();
    void finish();

    RecordOptions m_options;
    SerialLink m_link;
    LineReceiver m_receiver;
    LogFiles m_logs;
    std::unique_ptr<CsvOutput> m_csv;
    QString m_csvProblem; // the CSV output's problem the user was told of
    std::unique_ptr<MqttSink> m_mqtt;
    std::unique_ptr<InfluxOutput> m_influx;
    std::unique_ptr<RecorderAlarms> m_alarms;
    std::unique_ptr<ModbusPoller> m_modbus;
    // Every block the port gives goes the console's way: decoded, stamped, logged, handed on.
    ReadingPath m_path{m_logs};
    Figures m_figures;
    QElapsedTimer m_runTime;
    qint64 m_recordedMs = -1; // on m_runTime, once the run stops: the recording's length

    // The port: open, or tried again after a back-off.
    QTimer m_retry;
    int m_retryMs = 0;
    bool m_everOpened = false;
    bool m_lostReported = false;
    QElapsedTimer m_awaySince;
    // A port number's port as the run keeps it: its link, or the device it reached without one.
    QString m_keptLink;
    QString m_keptDevice;
    bool m_keptLinkGoneSaid = false;

    // Polling: the round timer, and the reply timer of the sensor asked.
    QTimer m_round;
    QTimer m_replyTimer;
    qsizetype m_nextToAsk = 0;  // index in the address list of the next sensor to ask
    // Polling: by address, the asks that got no reply in time, and whether any reply came.
    std::array<qint64, 256> m_missedBy{};
    std::array<bool, 256> m_heardFrom{};
    // The sensor asked whose reply is awaited: until its sound reply or its reply timeout.
    std::optional<std::uint8_t> m_awaitingReplyFrom;
    bool m_roundDue = false; // a round's time came while the last was still going

    // Continuous output: the commands go again when no reading comes for a while.
    QTimer m_silence;
    qint64 m_silenceFromMs = 0; // the commands or the latest reading, on m_runTime
    bool m_silenceReported = false;

    // --duration: the end on the steady clock, and a timer that wakes for it in steps a timer
    // can hold.
    QDeadlineTimer m_endAt = QDeadlineTimer::Forever;
    QTimer m_duration;

    QTimer m_progress;
    bool m_tty = false;
    qint64 m_lastProgressMs = 0;
    bool m_logFailingSaid = false; // the log's writes fail and the user was told
    QStringList m_rescueReported; // rescue files the user was told of
    bool m_stopping = false;
    bool m_finished = false;
};

} // namespace tilt::record
