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
#include <unistd.h>

namespace tilt::record {

namespace {

constexpr int kKeepAliveS = 30;

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

void note(const QString &text)
{
    std::fprintf(stderr, "tilt-record: %s\n", qPrintable(text));
}

} // namespace

MqttSink::MqttSink(const MqttOptions &options)
    : m_options(options), m_statusTopic((options.topicPrefix + QStringLiteral("/status")).toUtf8())
{
    static LibraryInit init;
}

MqttSink::~MqttSink()
{
    if (m_mosq) {
        if (m_loopStarted) {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, false);
        }
        mosquitto_destroy(m_mosq);
    }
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
    const QByteArray host = m_options.host.toUtf8();
    const int rc = mosquitto_connect_async(m_mosq, host.constData(), m_options.port, kKeepAliveS);
    if (rc != MOSQ_ERR_SUCCESS)
        note(QStringLiteral("broker %1 not reachable (%2); readings wait for it")
                 .arg(brokerName(), QString::fromUtf8(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc))));
    // The loop connects again after a failed first try as after a loss.
    if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot start the MQTT client's thread");
        return false;
    }
    m_loopStarted = true;
    return true;
}

void MqttSink::onConnect(mosquitto *mosq, void *self, int rc)
{
    auto *sink = static_cast<MqttSink *>(self);
    if (rc != 0) {
        note(QStringLiteral("broker %1 refused the connection: %2")
                 .arg(sink->brokerName(), QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    static const char kOnline[] = "online";
    std::lock_guard lock(sink->m_mutex);
    sink->m_figures.connected = true;
    ++sink->m_figures.connects;
    if (!sink->m_stopping)
        mosquitto_publish(mosq, nullptr, sink->m_statusTopic.constData(), int(sizeof kOnline - 1), kOnline, 1, true);
    if (sink->m_figures.connects > 1)
        note(QStringLiteral("broker %1 connected again; %2 readings waiting")
                 .arg(sink->brokerName())
                 .arg(sink->m_inFlight.size() + sink->m_held.size()));
    sink->sendHeldLocked();
}

void MqttSink::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *sink = static_cast<MqttSink *>(self);
    std::lock_guard lock(sink->m_mutex);
    const bool was = sink->m_figures.connected;
    sink->m_figures.connected = false;
    if (rc != 0 && was)
        note(QStringLiteral("broker %1 lost; readings wait for it").arg(sink->brokerName()));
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
        if (mosquitto_publish(m_mosq, &mid, topic.constData(), int(payload.size()), payload.constData(), 0, false)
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
    if (m_options.qos == 0 && (!m_figures.connected || !m_held.empty())) {
        m_held.emplace_back(topic, payload);
        return;
    }
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, topic.constData(), int(payload.size()), payload.constData(),
                                     m_options.qos, false);
    if (rc == MOSQ_ERR_SUCCESS)
        m_inFlight.insert(mid);
    else if (m_options.qos == 0)
        m_held.emplace_back(topic, payload);
    else
        ++m_figures.dropped;
}

void MqttSink::stop(int waitMs)
{
    if (!m_mosq || !m_loopStarted)
        return;
    static const char kOffline[] = "offline";
    int offlineMid = -1;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        mosquitto_publish(m_mosq, &offlineMid, m_statusTopic.constData(), int(sizeof kOffline - 1), kOffline, 1, true);
        m_inFlight.insert(offlineMid);
    }
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            const bool delivered = m_inFlight.empty() && m_held.empty();
            if (delivered || waited.elapsed() >= waitMs)
                break;
        }
        QThread::msleep(5);
    }
    {
        std::lock_guard lock(m_mutex);
        // The status message is not a reading: it leaves the figures as they were.
        if (!m_inFlight.contains(offlineMid))
            --m_figures.published;
        m_inFlight.erase(offlineMid);
    }
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    m_loopStarted = false;
}

MqttSink::Figures MqttSink::figures() const
{
    std::lock_guard lock(m_mutex);
    Figures f = m_figures;
    f.waiting = qint64(m_inFlight.size() + m_held.size());
    return f;
}

} // namespace tilt::record
