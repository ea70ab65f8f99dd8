#include "record/mqttsink.h"

#include "protocol/measurement.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <mosquitto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <unistd.h>

namespace tilt::record {

namespace {

constexpr int kKeepAliveS = 30;

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 5000;
constexpr int kLoopTimeoutMs = 100;

} // namespace

MqttSink::MqttSink(const MqttOptions &options)
    : m_options(options), m_statusTopic((options.topicPrefix + QStringLiteral("/status")).toUtf8())
{
    static LibraryInit init;
}

MqttSink::~MqttSink()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

void MqttSink::note(const QString &text) const
{
    std::fprintf(stderr, "tilt-record: %s\n", qPrintable(text));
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
    m += QByteArrayLiteral(",\"x\":") + QByteArray::fromStdString(angleText(r.xMilliDeg, "."));
    m += QByteArrayLiteral(",\"y\":") + QByteArray::fromStdString(angleText(r.yMilliDeg, "."));
    m += QByteArrayLiteral(",\"raw_x\":") + QByteArray::number(r.xRaw);
    m += QByteArrayLiteral(",\"raw_y\":") + QByteArray::number(r.yRaw);
    m += r.checksumOk ? QByteArrayLiteral(",\"checksum_ok\":true}") : QByteArrayLiteral(",\"checksum_ok\":false}");
    return m;
}

bool MqttSink::start(QString *error)
{
    QString id = m_options.clientId;
    if (id.isEmpty()) {
        char host[64] = {};
        ::gethostname(host, sizeof host - 1);
        id = QStringLiteral("tilt-record-%1-%2").arg(QString::fromLocal8Bit(host)).arg(QCoreApplication::applicationPid());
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
    mosquitto_reconnect_delay_set(m_mosq, 1, 5, true);
    mosquitto_connect_callback_set(m_mosq, &MqttSink::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttSink::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &MqttSink::onPublish);

    static const char kOffline[] = "offline";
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
            rc = mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            const QByteArray caFile = QFile::encodeName(m_options.caFile);
            rc = mosquitto_tls_set(m_mosq, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("--mqtt-cafile: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    mosquitto_threaded_set(m_mosq, true);
    m_thread = std::thread([this] { run(); });
    return true;
}

void MqttSink::run()
{
    const QByteArray host = m_options.host.toUtf8();
    bool everTried = false;
    int retryMs = 0;
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        lock.unlock();
        int rc = everTried ? mosquitto_reconnect(m_mosq) : mosquitto_connect(m_mosq, host.constData(), m_options.port, kKeepAliveS);
        const bool first = !everTried;
        everTried = true;
        if (rc == MOSQ_ERR_SUCCESS) {
            retryMs = 0;
            // The connection's life: CONNACK, then readings until it fails or the run ends.
            while (rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop(m_mosq, kLoopTimeoutMs, 1);
                std::lock_guard held(m_mutex);
                if (m_justConnected) {
                    // libmosquitto has put the messages in flight at the last loss on the line
                    // again by now; the waiting ones follow them.
                    m_justConnected = false;
                    m_figures.connected = true;
                }
                sendHeldLocked();
                if (m_quit && m_held.empty())
                    break;
            }
            std::lock_guard held(m_mutex);
            m_figures.connected = false;
            if (m_quit)
                break;
        } else if (first) {
            std::lock_guard held(m_mutex);
            m_unreachableReported = true;
            note(QStringLiteral("broker %1 not reachable (%2); readings wait for it")
                     .arg(brokerName(), QString::fromUtf8(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc))));
        }
        lock.lock();
        retryMs = retryMs == 0 ? kFirstRetryMs : std::min(retryMs * 2, kLastRetryMs);
        m_wake.wait_for(lock, std::chrono::milliseconds(retryMs), [this] { return m_quit; });
    }
}

void MqttSink::onConnect(mosquitto *mosq, void *self, int rc)
{
    auto *sink = static_cast<MqttSink *>(self);
    if (rc != 0) {
        // Said once; it is tried again all the same, for a broker's users may be mended.
        std::lock_guard lock(sink->m_mutex);
        if (!sink->m_refusedReported)
            sink->note(QStringLiteral("broker %1 refused the connection: %2; trying again")
                           .arg(sink->brokerName(), QString::fromUtf8(mosquitto_connack_string(rc))));
        sink->m_refusedReported = true;
        return;
    }
    static const char kOnline[] = "online";
    std::lock_guard lock(sink->m_mutex);
    sink->m_refusedReported = false;
    sink->m_justConnected = true;
    ++sink->m_figures.connects;
    if (!sink->m_stopping)
        mosquitto_publish(mosq, nullptr, sink->m_statusTopic.constData(), int(sizeof kOnline - 1), kOnline, 1, true);
    if (sink->m_figures.connects > 1 || sink->m_unreachableReported)
        sink->note(QStringLiteral("broker %1 connected; %2 readings waiting")
                       .arg(sink->brokerName())
                       .arg(sink->m_inFlight.size() + sink->m_held.size()));
    sink->m_unreachableReported = false;
}

void MqttSink::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *sink = static_cast<MqttSink *>(self);
    std::lock_guard lock(sink->m_mutex);
    if (rc != 0 && !sink->m_quit)
        sink->note(QStringLiteral("broker %1 lost; readings wait for it").arg(sink->brokerName()));
    sink->m_figures.connected = false;
    sink->m_justConnected = false;
}

void MqttSink::onPublish(mosquitto *, void *self, int mid)
{
    auto *sink = static_cast<MqttSink *>(self);
    std::lock_guard lock(sink->m_mutex);
    if (sink->m_inFlight.erase(mid) > 0)
        ++sink->m_figures.published;
}

void MqttSink::sendHeldLocked()
{
    while (!m_held.empty() && m_figures.connected) {
        const auto &[topic, payload] = m_held.front();
        int mid = 0;
        if (mosquitto_publish(m_mosq, &mid, topic.constData(), int(payload.size()), payload.constData(), m_options.qos,
                              false)
            != MOSQ_ERR_SUCCESS)
            return;
        m_inFlight.insert(mid);
        m_held.pop_front();
    }
}

void MqttSink::publish(const Reading &reading, qint64 seq)
{
    const QByteArray topic = (m_options.topicPrefix + QStringLiteral("/%1/reading").arg(reading.address)).toUtf8();
    const QByteArray payload = message(reading, seq);
    // The lock is held across the hand-over, so that the acknowledgement, which the client's
    // thread may see before mosquitto_publish returns, finds the id already recorded.
    std::lock_guard lock(m_mutex);
    if (qsizetype(m_inFlight.size() + m_held.size()) >= m_options.queueLimit) {
        ++m_figures.dropped;
        return;
    }
    if (!m_figures.connected || !m_held.empty()) {
        m_held.emplace_back(topic, payload);
        return;
    }
    int mid = 0;
    if (mosquitto_publish(m_mosq, &mid, topic.constData(), int(payload.size()), payload.constData(), m_options.qos,
                          false)
        == MOSQ_ERR_SUCCESS)
        m_inFlight.insert(mid);
    else
        m_held.emplace_back(topic, payload); // the connection went just now: sent after the reconnect
}

void MqttSink::stop(int waitMs)
{
    if (!m_thread.joinable())
        return;
    static const char kOffline[] = "offline";
    int offlineMid = -1;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_figures.connected
            && mosquitto_publish(m_mosq, &offlineMid, m_statusTopic.constData(), int(sizeof kOffline - 1), kOffline, 1,
                                 true)
                == MOSQ_ERR_SUCCESS)
            m_inFlight.insert(offlineMid);
    }
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if ((m_inFlight.empty() && m_held.empty()) || waited.elapsed() >= waitMs)
                break;
        }
        QThread::msleep(5);
    }
    {
        std::lock_guard lock(m_mutex);
        // The status message is no reading: the figures stay as they were.
        if (offlineMid >= 0 && m_inFlight.erase(offlineMid) == 0)
            --m_figures.published;
        m_quit = true;
    }
    mosquitto_disconnect(m_mosq);
    m_wake.notify_all();
    m_thread.join();
}

MqttSink::Figures MqttSink::figures() const
{
    std::lock_guard lock(m_mutex);
    Figures f = m_figures;
    f.waiting = qint64(m_inFlight.size() + m_held.size());
    return f;
}

} // namespace tilt::record
