#include "record/mqttsink.h"

#include "protocol/measurement.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QSysInfo>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tilt::record {

namespace {

constexpr int kKeepAliveS = 30;

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 5000;
// The longest the client's thread sleeps between looks at the connection's keep-alive.
constexpr int kLoopTimeoutMs = 100;
// How long a broker may leave the TCP handshake unanswered (a firewall that drops packets)
// before the attempt counts as failed: three of the kernel's SYN retries.
constexpr int kConnectTimeoutMs = 10000;
// How long the goodbye may take to be written once the end asked for it.
constexpr qint64 kGoodbyeMs = 1000;
constexpr char kOnline[] = "online";
constexpr char kSystemCertificates[] = "/etc/ssl/certs";
constexpr char kOffline[] = "offline";

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

MqttSink::MqttSink(const MqttOptions &options, NoteFn note)
    : m_options(options),
      m_note(std::move(note)),
      m_statusTopic((options.topicPrefix + QStringLiteral("/status")).toUtf8()),
      m_connectTimeoutMs(kConnectTimeoutMs)
{
    static LibraryInit init;
}

MqttSink::~MqttSink()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_gateOpen = true;
        }
        m_wake.notify_all();
        m_gate.notify_all();
        m_wakeup.signal();
        m_thread.join();
    }
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

void MqttSink::say(const QString &text) const
{
    if (m_note)
        m_note(text);
    else
        std::fprintf(stderr, "tilt-record: %s\n", qPrintable(text));
}

void MqttSink::problem(const QString &text)
{
    if (text == m_lastProblem)
        return;
    m_lastProblem = text;
    if (!text.isEmpty())
        note(text);
}

void MqttSink::note(const QString &text, bool holds)
{
    if (holds) {
        std::lock_guard lock(m_mutex);
        m_sharedProblem = text;
    }
    say(text);
}

QString MqttSink::reason(int rc) const
{
    if (!m_lastLogError.isEmpty())
        return m_lastLogError;
    return QString::fromUtf8(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

QString MqttSink::brokerName() const
{
    return QStringLiteral("%1://%2:%3").arg(m_options.tls ? u"mqtts" : u"mqtt", m_options.host).arg(m_options.port);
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
    mosquitto_connect_callback_set(m_mosq, &MqttSink::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttSink::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &MqttSink::onPublish);
    mosquitto_log_callback_set(m_mosq, &MqttSink::onLog);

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
    m_thread = std::thread([this] { run(); });
    return true;
}

bool MqttSink::runEnded() const
{
    std::lock_guard lock(m_mutex);
    return m_quit || (m_stopping && (m_queue.empty() || steadyMs() >= m_stopDeadlineMs));
}

int MqttSink::connectSocket()
{
    const QByteArray host = m_options.host.toUtf8();
    const auto attempt = [&](const QByteArray &bind) {
        m_lastLogError.clear();
        // Only the name's lookup blocks here; the TCP handshake goes on in the kernel.
        const int rc = mosquitto_connect_bind_async(m_mosq, host.constData(), m_options.port, kKeepAliveS,
                                                    bind.isEmpty() ? nullptr : bind.constData());
        return rc == MOSQ_ERR_SUCCESS ? awaitHandshake() : rc;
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

int MqttSink::awaitHandshake()
{
    const int socket = mosquitto_socket(m_mosq);
    if (socket < 0)
        return MOSQ_ERR_NO_CONN;
    const qint64 giveUpAt = steadyMs() + m_connectTimeoutMs;
    for (;;) {
        if (runEnded())
            return kEnded;
        const qint64 left = giveUpAt - steadyMs();
        if (left <= 0) {
            m_lastLogError = QStringLiteral("no answer within %1 s").arg(double(m_connectTimeoutMs) / 1000.0);
            return MOSQ_ERR_ERRNO;
        }
        // Writable once the handshake is over, whichever way it went; a publish() wakes it
        // for nothing, a quit or a stop for the look above.
        const Wakeup::Ready ready = m_wakeup.wait(socket, true, int(std::min<qint64>(left, kLoopTimeoutMs)));
        if (ready.readable || ready.writable) {
            m_lastLogError = connectFailure(socket);
            return m_lastLogError.isEmpty() ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
        }
    }
}

void MqttSink::run()
{
    int retryMs = 0;
    for (;;) {
        if (runEnded())
            break;
        m_accepted = false;
        int rc = connectSocket();
        if (rc == kEnded)
            break;
        const bool reached = rc == MOSQ_ERR_SUCCESS;
        if (reached)
            rc = serveConnection();
        {
            std::lock_guard lock(m_mutex);
            ++m_attempts;
        }
        if (reached) {
            const bool wasAccepted = m_accepted;
            m_accepted = false;
            {
                std::lock_guard lock(m_mutex);
                m_figures.connected = false;
            }
            requeueUnwritten();
            bool stopping;
            {
                std::lock_guard lock(m_mutex);
                stopping = m_stopping || m_quit;
            }
            if (stopping)
                break;
            if (wasAccepted) {
                retryMs = 0;
                note(QStringLiteral("broker %1 lost; readings wait for it").arg(brokerName()));
                m_lastProblem = QStringLiteral("lost");
            } else if (rc == MOSQ_ERR_TLS) {
                problem(QStringLiteral("broker %1: the TLS handshake failed (%2); trying again").arg(brokerName(), reason(rc)));
            } else if (!m_lastProblem.startsWith(QLatin1String("refused:"))) {
                // A refusal was said by the CONNACK; the close that follows it says nothing new.
                problem(QStringLiteral("broker %1 closed the connection before accepting it (%2); trying again")
                            .arg(brokerName(), reason(rc)));
            }
        } else if (rc == MOSQ_ERR_TLS) {
            problem(QStringLiteral("broker %1: the TLS handshake failed (%2); trying again").arg(brokerName(), reason(rc)));
        } else if (m_lastProblem != u"lost") {
            // After a loss, the broker's absence is what the loss said already.
            problem(QStringLiteral("broker %1 not reachable (%2); readings wait for it").arg(brokerName(), reason(rc)));
        }
        retryMs = retryMs == 0 ? kFirstRetryMs : std::min(retryMs * 2, kLastRetryMs);
        std::unique_lock lock(m_mutex);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryMs);
        m_wake.wait_until(lock, until, [this] { return m_quit || m_stopping; });
        if (m_stopping && !m_quit) {
            // The end waits for the broker only as long as it was told.
            const qint64 left = m_stopDeadlineMs - steadyMs();
            if (left > 0 && !m_queue.empty())
                m_wake.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(left)),
                                  [this] { return m_quit; });
        }
    }
}

int MqttSink::serveConnection()
{
    bool goodbye = false;
    qint64 goodbyeAt = 0;
    for (;;) {
        bool stopping, quit, queueEmpty;
        qint64 deadline;
        {
            std::lock_guard lock(m_mutex);
            stopping = m_stopping;
            quit = m_quit;
            deadline = m_stopDeadlineMs;
            queueEmpty = m_queue.empty();
        }
        if (!goodbye) {
            if (m_accepted)
                handOver();
            if (m_accepted && stopping && m_offlineMid == -1
                && mosquitto_publish(m_mosq, &m_offlineMid, m_statusTopic.constData(), int(sizeof kOffline - 1), kOffline,
                                     1, true)
                    != MOSQ_ERR_SUCCESS)
                m_offlineMid = -2;
            const bool delivered = m_accepted && queueEmpty && m_inFlight.empty() && m_offlineMid == -2;
            if (quit || (stopping && (delivered || steadyMs() >= deadline))) {
                mosquitto_disconnect(m_mosq);
                goodbye = true;
                goodbyeAt = steadyMs();
            }
        } else if (steadyMs() - goodbyeAt >= kGoodbyeMs) {
            return MOSQ_ERR_NO_CONN;
        }
        const int socket = mosquitto_socket(m_mosq);
        if (socket < 0)
            return MOSQ_ERR_NO_CONN;
        const Wakeup::Ready ready = m_wakeup.wait(socket, mosquitto_want_write(m_mosq), kLoopTimeoutMs);
        int rc = MOSQ_ERR_SUCCESS;
        if (ready.readable)
            rc = mosquitto_loop_read(m_mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS && (ready.writable || mosquitto_want_write(m_mosq)))
            rc = mosquitto_loop_write(m_mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop_misc(m_mosq);
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
    }
}

void MqttSink::handOver()
{
    while (qsizetype(m_inFlight.size()) < kWindow) {
        Message m;
        {
            std::unique_lock lock(m_mutex);
            if (m_queue.empty())
                return;
            m = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_inFlightCount; // counted as in flight while it is in neither list
            ++m_handOvers;
            m_gate.wait(lock, [this] { return m_gateOpen || m_quit; });
        }
        int mid = 0;
        const int rc = mosquitto_publish(m_mosq, &mid, m.topic.constData(), int(m.payload.size()), m.payload.constData(),
                                         m_options.qos, m.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::lock_guard lock(m_mutex);
            m_queue.push_front(std::move(m));
            --m_inFlightCount;
            return;
        }
        m_inFlight.push_back({mid, std::move(m)});
    }
}

void MqttSink::requeueUnwritten()
{
    if (m_options.qos != 0 || m_inFlight.empty())
        return;
    std::lock_guard lock(m_mutex);
    while (!m_inFlight.empty()) {
        m_queue.push_front(std::move(m_inFlight.back().message));
        m_inFlight.pop_back();
        --m_inFlightCount;
    }
}

void MqttSink::onConnect(mosquitto *mosq, void *self, int rc)
{
    auto *sink = static_cast<MqttSink *>(self);
    if (rc != 0) {
        // Said once for each answer; it is tried again all the same, for a broker's users may
        // be mended.
        const QString said = QString::fromUtf8(mosquitto_connack_string(rc));
        const QString key = QStringLiteral("refused:") + said;
        if (sink->m_lastProblem != key) {
            sink->m_lastProblem = key;
            sink->note(QStringLiteral("broker %1 refused the connection: %2; trying again").arg(sink->brokerName(), said));
        }
        return;
    }
    sink->m_accepted = true;
    qint64 waiting;
    qint64 connects;
    bool stopping;
    {
        std::lock_guard lock(sink->m_mutex);
        sink->m_figures.connected = true;
        connects = ++sink->m_figures.connects;
        waiting = qint64(sink->m_queue.size()) + sink->m_inFlightCount;
        stopping = sink->m_stopping;
    }
    if (!stopping)
        mosquitto_publish(mosq, nullptr, sink->m_statusTopic.constData(), int(sizeof kOnline - 1), kOnline, 1, true);
    {
        // Every sensor's latest state goes again at every connect: a broker that restarted
        // without keeping its retained messages has them again. One still waiting goes as it is.
        std::lock_guard lock(sink->m_mutex);
        for (const auto &[topic, payload] : sink->m_alarmStates) {
            const bool waiting = std::any_of(sink->m_queue.begin(), sink->m_queue.end(),
                                             [&, &t = topic](const Message &m) { return m.retain && m.topic == t; });
            if (!waiting) {
                sink->m_queue.push_front({topic, payload, true});
                ++sink->m_alarmsWaiting;
            }
        }
    }
    {
        std::lock_guard lock(sink->m_mutex);
        sink->m_sharedProblem.clear();
    }
    if (connects > 1 || !sink->m_lastProblem.isEmpty())
        sink->say(QStringLiteral("broker %1 connected; %2 readings waiting").arg(sink->brokerName()).arg(waiting));
    sink->m_lastProblem.clear();
}

void MqttSink::onDisconnect(mosquitto *, void *self, int)
{
    auto *sink = static_cast<MqttSink *>(self);
    std::lock_guard lock(sink->m_mutex);
    sink->m_figures.connected = false;
}

void MqttSink::onPublish(mosquitto *, void *self, int mid)
{
    auto *sink = static_cast<MqttSink *>(self);
    if (mid == sink->m_offlineMid) {
        sink->m_offlineMid = -2;
        return;
    }
    // Acknowledgements come in about the order of sending: the search is short.
    const auto it = std::find_if(sink->m_inFlight.begin(), sink->m_inFlight.end(),
                                 [mid](const Flying &f) { return f.mid == mid; });
    if (it == sink->m_inFlight.end())
        return; // the status message
    const bool alarm = it->message.retain;
    sink->m_inFlight.erase(it);
    std::lock_guard lock(sink->m_mutex);
    --sink->m_inFlightCount;
    if (alarm)
        --sink->m_alarmsWaiting;
    else
        ++sink->m_figures.published;
}

void MqttSink::onLog(mosquitto *, void *self, int level, const char *text)
{
    // The reason of a failed TLS handshake comes only this way, as OpenSSL's error line.
    if (level == MOSQ_LOG_ERR && text) {
        QString line = QString::fromUtf8(text);
        if (const qsizetype at = line.lastIndexOf(QLatin1String("::")); at >= 0)
            line = line.mid(at + 2);
        static_cast<MqttSink *>(self)->m_lastLogError = line;
    }
}

void MqttSink::publish(const Reading &reading, qint64 seq)
{
    const QByteArray topic = (m_options.topicPrefix + QStringLiteral("/%1/reading").arg(reading.address)).toUtf8();
    QByteArray payload = m_options.payload ? m_options.payload(reading, seq) : message(reading, seq);
    {
        std::lock_guard lock(m_mutex);
        ++m_figures.taken;
        if (qsizetype(m_queue.size()) + m_inFlightCount >= m_options.queueLimit || m_quit) {
            ++m_figures.dropped;
            return;
        }
        m_queue.push_back({topic, std::move(payload)});
    }
    m_wakeup.signal();
}

void MqttSink::publishAlarm(std::uint8_t address, const QByteArray &payload)
{
    const QByteArray topic = (m_options.topicPrefix + QStringLiteral("/%1/alarm").arg(address)).toUtf8();
    {
        std::lock_guard lock(m_mutex);
        if (m_quit)
            return;
        m_alarmStates[topic] = payload;
        // A state still waiting for the same address is replaced: the latest is what counts.
        const auto waiting = std::find_if(m_queue.begin(), m_queue.end(),
                                          [&](const Message &m) { return m.retain && m.topic == topic; });
        if (waiting != m_queue.end()) {
            waiting->payload = payload;
        } else {
            m_queue.push_back({topic, payload, true});
            ++m_alarmsWaiting;
        }
    }
    m_wakeup.signal();
}

void MqttSink::stop(int waitMs)
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_stopDeadlineMs = steadyMs() + waitMs;
    }
    m_wake.notify_all();
    m_wakeup.signal();
    m_thread.join();
}

MqttSink::Figures MqttSink::figures() const
{
    std::lock_guard lock(m_mutex);
    Figures f = m_figures;
    f.waiting = qint64(m_queue.size()) + m_inFlightCount - m_alarmsWaiting;
    return f;
}

void MqttSink::setHandOverGateForTesting(bool open)
{
    {
        std::lock_guard lock(m_mutex);
        m_gateOpen = open;
    }
    m_gate.notify_all();
}

qint64 MqttSink::handOversForTesting() const
{
    std::lock_guard lock(m_mutex);
    return m_handOvers;
}

OutputCounts MqttSink::counts() const
{
    std::lock_guard lock(m_mutex);
    OutputCounts c;
    c.taken = m_figures.taken;
    c.written = m_figures.published;
    c.held = qint64(m_queue.size()) + m_inFlightCount - m_alarmsWaiting;
    c.dropped = m_figures.dropped;
    c.failing = !m_figures.connected && !m_sharedProblem.isEmpty();
    c.problem = m_sharedProblem;
    return c;
}

void MqttSink::finish(int waitMs)
{
    stop(waitMs);
    std::lock_guard lock(m_mutex);
    // Alarm states are no readings: they are not counted among the dropped ones.
    const qint64 left = qint64(m_queue.size()) + m_inFlightCount - m_alarmsWaiting;
    m_figures.dropped += left;
    m_queue.clear();
    m_inFlight.clear();
    m_inFlightCount = 0;
    m_alarmsWaiting = 0;
    if (left > 0)
        m_sharedProblem = QStringLiteral("mqtt: %1 readings were not delivered to broker %2 by the end").arg(left).arg(brokerName());
}

void MqttSink::setConnectTimeoutForTesting(int ms)
{
    m_connectTimeoutMs = ms;
}

qint64 MqttSink::attemptsForTesting() const
{
    std::lock_guard lock(m_mutex);
    return m_attempts;
}

} // namespace tilt::record
