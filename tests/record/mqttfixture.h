#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <mutex>

struct mosquitto;
struct mosquitto_message;

namespace tilt::test {

// A mosquitto broker of the test's own on a free loopback port, with a configuration file of
// its own. It keeps its sessions in a folder of its own across a stop and a start, so that a
// subscriber's queued messages survive the broker's restart.
class Broker {
public:
    // `listenerConfig` goes right after the listener line (TLS files, say); `config` at the
    // end. Without an allow_anonymous line of its own, anyone may connect.
    explicit Broker(const QString &listenerConfig = {}, const QString &config = {});
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Starts it (again, on the same port); false when it does not take connections.
    bool start();
    // SIGTERM and the exit: it saves its sessions first.
    bool stop();
    // SIGSTOP and SIGCONT: a broker that stalls, its connections standing, and goes on.
    bool pause();
    bool resume();
    int port() const { return m_port; }
    QString url() const;
    QString dir() const { return m_dir.path(); }
    QString log() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

// One message as a subscriber received it, with CLOCK_MONOTONIC at its arrival.
struct Message {
    QByteArray topic;
    QByteArray payload;
    bool retained = false;
    qint64 ns = 0;
};

// A QoS 1 subscriber with a session the broker keeps (not a clean one): messages published
// while it is away, the broker restarting, say, reach it once it is back.
class Subscriber {
public:
    Subscriber(int port, const QByteArray &topicFilter, const QByteArray &clientId = "tst-subscriber");
    ~Subscriber();
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // Connected and subscribed, within the wait.
    bool waitSubscribed(int timeoutMs = 10000);
    QList<Message> messages() const;
    // Messages on topics that end with "/reading".
    QList<Message> readings() const;

private:
    static void onConnect(mosquitto *, void *, int);
    static void onSubscribe(mosquitto *, void *, int, int, const int *);
    static void onMessage(mosquitto *, void *, const ::mosquitto_message *);

    mosquitto *m_mosq = nullptr;
    QByteArray m_filter;
    mutable std::mutex m_mutex;
    QList<Message> m_messages;
    bool m_subscribed = false;
};

// The retained message of `topic`, or an empty one when there is none within the wait.
QByteArray retainedMessage(int port, const QByteArray &topic, int timeoutMs = 3000);

} // namespace tilt::test
