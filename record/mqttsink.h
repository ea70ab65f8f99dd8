#pragma once

#include "pipeline/readingoutput.h"
#include "readings/reading.h"
#include "record/options.h"
#include "record/wakeup.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

struct mosquitto;

namespace tilt::record {

// Every reading as a JSON message, handed to a broker through libmosquitto. The client runs
// on a thread of its own, which alone calls libmosquitto, and connects again after a loss
// (0.5 s growing to 5 s). Its TCP handshake never holds that thread: a broker that leaves it
// unanswered (a firewall that drops packets) counts as not reachable after 10 s, and a quit or
// the end's deadline ends the wait at once. Only the lookup of the broker's name blocks.
//
// publish() only queues the message: it takes a lock that is never held across a call into
// libmosquitto nor across any I/O, so the thread that reads the sensor never waits for the
// broker. The client's thread hands the queue over to libmosquitto a window at a time
// (kWindow messages at most in its hands), so libmosquitto's 16-bit message ids never repeat
// among the messages counted as in flight, however many wait.
//
// Readings wait here while the broker is away and go out in order once it is back: messages
// in flight at the loss with QoS 1 and 2 are sent again by libmosquitto at the reconnect,
// those with QoS 0 that were not written yet go back to the head of the queue. No more than
// the queue limit wait or fly; a reading beyond it is dropped and counted. Every reading
// handed to publish() is counted once as published, waiting or dropped.
//
// The retained status topic says "online" after every connect and "offline" at the end, and
// the broker says "offline" as the will when the connection is lost without a goodbye.
class MqttSink : public ReadingOutput {
public:
    // Notes for the operator (a broker refused, lost, back) are handed to `note`, on the
    // client's thread; without one they go to stderr.
    using NoteFn = std::function<void(const QString &)>;
    explicit MqttSink(const MqttOptions &options, NoteFn note = {});
    ~MqttSink() override;
    MqttSink(const MqttSink &) = delete;
    MqttSink &operator=(const MqttSink &) = delete;

    // Sets up the client and starts connecting. A broker that cannot be reached is no error:
    // readings queue until it can. False with `error` when the client cannot be set up (TLS
    // files refused, say).
    bool start(QString *error);

    // The reading's message on <prefix>/<address>/reading. Never waits on I/O.
    void publish(const Reading &reading, qint64 seq);

    // "offline" published, then up to `waitMs` for what waits to be delivered; disconnected.
    // What is still waiting then stays counted as waiting.
    void stop(int waitMs);

    // As an output of the reading path: take() publishes with the reading's seq; finish()
    // stops, and what was still waiting is counted as dropped then.
    QString name() const override { return QStringLiteral("mqtt"); }
    void take(const Reading &reading) override { publish(reading, reading.seq); }
    OutputCounts counts() const override;
    void finish(int waitMs) override;

    struct Figures {
        qint64 taken = 0;     // readings handed to publish()
        qint64 published = 0; // handed over and acknowledged (QoS 0: written)
        qint64 waiting = 0;   // queued or in flight
        qint64 dropped = 0;   // beyond the queue limit
        qint64 connects = 0;
        bool connected = false;
    };
    Figures figures() const;

    QString brokerName() const;

    static QByteArray message(const Reading &reading, qint64 seq);

    // A sensor's alarm state, retained on <prefix>/<address>/alarm. Never waits on I/O. It is
    // no reading: the figures do not count it. While the broker is away only the latest state
    // of each address waits, and it is queued whatever the queue limit.
    void publishAlarm(std::uint8_t address, const QByteArray &payload);

    // The most messages in libmosquitto's hands at once.
    static constexpr qsizetype kWindow = 100;

    // For tests: the client's thread waits at the gate before each hand-over to libmosquitto
    // while it is closed, as if the hand-over took that long. Open (the default) waits for
    // nothing.
    void setHandOverGateForTesting(bool open);
    // For tests: how many hand-overs the client's thread has begun.
    qint64 handOversForTesting() const;
    // For tests: how many connections the client's thread has tried.
    qint64 attemptsForTesting() const;
    // For tests, before start(): how long an unanswered TCP handshake is waited for.
    void setConnectTimeoutForTesting(int ms);

private:
    // connectSocket(): the run ended before the connection stood.
    static constexpr int kEnded = -1000;

    struct Message {
        QByteArray topic;
        QByteArray payload;
        bool retain = false; // an alarm state, not a reading
    };
    struct Flying {
        int mid;
        Message message;
    };

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onLog(mosquitto *, void *self, int level, const char *text);

    void run();
    // The quit, or the end's wait for the broker is over.
    bool runEnded() const;
    // Connects the socket to the broker (each address family in turn after a failure, when
    // the name has both) and queues the MQTT CONNECT. MOSQ_ERR_SUCCESS once the TCP handshake
    // is done; kEnded when the run ended first; else the failure, its reason in m_lastLogError
    // or errno. The client's thread.
    int connectSocket();
    // The TCP handshake of the connect begun, until it is done, the run ended or the connect
    // timeout ran out. The client's thread.
    int awaitHandshake();
    // The life of one connection, until it ends or the run does. The client's thread.
    int serveConnection();
    // Hands queued messages to libmosquitto up to the window. The client's thread.
    void handOver();
    // The messages with QoS 0 that libmosquitto had not written yet go back to the queue's
    // head, in order: a lost connection takes them with it. The client's thread.
    void requeueUnwritten();
    // Says `problem` unless it is the one said last; an empty one forgets the last.
    void problem(const QString &text);
    // A note for the operator; one that `holds` stays the output's problem until a connect.
    void note(const QString &text, bool holds = true);
    void say(const QString &text) const;
    QString reason(int rc) const;
    void updateShared();

    MqttOptions m_options;
    NoteFn m_note;
    QByteArray m_statusTopic;
    mosquitto *m_mosq = nullptr;
    std::thread m_thread;
    Wakeup m_wakeup;

    // The client's thread's own.
    std::deque<Flying> m_inFlight; // readings handed to libmosquitto, in order, not yet acknowledged
    bool m_accepted = false;       // CONNACK with success on this connection
    QString m_lastProblem;
    // The reason of the last failure where libmosquitto's code says too little: its error line
    // for a TLS handshake, the system's for a TCP handshake.
    QString m_lastLogError;
    int m_connectTimeoutMs;
    int m_offlineMid = -1;

    // Under m_mutex, which is never held across a call into libmosquitto or any I/O.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;   // the client's thread between connection attempts
    std::condition_variable m_gate;
    std::deque<Message> m_queue;
    qsizetype m_inFlightCount = 0;    // m_inFlight's size, for the figures and the limit
    qsizetype m_alarmsWaiting = 0;    // alarm states among the queued and in flight
    std::map<QByteArray, QByteArray> m_alarmStates; // by topic, the latest state: sent at every connect
    Figures m_figures;
    QString m_sharedProblem;          // the latest note while it holds: for counts()
    bool m_stopping = false;
    qint64 m_stopDeadlineMs = 0;      // on a steady clock, once stopping
    bool m_quit = false;
    bool m_gateOpen = true;
    qint64 m_handOvers = 0;
    qint64 m_attempts = 0;
};

} // namespace tilt::record
