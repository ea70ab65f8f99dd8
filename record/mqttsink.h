#pragma once

#include "readings/reading.h"
#include "record/options.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

struct mosquitto;

namespace tilt::record {

// Every reading as a JSON message, handed to a broker through libmosquitto. The connection
// runs on a thread of its own, which connects again after a loss (0.5 s growing to 5 s).
//
// Readings wait here while the broker is away and go out in order once it is back: messages
// that were in flight at the loss (QoS 1 and 2) are sent again by libmosquitto at the
// reconnect, and only then do the waiting ones follow. No more than the queue limit wait or
// fly; a reading beyond it is dropped and counted. The retained status topic says "online" after
// every connect and "offline" at the end, and the broker says "offline" as the will when the
// connection is lost without a goodbye.
class MqttSink {
public:
    explicit MqttSink(const MqttOptions &options);
    ~MqttSink();
    MqttSink(const MqttSink &) = delete;
    MqttSink &operator=(const MqttSink &) = delete;

    // Sets up the client and starts connecting. A broker that cannot be reached is no error:
    // readings queue until it can. False with `error` when the client cannot be set up (TLS
    // files refused, say).
    bool start(QString *error);

    // The reading's message on <prefix>/<address>/reading.
    void publish(const Reading &reading, qint64 seq);

    // "offline" published, then up to `waitMs` for what waits to be delivered; disconnected.
    void stop(int waitMs);

    struct Figures {
        qint64 published = 0; // handed over and acknowledged (QoS 0: written)
        qint64 waiting = 0;   // queued or in flight
        qint64 dropped = 0;   // beyond the queue limit
        qint64 connects = 0;
        bool connected = false;
    };
    Figures figures() const;

    QString brokerName() const;

    static QByteArray message(const Reading &reading, qint64 seq);

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);

    void run();
    // With m_mutex held.
    void sendHeldLocked();
    void note(const QString &text) const;

    MqttOptions m_options;
    QByteArray m_statusTopic;
    mosquitto *m_mosq = nullptr;
    std::thread m_thread;
    std::condition_variable m_wake;
    bool m_quit = false;
    bool m_justConnected = false; // CONNACK seen; the waiting readings go after the resent ones

    mutable std::mutex m_mutex;
    std::unordered_set<int> m_inFlight;  // message ids of readings not yet acknowledged
    std::deque<std::pair<QByteArray, QByteArray>> m_held; // topic and payload, while disconnected
    Figures m_figures;
    bool m_stopping = false;
    bool m_unreachableReported = false;
    bool m_refusedReported = false;
};

} // namespace tilt::record
