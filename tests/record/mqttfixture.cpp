/*
 * Gives tests a real mosquitto process to talk to and a libmosquitto client that records what it
 * delivers. The broker's port and configuration are fixed at construction, so a stop and a start
 * come back to the same address and the same stored sessions. The client's callbacks run on the
 * thread that mosquitto_loop_start creates, and m_mutex guards the flag and the list they share
 * with the test's thread. Tests poll that state against a deadline.
 */
#include "tests/record/mqttfixture.h"

#include "tests/e2e/simrig.h"
#include "tests/fixtures/loopback.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <mosquitto.h>

#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tilt::test {

namespace {

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
};

void initLibrary()
{
    static LibraryInit init;
}

} // namespace

Broker::Broker(const QString &listenerConfig, const QString &config) : m_port(tilt::loopback::freePort())
{
    // Started as root, the broker would take another user's rights and could then not write
    // its sessions into this folder: it keeps the rights it was started with.
    const passwd *pw = ::getpwuid(::geteuid());
    QFile conf(m_dir.filePath(QStringLiteral("mosquitto.conf")));
    if (conf.open(QIODevice::WriteOnly)) {
        // A plain substring search: any mention of the option in `config` leaves the default line
        // out.
        const QString anonymous = config.contains(QStringLiteral("allow_anonymous")) ? QString() : QStringLiteral("allow_anonymous true\n");
        // The port fills %1 first, then one call fills %2 to %6 in a single pass, so a percent
        // sign in the caller's text is not replaced. `listenerConfig` must end with its own
        // newline, or the next option joins its last line. With autosave_interval 0 the sessions
        // are not saved periodically, only at an orderly exit.
        conf.write(QStringLiteral("listener %1 127.0.0.1\n%4%5"
                                  "persistence true\n"
                                  "persistence_location %2/\n"
                                  "autosave_interval 0\n"
                                  "max_queued_messages 0\n"
                                  "log_dest stderr\n"
                                  "user %3\n%6")
                       .arg(m_port)
                       .arg(m_dir.path(), pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("root"), listenerConfig,
                            anonymous, config)
                       .toUtf8());
    }
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

Broker::~Broker()
{
    stop();
}

QString Broker::url() const
{
    return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_port);
}

bool Broker::start()
{
    if (m_process.state() != QProcess::NotRunning)
        return true;
    m_process.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf"))});
    if (!m_process.waitForStarted(kWaitMs))
        return false;
    // A started process may not be listening yet, so the port is tried every 20 ms.
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        if (tilt::loopback::acceptsConnections(m_port))
            return true;
        QThread::msleep(20);
    }
    return false;
}

bool Broker::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    // A process halted by SIGSTOP does not act on SIGTERM until it continues.
    resume();
    m_process.terminate();
    if (m_process.waitForFinished(kWaitMs))
        return true;
    // Killed this way, the broker saves no sessions, yet the result can still be true.
    m_process.kill();
    return m_process.waitForFinished(kWaitMs);
}

bool Broker::pause()
{
    return m_process.state() == QProcess::Running && ::kill(pid_t(m_process.processId()), SIGSTOP) == 0;
}

bool Broker::resume()
{
    return m_process.state() == QProcess::Running && ::kill(pid_t(m_process.processId()), SIGCONT) == 0;
}

QString Broker::log() const
{
    // Reading drains the buffer: each call returns only the output since the last one.
    return QString::fromLocal8Bit(const_cast<QProcess &>(m_process).readAll());
}

Subscriber::Subscriber(int port, const QByteArray &topicFilter, const QByteArray &clientId) : m_filter(topicFilter)
{
    initLibrary();
    m_mosq = mosquitto_new(clientId.constData(), false, this);
    mosquitto_connect_callback_set(m_mosq, &Subscriber::onConnect);
    mosquitto_subscribe_callback_set(m_mosq, &Subscriber::onSubscribe);
    mosquitto_message_callback_set(m_mosq, &Subscriber::onMessage);
    mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
    mosquitto_connect(m_mosq, "127.0.0.1", port, 30);
    // Last, because callbacks may run from here on and need the filter and the handlers in place.
    mosquitto_loop_start(m_mosq);
}

Subscriber::~Subscriber()
{
    mosquitto_disconnect(m_mosq);
    // Without force this joins the thread, which ends because of the disconnect above; only then
    // may the client be destroyed.
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
}

// Runs again after each reconnect, so the subscription is renewed.
void Subscriber::onConnect(mosquitto *mosq, void *self, int rc)
{
    if (rc == 0)
        mosquitto_subscribe(mosq, nullptr, static_cast<Subscriber *>(self)->m_filter.constData(), 1);
}

void Subscriber::onSubscribe(mosquitto *, void *self, int, int, const int *)
{
    auto *s = static_cast<Subscriber *>(self);
    std::lock_guard lock(s->m_mutex);
    s->m_subscribed = true;
}

void Subscriber::onMessage(mosquitto *, void *self, const mosquitto_message *m)
{
    auto *s = static_cast<Subscriber *>(self);
    // The library frees the message after the callback, hence the deep copies; the time is taken
    // before waiting for the lock.
    Message out{QByteArray(m->topic), QByteArray(static_cast<const char *>(m->payload), m->payloadlen), m->retain, monoNs()};
    std::lock_guard lock(s->m_mutex);
    s->m_messages.append(out);
}

bool Subscriber::waitSubscribed(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        {
            // The inner scope releases the lock before the sleep, so onSubscribe can get in.
            std::lock_guard lock(m_mutex);
            if (m_subscribed)
                return true;
        }
        QThread::msleep(10);
    }
    return false;
}

QList<Message> Subscriber::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

QList<Message> Subscriber::readings() const
{
    QList<Message> out;
    for (const Message &m : messages())
        if (m.topic.endsWith("/reading"))
            out.append(m);
    return out;
}

QByteArray retainedMessage(int port, const QByteArray &topic, int timeoutMs)
{
    static int n = 0;
    // Each call needs a fresh client id, since sessions outlive their client: process 4242 uses
    // tst-retained-4242-1, then tst-retained-4242-2.
    Subscriber s(port, topic, "tst-retained-" + QByteArray::number(::getpid()) + "-" + QByteArray::number(++n));
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        for (const Message &m : s.messages())
            if (m.retained)
                return m.payload;
        QThread::msleep(10);
    }
    return {};
}

} // namespace tilt::test
