#include "record/mqttsink.h"

#include "protocol/measurement.h"
#include "record/wakeup.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QSysInfo>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tilt::record {

namespace {

constexpr int kKeepAliveS = 30;

// Held as a function-local static by the constructor: the library is set up once, before the first
// client, and cleaned up when the process exits, however many sinks there were.
struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 5000;
// The longest the engine's thread waits on the socket before it looks at the end and the
// connection's keep-alive again.
constexpr int kLoopTimeoutMs = 100;
// How often the connection is looked after while no reading waits: the keep-alive, the
// broker's packets, a loss.
constexpr int kTendMs = 1000;
// The most readings of one write: it returns once the broker acknowledged them all.
constexpr qsizetype kBatchItems = 2000;
// How long an unanswered TCP handshake (a firewall that drops packets) is waited for before
// the attempt counts as failed: three of the kernel's SYN retries.
constexpr int kConnectTimeoutMs = 10000;
// How long the goodbye (the last alarm states, "offline", the disconnect) may take at the end.
constexpr qint64 kGoodbyeMs = 1000;
constexpr char kOnline[] = "online";
constexpr char kSystemCertificates[] = "/etc/ssl/certs";
constexpr char kOffline[] = "offline";
// connectSocket(): the wait was ended before the connection stood.
constexpr int kEnded = -1000;

// Deadlines are counted on the steady clock: setting the system time neither stretches nor cuts
// them.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The broker's part of the output: the connection, a batch handed over and acknowledged, what a
// failure means there. The engine's thread alone calls it while the output runs; the end's
// goodbye is the owner's, once that thread has ended.
//
// The readings the engine hands to write() begin with those handed over before and not yet
// acknowledged (the engine puts what a write leaves back at the front, in order): m_handed
// follows them, one entry each, from one write to the next.
class MqttSink::Client : public OutputEngine<Message>::Destination {
public:
    Client(const MqttOptions &options, NoteFn note)
        : m_options(options),
          m_note(std::move(note)),
          m_statusTopic((options.topicPrefix + QStringLiteral("/status")).toUtf8()),
          m_broker(QStringLiteral("%1://%2:%3").arg(options.tls ? u"mqtts" : u"mqtt", options.host).arg(options.port))
    {
    }
    ~Client() override
    {
        if (m_mosq)
            mosquitto_destroy(m_mosq);
    }

    bool setUp(QString *error);
    void setHeld(std::function<qint64()> held) { m_held = std::move(held); }

    QString where() const override { return QStringLiteral("broker ") + m_broker; }
    WriteResult write(std::deque<Message> &held, const std::atomic<bool> &ended) override;
    WriteResult tend(const std::atomic<bool> &ended) override;

    // The end has begun: no "online" any more, and a connection tried while nothing waits
    // gives up at once.
    void beginEnd() { m_ending = true; }
    // The last alarm states and "offline", then the disconnect, within kGoodbyeMs. The owner's
    // thread, once the engine's has ended.
    void goodbye();

    // From any thread.
    void setAlarmState(const QByteArray &topic, const QByteArray &payload);
    void setGate(bool open);

    const QString &broker() const { return m_broker; }
    const MqttOptions &options() const { return m_options; }
    bool connected() const { return m_connected; }
    qint64 connects() const { return m_connects; }
    qint64 handOvers() const { return m_handOvers; }
    qint64 attempts() const { return m_attempts; }
    void setConnectTimeout(int ms) { m_connectTimeoutMs = ms; }

private:
    struct Handed {
        int mid = 0;
        enum State { Flying, Delivered, Refused } state = Flying;
    };

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onLog(mosquitto *, void *self, int level, const char *text);

    // A connection that the broker accepted, or the failure. `ended` (or, with `tending`, the
    // end's beginning) gives the wait up.
    WriteResult connect(const std::atomic<bool> &ended, bool tending);
    // Connects the socket to the broker (each address family in turn after a failure, when
    // the name has both) and queues the MQTT CONNECT. MOSQ_ERR_SUCCESS once the TCP handshake
    // is done; kEnded when the wait was given up first; else the failure, its reason in
    // m_lastLogError or errno.
    int connectSocket(const std::function<bool()> &givenUp);
    // The TCP handshake of the connect begun, until it is done, given up or timed out.
    int awaitHandshake(const std::function<bool()> &givenUp);
    // One look at the socket: waits up to `timeoutMs` for it (or a wake-up), then reads,
    // writes and keeps the connection alive. MOSQ_ERR_SUCCESS while it stands.
    int serveOnce(int timeoutMs);
    // Hands readings of `held` after those handed already to libmosquitto, up to the window.
    void handOver(const std::deque<Message> &held, const std::atomic<bool> &ended);
    // The alarm states not yet sent on this connection.
    void sendStates();
    // What the end of a connection with `rc` means, said to the operator.
    WriteResult closed(int rc);
    // Takes the readings the broker acknowledged or refused off `held`; the written ones.
    qsizetype takeDone(std::deque<Message> &held, qsizetype *refused);
    // Says `problem` unless it is the one said last.
    void problem(const QString &text);
    void say(const QString &text) const;
    QString reason(int rc) const;
    static WriteResult failure(const QString &reason, int retryMs = 0)
    {
        WriteResult r;
        r.failed = true;
        r.reason = reason;
        r.retryMs = retryMs;
        return r;
    }

    MqttOptions m_options;
    NoteFn m_note;
    QByteArray m_statusTopic;
    QString m_broker;
    std::function<qint64()> m_held;
    mosquitto *m_mosq = nullptr;
    Wakeup m_wakeup;

    // The engine's thread's own (the owner's at the end).
    std::deque<Handed> m_handed;
    qsizetype m_flying = 0;   // of m_handed, not acknowledged yet
    bool m_accepted = false;  // CONNACK with success on this connection
    QString m_refusal;        // the broker's refusal of this connection, in its words
    QString m_lastProblem;
    // The reason of the last failure where libmosquitto's code says too little: its error line
    // for a TLS handshake, the system's for a TCP handshake.
    QString m_lastLogError;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_offlineMid = -1;

    std::atomic<bool> m_ending{false};
    std::atomic<bool> m_connected{false};
    std::atomic<qint64> m_connects{0};
    std::atomic<qint64> m_attempts{0};
    std::atomic<bool> m_statesWaiting{false}; // m_statesToSend holds a topic

    // Under m_mutex, which is never held across a call into libmosquitto or any I/O.
    mutable std::mutex m_mutex;
    std::condition_variable m_gate;
    std::map<QByteArray, QByteArray> m_alarmStates; // by topic, the latest state: sent at every connect
    std::set<QByteArray> m_statesToSend;            // topics whose latest state this connection lacks
    std::atomic<bool> m_gateOpen{true};
    std::atomic<qint64> m_handOvers{0};
};

bool MqttSink::Client::setUp(QString *error)
{
    QString id = m_options.clientId;
    if (id.isEmpty()) {
        id = QStringLiteral("tilt-record-%1-%2").arg(QSysInfo::machineHostName()).arg(QCoreApplication::applicationPid());
    }
    const QByteArray clientId = id.toUtf8();
    m_mosq = mosquitto_new(clientId.constData(), true, this);
    if (!m_mosq) {
        *error = QStringLiteral("cannot set up the MQTT client");
        return false;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Readings are small and come one by one: each should leave at once.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m_mosq, 20);
    mosquitto_connect_callback_set(m_mosq, &Client::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &Client::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &Client::onPublish);
    mosquitto_log_callback_set(m_mosq, &Client::onLog);

    if (mosquitto_will_set(m_mosq, m_statusTopic.constData(), int(sizeof kOffline - 1), kOffline, 1, true)
        != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("--topic-prefix: not a topic the broker takes");
        return false;
    }
    if (!m_options.user.isEmpty()) {
        const QByteArray user = m_options.user.toUtf8();
        const QByteArray password = m_options.password.toUtf8();
        mosquitto_username_pw_set(m_mosq, user.constData(), m_options.hasPassword ? password.constData() : nullptr);
    }
    if (m_options.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (m_options.caFile.isEmpty()) {
            // The system's certificates, named by their folder too: without a CA file or
            // folder, libmosquitto sets the context up once and refuses every reconnect.
            rc = mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_tls_set(m_mosq, nullptr, kSystemCertificates, nullptr, nullptr, nullptr);
        } else {
            const QByteArray caFile = QFile::encodeName(m_options.caFile);
            rc = mosquitto_tls_set(m_mosq, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
        }
        if (rc == MOSQ_ERR_NOT_SUPPORTED) {
            // A libmosquitto built without TLS (the Windows build's).
            *error = QStringLiteral("--mqtt: mqtts:// is not available in this build (its MQTT library has no TLS); use mqtt://");
            return false;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("--mqtt-cafile: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    // Packets are queued by the calls and written by the loop below, never inside a call: an
    // acknowledgement is never seen before the call that sent its message has returned.
    mosquitto_threaded_set(m_mosq, true);
    return true;
}

void MqttSink::Client::say(const QString &text) const
{
    if (m_note)
        m_note(text);
    else
        std::fprintf(stderr, "tilt-record: %s\n", qPrintable(text));
}

void MqttSink::Client::problem(const QString &text)
{
    if (text == m_lastProblem)
        return;
    m_lastProblem = text;
    say(text);
}

QString MqttSink::Client::reason(int rc) const
{
    if (!m_lastLogError.isEmpty())
        return m_lastLogError;
    return QString::fromUtf8(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

int MqttSink::Client::connectSocket(const std::function<bool()> &givenUp)
{
    const QByteArray host = m_options.host.toUtf8();
    const auto attempt = [&](const QByteArray &bind) {
        m_lastLogError.clear();
        // Only the name's lookup blocks here; the TCP handshake goes on in the kernel.
        const int rc = mosquitto_connect_bind_async(m_mosq, host.constData(), m_options.port, kKeepAliveS,
                                                    bind.isEmpty() ? nullptr : bind.constData());
        return rc == MOSQ_ERR_SUCCESS ? awaitHandshake(givenUp) : rc;
    };
    int rc = attempt({});
    if (rc != MOSQ_ERR_ERRNO)
        return rc;
    // libmosquitto tries the first address of the name alone. A name with addresses of both
    // families gets the other family's too, as a blocking connect would try them ("localhost"
    // may be ::1 first, and a broker may listen on 127.0.0.1 alone): a socket bound to a
    // family's any-address connects only to that family's addresses.
    std::vector<QByteArray> binds;
    for (const QHostAddress &a : QHostInfo::fromName(m_options.host).addresses()) {
        const QByteArray any = a.protocol() == QAbstractSocket::IPv6Protocol ? QByteArrayLiteral("::")
                                                                             : QByteArrayLiteral("0.0.0.0");
        if (std::find(binds.begin(), binds.end(), any) == binds.end())
            binds.push_back(any);
    }
    // Each family in turn: which one libmosquitto's own lookup put first is not known here.
    for (std::size_t i = 0; binds.size() > 1 && i < binds.size() && rc == MOSQ_ERR_ERRNO; ++i)
        rc = attempt(binds[i]);
    return rc;
}

int MqttSink::Client::awaitHandshake(const std::function<bool()> &givenUp)
{
    const int socket = mosquitto_socket(m_mosq);
    if (socket < 0)
        return MOSQ_ERR_NO_CONN;
    const qint64 giveUpAt = steadyMs() + m_connectTimeoutMs;
    for (;;) {
        if (givenUp())
            return kEnded;
        const qint64 left = giveUpAt - steadyMs();
        if (left <= 0) {
            m_lastLogError = QStringLiteral("no answer within %1 s").arg(double(m_connectTimeoutMs) / 1000.0);
            return MOSQ_ERR_ERRNO;
        }
        // Writable once the handshake is over, whichever way it went; a wake-up only makes it
        // look at the end again.
        const Wakeup::Ready ready = m_wakeup.wait(socket, true, int(std::min<qint64>(left, kLoopTimeoutMs)));
        if (ready.readable || ready.writable) {
            m_lastLogError = connectFailure(socket);
            return m_lastLogError.isEmpty() ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
        }
    }
}

int MqttSink::Client::serveOnce(int timeoutMs)
{
    const int socket = mosquitto_socket(m_mosq);
    if (socket < 0)
        return MOSQ_ERR_NO_CONN;
    const Wakeup::Ready ready = m_wakeup.wait(socket, mosquitto_want_write(m_mosq), timeoutMs);
    int rc = MOSQ_ERR_SUCCESS;
    if (ready.readable)
        rc = mosquitto_loop_read(m_mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && (ready.writable || mosquitto_want_write(m_mosq)))
        rc = mosquitto_loop_write(m_mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_misc(m_mosq);
    return rc;
}

WriteResult MqttSink::Client::connect(const std::atomic<bool> &ended, bool tending)
{
    const auto givenUp = [&] { return ended || (tending && m_ending); };
    m_accepted = false;
    m_refusal.clear();
    const int rc = connectSocket(givenUp);
    if (rc == kEnded)
        return failure(QStringLiteral("the end came first"));
    if (rc != MOSQ_ERR_SUCCESS) {
        ++m_attempts;
        if (rc == MOSQ_ERR_TLS) {
            problem(QStringLiteral("broker %1: the TLS handshake failed (%2); trying again").arg(m_broker, reason(rc)));
            return failure(QStringLiteral("the TLS handshake failed: ") + reason(rc));
        }
        // After a loss, the broker's absence is what the loss said already.
        if (m_lastProblem != u"lost")
            problem(QStringLiteral("broker %1 not reachable (%2); readings wait for it").arg(m_broker, reason(rc)));
        return failure(QStringLiteral("not reachable: ") + reason(rc));
    }
    // The broker's answer to the CONNECT: accepted, refused, or the connection closed.
    while (!m_accepted) {
        if (givenUp())
            return failure(QStringLiteral("the end came first"));
        const int served = serveOnce(kLoopTimeoutMs);
        if (served != MOSQ_ERR_SUCCESS)
            return closed(served);
    }
    return {};
}

WriteResult MqttSink::Client::closed(int rc)
{
    const bool wasAccepted = m_accepted;
    m_accepted = false;
    m_connected = false;
    ++m_attempts;
    if (wasAccepted) {
        say(QStringLiteral("broker %1 lost; readings wait for it").arg(m_broker));
        m_lastProblem = QStringLiteral("lost");
        return failure(QStringLiteral("lost"), kFirstRetryMs);
    }
    if (rc == MOSQ_ERR_TLS) {
        problem(QStringLiteral("broker %1: the TLS handshake failed (%2); trying again").arg(m_broker, reason(rc)));
        return failure(QStringLiteral("the TLS handshake failed: ") + reason(rc));
    }
    if (!m_refusal.isEmpty())
        return failure(QStringLiteral("refused the connection: ") + m_refusal); // said by the CONNACK
    problem(QStringLiteral("broker %1 closed the connection before accepting it (%2); trying again").arg(m_broker, reason(rc)));
    return failure(QStringLiteral("closed the connection before accepting it: ") + reason(rc));
}

void MqttSink::Client::handOver(const std::deque<Message> &held, const std::atomic<bool> &ended)
{
    while (m_flying < kWindow && m_handed.size() < held.size()) {
        ++m_handOvers;
        if (!m_gateOpen) {
            std::unique_lock lock(m_mutex);
            while (!m_gateOpen && !ended)
                m_gate.wait_for(lock, std::chrono::milliseconds(kLoopTimeoutMs));
        }
        const Message &m = held[m_handed.size()];
        int mid = 0;
        const int rc = mosquitto_publish(m_mosq, &mid, m.topic.constData(), int(m.payload.size()), m.payload.constData(),
                                         m_options.qos, false);
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NOMEM)
            return; // the connection's look at the socket says what became of it
        if (rc != MOSQ_ERR_SUCCESS) {
            // A message the library refuses for good (too large, say) would hold every later one.
            m_handed.push_back({0, Handed::Refused});
            continue;
        }
        m_handed.push_back({mid, Handed::Flying});
        ++m_flying;
    }
}

void MqttSink::Client::sendStates()
{
    if (!m_statesWaiting.exchange(false))
        return;
    std::vector<std::pair<QByteArray, QByteArray>> states;
    {
        std::lock_guard lock(m_mutex);
        for (const QByteArray &topic : m_statesToSend)
            states.emplace_back(topic, m_alarmStates[topic]);
        m_statesToSend.clear();
    }
    for (const auto &[topic, payload] : states)
        mosquitto_publish(m_mosq, nullptr, topic.constData(), int(payload.size()), payload.constData(), m_options.qos, true);
}

qsizetype MqttSink::Client::takeDone(std::deque<Message> &held, qsizetype *refused)
{
    // Acknowledgements come in about the order of sending; one that came before an earlier
    // message's is taken off all the same.
    qsizetype written = 0;
    if (m_handed.empty())
        return 0;
    std::deque<Message> rest;
    std::deque<Handed> flying;
    const qsizetype handed = qsizetype(std::min(m_handed.size(), held.size()));
    for (qsizetype i = 0; i < handed; ++i) {
        if (m_handed[i].state == Handed::Flying) {
            rest.push_back(std::move(held[i]));
            flying.push_back(m_handed[i]);
        } else {
            ++(m_handed[i].state == Handed::Delivered ? written : *refused);
        }
    }
    held.erase(held.begin(), held.begin() + handed);
    held.insert(held.begin(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    m_handed.swap(flying);
    return written;
}

WriteResult MqttSink::Client::write(std::deque<Message> &held, const std::atomic<bool> &ended)
{
    if (!m_accepted) {
        const WriteResult r = connect(ended, false);
        if (r.failed)
            return r;
    }
    WriteResult r;
    qsizetype written = 0;
    qsizetype refused = 0;
    // The engine counts the batch as held while it is written: what it holds beyond waits.
    const qint64 batch = qint64(held.size());
    // Until the broker has acknowledged every reading of the batch, the connection ends, the
    // end's wait is over, or the whole batch is handed over while more waits behind it.
    for (;;) {
        // What is done at the head goes at once: the acknowledgements' search stays short.
        while (!m_handed.empty() && m_handed.front().state != Handed::Flying) {
            ++(m_handed.front().state == Handed::Delivered ? written : refused);
            m_handed.pop_front();
            held.pop_front();
        }
        handOver(held, ended);
        sendStates();
        const bool allHanded = m_handed.size() >= held.size();
        if (allHanded && m_flying == 0)
            break;
        // More waits behind the batch: the next write takes it while these are acknowledged,
        // so that the window never runs dry between batches (the broker's last acknowledgements
        // of a burst can lag behind the kernel's delayed ACKs).
        if (ended || (allHanded && m_held && m_held() > batch))
            break;
        const int rc = serveOnce(kLoopTimeoutMs);
        if (rc != MOSQ_ERR_SUCCESS) {
            r = closed(rc);
            break;
        }
    }
    r.written = written + takeDone(held, &r.refused);
    r.refused += refused;
    // libmosquitto forgets the QoS 0 messages that had not gone out with the connection: they
    // are handed over again. Those with QoS 1 and 2 it sends again itself after the next connect.
    if (r.failed && m_options.qos == 0) {
        m_handed.clear();
        m_flying = 0;
    }
    return r;
}

WriteResult MqttSink::Client::tend(const std::atomic<bool> &ended)
{
    if (!m_accepted) {
        const WriteResult r = connect(ended, true);
        if (r.failed)
            return r;
    }
    sendStates();
    const int rc = serveOnce(0);
    return rc == MOSQ_ERR_SUCCESS ? WriteResult() : closed(rc);
}

void MqttSink::Client::goodbye()
{
    if (!m_mosq || !m_accepted)
        return;
    const qint64 until = steadyMs() + kGoodbyeMs;
    sendStates();
    if (mosquitto_publish(m_mosq, &m_offlineMid, m_statusTopic.constData(), int(sizeof kOffline - 1), kOffline, 1, true)
        != MOSQ_ERR_SUCCESS)
        m_offlineMid = -2;
    while (m_offlineMid != -2 && steadyMs() < until)
        if (serveOnce(int(std::clamp<qint64>(until - steadyMs(), 0, kLoopTimeoutMs))) != MOSQ_ERR_SUCCESS)
            return;
    mosquitto_disconnect(m_mosq);
    // The DISCONNECT written: libmosquitto closes the socket then.
    while (steadyMs() < until + kGoodbyeMs)
        if (serveOnce(int(std::clamp<qint64>(until + kGoodbyeMs - steadyMs(), 0, kLoopTimeoutMs))) != MOSQ_ERR_SUCCESS)
            break;
    m_accepted = false;
    m_connected = false;
}

void MqttSink::Client::setAlarmState(const QByteArray &topic, const QByteArray &payload)
{
    {
        std::lock_guard lock(m_mutex);
        m_alarmStates[topic] = payload;
        m_statesToSend.insert(topic);
    }
    m_statesWaiting = true;
    m_wakeup.signal(); // a write that waits on the socket sends it at once
}

void MqttSink::Client::setGate(bool open)
{
    {
        std::lock_guard lock(m_mutex);
        m_gateOpen = open;
    }
    m_gate.notify_all();
}

void MqttSink::Client::onConnect(mosquitto *mosq, void *self, int rc)
{
    auto *client = static_cast<Client *>(self);
    if (rc != 0) {
        // Said once for each answer; it is tried again all the same, for a broker's users may
        // be mended.
        const QString said = QString::fromUtf8(mosquitto_connack_string(rc));
        client->m_refusal = said;
        const QString key = QStringLiteral("refused:") + said;
        if (client->m_lastProblem != key) {
            client->m_lastProblem = key;
            client->say(QStringLiteral("broker %1 refused the connection: %2; trying again").arg(client->m_broker, said));
        }
        return;
    }
    client->m_accepted = true;
    client->m_connected = true;
    const qint64 connects = ++client->m_connects;
    if (!client->m_ending)
        mosquitto_publish(mosq, nullptr, client->m_statusTopic.constData(), int(sizeof kOnline - 1), kOnline, 1, true);
    {
        // Every sensor's latest state goes again at every connect: a broker that restarted
        // without keeping its retained messages has them again.
        std::lock_guard lock(client->m_mutex);
        for (const auto &state : client->m_alarmStates)
            client->m_statesToSend.insert(state.first);
    }
    client->m_statesWaiting = true;
    if (connects > 1 || !client->m_lastProblem.isEmpty())
        client->say(QStringLiteral("broker %1 connected; %2 readings waiting")
                        .arg(client->m_broker)
                        .arg(client->m_held ? client->m_held() : 0));
    client->m_lastProblem.clear();
}

void MqttSink::Client::onDisconnect(mosquitto *, void *self, int)
{
    static_cast<Client *>(self)->m_connected = false;
}

void MqttSink::Client::onPublish(mosquitto *, void *self, int mid)
{
    auto *client = static_cast<Client *>(self);
    if (mid == client->m_offlineMid) {
        client->m_offlineMid = -2;
        return;
    }
    // Acknowledgements come in about the order of sending: the search is short. The status
    // message and the alarm states are none of these.
    for (Handed &h : client->m_handed) {
        if (h.state == Handed::Flying && h.mid == mid) {
            h.state = Handed::Delivered;
            --client->m_flying;
            return;
        }
    }
}

void MqttSink::Client::onLog(mosquitto *, void *self, int level, const char *text)
{
    // The reason of a failed TLS handshake comes only this way, as OpenSSL's error line.
    if (level == MOSQ_LOG_ERR && text) {
        QString line = QString::fromUtf8(text);
        if (const qsizetype at = line.lastIndexOf(QLatin1String("::")); at >= 0)
            line = line.mid(at + 2);
        static_cast<Client *>(self)->m_lastLogError = line;
    }
}

MqttSink::MqttSink(const MqttOptions &options, NoteFn note)
    : m_client(std::make_unique<Client>(options, std::move(note)))
{
    static LibraryInit init;
    OutputPolicy policy = OutputPolicy::of(QStringLiteral("mqtt"), QStringLiteral("readings"), options.queueLimit, AtBound::DropNewest);
    policy.verb = QStringLiteral("delivered to");
    policy.firstRetryMs = kFirstRetryMs;
    policy.lastRetryMs = kLastRetryMs;
    policy.batchItems = kBatchItems;
    policy.tendMs = kTendMs;
    m_engine = std::make_unique<OutputEngine<Message>>(policy, *m_client);
    m_client->setHeld([this] { return m_engine->counts().held; });
}

MqttSink::~MqttSink()
{
    setHandOverGateForTesting(true);
    finish(0);
}

QString MqttSink::brokerName() const
{
    return m_client->broker();
}

QByteArray MqttSink::message(const Reading &r, qint64 seq)
{
    QByteArray m = QByteArrayLiteral("{\"seq\":") + QByteArray::number(seq);
    m += QByteArrayLiteral(",\"time\":\"") + isoTimeWithOffset(r.time).toUtf8();
    m += QByteArrayLiteral("\",\"address\":") + QByteArray::number(r.address);
    m += QByteArrayLiteral(",\"record\":") + QByteArray::number(r.recordNo);
    m += QByteArrayLiteral(",\"x\":") + QByteArray::fromStdString(degreesText(r.xMicroDeg));
    m += QByteArrayLiteral(",\"y\":") + QByteArray::fromStdString(degreesText(r.yMicroDeg));
    // A Modbus sensor has no raw words: the keys are left out rather than given a made-up 0.
    if (r.hasRawWords()) {
        m += QByteArrayLiteral(",\"raw_x\":") + QByteArray::number(r.xRaw);
        m += QByteArrayLiteral(",\"raw_y\":") + QByteArray::number(r.yRaw);
    }
    m += r.checksumOk ? QByteArrayLiteral(",\"checksum_ok\":true") : QByteArrayLiteral(",\"checksum_ok\":false");
    if (r.temperatureMilliC)
        m += QByteArrayLiteral(",\"temperature_c\":") + QByteArray::fromStdString(celsiusText(*r.temperatureMilliC));
    m += '}';
    return m;
}

bool MqttSink::start(QString *error)
{
    if (!m_client->setUp(error))
        return false;
    m_engine->start();
    return true;
}

void MqttSink::publish(const Reading &reading, qint64 seq)
{
    const MqttOptions &o = m_client->options();
    Message m{(o.topicPrefix + QStringLiteral("/%1/reading").arg(reading.address)).toUtf8(),
              o.payload ? o.payload(reading, seq) : message(reading, seq)};
    m_engine->take(std::move(m));
}

void MqttSink::publishAlarm(std::uint8_t address, const QByteArray &payload)
{
    if (m_engine->finished())
        return;
    m_client->setAlarmState((m_client->options().topicPrefix + QStringLiteral("/%1/alarm").arg(address)).toUtf8(), payload);
    m_engine->poke();
}

OutputCounts MqttSink::counts() const
{
    return m_engine->counts();
}

void MqttSink::finish(int waitMs)
{
    if (m_engine->finished())
        return;
    m_client->beginEnd();
    m_engine->finish(waitMs, OutputEngine<Message>::Rest::Drop);
    m_client->goodbye();
}

bool MqttSink::connected() const
{
    return m_client->connected();
}

qint64 MqttSink::connects() const
{
    return m_client->connects();
}

void MqttSink::setHandOverGateForTesting(bool open)
{
    m_client->setGate(open);
}

qint64 MqttSink::handOversForTesting() const
{
    return m_client->handOvers();
}

qint64 MqttSink::attemptsForTesting() const
{
    return m_client->attempts();
}

void MqttSink::setConnectTimeoutForTesting(int ms)
{
    m_client->setConnectTimeout(ms);
}

} // namespace tilt::record
